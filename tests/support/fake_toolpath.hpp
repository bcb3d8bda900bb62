#pragma once

// A toolpath service the gateway tests script: it keeps the requests it
// accepts, records cancels and hands out the events the test queues. It
// refuses what the real service refuses for good (its field rules).

#include "cloud/toolpath_service.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace palvorin::test {

class FakeToolpath : public driver::ToolpathService {
public:
    FakeToolpath()
        : ToolpathService([](driver::ToolpathHttpRequest, const driver::HttpCancelPredicate&) {
              return driver::ToolpathHttpResponse{};
          }, true) {}

    bool submit(driver::ToolpathRequest& request) override {
        ++offers;
        if (!accept || !driver::toolpath_request_acceptable(request)) return false;
        accepted.push_back(std::move(request));
        return true;
    }
    std::vector<driver::ToolpathEvent> poll() override { return std::exchange(events, {}); }
    void cancel(std::uint64_t id) override { cancelled.push_back(id); }

    bool accept = true;
    int offers = 0;
    std::vector<driver::ToolpathRequest> accepted;
    std::vector<std::uint64_t> cancelled;
    std::vector<driver::ToolpathEvent> events;  // handed out by the next poll
};

}  // namespace palvorin::test

#pragma once

// Shared pieces of the toolpath service tests: a clock and wait the test
// controls, requests, and collecting a job's events.

#include "cloud/toolpath_service.hpp"

#include "support/poll_until.hpp"
#include "support/test_clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace palvorin::test {

// Waits of the service pass at once and move the test clock by their length;
// they are recorded in milliseconds. With `hold` set a wait lasts until the
// job is cancelled or the service stops, whatever its length.
class ScriptedTiming {
public:
    // `scale` 0 freezes the clock between waits.
    explicit ScriptedTiming(double scale = 1.0) : clock(scale) {}

    driver::ToolpathTiming timing() {
        driver::ToolpathTiming timing;
        timing.now = clock.reader();
        timing.wait = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             std::chrono::milliseconds duration, const std::function<bool()>& done) {
            {
                const std::lock_guard guard(mutex_);
                waits_.push_back(duration.count());
            }
            if (hold.load()) {
                wake.wait(lock, done);
                return;
            }
            clock.advance(duration);
        };
        return timing;
    }

    std::vector<long long> waits() const {
        const std::lock_guard guard(mutex_);
        return waits_;
    }

    TestClock clock;
    std::atomic<bool> hold{false};

private:
    mutable std::mutex mutex_;
    std::vector<long long> waits_;
};

inline driver::ToolpathRequest toolpath_request(std::uint64_t id, std::string kind = "svg",
                                                std::string input = "<svg/>",
                                                std::string config = R"({"operation":"cut"})") {
    driver::ToolpathRequest request;
    request.id = id;
    request.kind = std::move(kind);
    request.input = std::move(input);
    request.toolConfig = std::move(config);
    request.fileId = "drawing-1";
    request.token = "user-token-1";
    request.browserUploadMs = 12;
    return request;
}

// Submits `request`, trying again while the service's lock is busy (submit
// only tries the lock and may refuse for that reason alone).
inline bool submit_when_free(driver::ToolpathService& service, driver::ToolpathRequest& request) {
    return poll_until([&] { return service.submit(request); }, std::chrono::seconds(30));
}

// Every event of job `id` up to and including its final event (polled until
// it arrives or `timeout` passes); events of other jobs go to `others`.
inline std::vector<driver::ToolpathEvent> events_until_final(driver::ToolpathService& service, std::uint64_t id,
                                                             std::vector<driver::ToolpathEvent>* others = nullptr,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<driver::ToolpathEvent> events;
    poll_until(
        [&] {
            for (driver::ToolpathEvent& event : service.poll()) {
                if (event.id == id) {
                    events.push_back(std::move(event));
                } else if (others) {
                    others->push_back(std::move(event));
                }
            }
            return !events.empty() && events.back().kind != driver::kToolpathProgress;
        },
        timeout);
    return events;
}

}  // namespace palvorin::test

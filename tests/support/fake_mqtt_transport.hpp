#pragma once

// An MqttTransport without a broker: records subscriptions and publications
// and hands out events the test scripts.

#include "relay/mqtt_transport.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace palvorin::test {

struct FakePublication {
    std::uint64_t id = 0;
    std::string topic;
    std::string payload;
    std::int32_t qos = 0;
    bool retain = false;
};

class FakeMqttTransport : public palvorin::driver::MqttTransport {
public:
    explicit FakeMqttTransport(palvorin::driver::MqttSettings settings)
        : palvorin::driver::MqttTransport(std::move(settings)) {}

    void start() override {}
    void stop() override {
        ++stops;
        up = false;
    }
    bool connected() const override { return up; }
    void subscribe(const std::string& topic, std::int32_t qos) override;
    bool publish(std::uint64_t id, const std::string& topic, const std::string& payload, std::int32_t qos,
                 bool retain) override;
    std::vector<palvorin::driver::MqttTransportEvent> poll() override { return std::exchange(events, {}); }

    // Scripted events for the next poll.
    void message(const std::string& topic, const std::string& payload);
    void connection(bool connected_now);

    bool up = true;
    bool accept_publications = true;
    // Subscriptions of these topics throw, as one beyond the real transport's cap does.
    std::vector<std::string> refused_topics;
    int stops = 0;
    std::vector<std::pair<std::string, std::int32_t>> subscriptions;
    std::vector<FakePublication> publications;
    std::vector<palvorin::driver::MqttTransportEvent> events;
};

}  // namespace palvorin::test

#pragma once

// Helpers of the MQTT transport tests: an event collector and a scripted
// device made of mosquitto_sub / mosquitto_pub.

#include "relay/mqtt_transport.hpp"

#include "support/child_process.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::test {

using palvorin::driver::MqttTransport;
using palvorin::driver::MqttTransportEvent;
using EventType = MqttTransportEvent::Type;

// Collects the transport's events as they are polled.
class EventLog {
public:
    explicit EventLog(MqttTransport& transport) : transport_(transport) {}

    const std::vector<MqttTransportEvent>& drain() {
        for (auto& event : transport_.poll()) events_.push_back(std::move(event));
        return events_;
    }
    std::size_t count(EventType type) {
        std::size_t n = 0;
        for (const auto& event : drain()) n += event.type == type ? 1 : 0;
        return n;
    }
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return poll_until([&] {
            drain();
            return condition();
        }, timeout);
    }
    bool wait_count(EventType type, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for([&] { return count(type) >= n; }, timeout);
    }
    std::vector<MqttTransportEvent> of(EventType type) {
        std::vector<MqttTransportEvent> found;
        for (const auto& event : drain()) {
            if (event.type == type) found.push_back(event);
        }
        return found;
    }
    // Every reason text, to check that no secret shows.
    std::string all_text() {
        std::string text;
        for (const auto& event : drain()) text += event.error + "\n";
        return text;
    }

private:
    MqttTransport& transport_;
    std::vector<MqttTransportEvent> events_;
};

struct DeviceLogin {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
};

// mosquitto_sub on `topic` printing "topic|qos|retained|payload" lines; ready
// once its SUBACK arrived.
class DeviceSubscriber {
public:
    DeviceSubscriber(const DeviceLogin& login, const std::string& topic, const std::filesystem::path& log);
    bool ready();
    std::vector<std::string> lines() const;

private:
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> process_;
};

// mosquitto_pub of one message; returns its exit code.
int device_publish(const DeviceLogin& login, const std::string& topic, const std::string& payload, int qos,
                   bool retain, const std::filesystem::path& log);

}  // namespace palvorin::test

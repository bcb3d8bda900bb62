#pragma once

// Shared state of MqttTransport: the queues (mqtt_transport.cpp) and the
// worker that runs the wire client (mqtt_wire_worker.cpp).

#include "relay/mqtt_transport.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace palvorin::driver {

class MqttTransport::Impl {
public:
    struct Publish {
        std::uint64_t id = 0;
        std::string topic;
        std::string payload;
        std::int32_t qos = 0;
        bool retain = false;
    };

    explicit Impl(MqttSettings kept) : settings(std::move(kept)) {}

    // Hands an event in from the worker or a library callback. A message
    // that finds the queue full is dropped and counted; other events push
    // the oldest out. Never throws. Takes the mutex.
    void event(MqttTransportEvent incoming) noexcept;
    // The same with the mutex already held.
    void event_locked(MqttTransportEvent incoming) noexcept;

    // Fails every queued publication (mutex held).
    void fail_queued_locked(const std::string& reason) noexcept;

    // The worker's body (mqtt_wire_worker.cpp); never throws.
    void run_worker() noexcept;

    MqttSettings settings;
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::thread worker;

    std::mutex mutex;
    std::condition_variable wake;

    std::map<std::string, std::int32_t> subscriptions;
    // Raised at every change of `subscriptions`, so that the worker applies
    // new entries at once.
    std::uint64_t subscription_version = 0;

    std::deque<Publish> outgoing;
    std::uint64_t outgoing_bytes = 0;

    std::deque<MqttTransportEvent> incoming;
    std::uint64_t incoming_bytes = 0;
    std::size_t incoming_messages = 0;  // message events among `incoming`
    std::atomic<std::uint64_t> dropped{0};
};

}  // namespace palvorin::driver

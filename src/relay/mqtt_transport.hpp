#pragma once

#include "relay/mqtt_settings.hpp"
#include "relay/mqtt_transport_event.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::driver {

// Subscriptions recorded at most (entries are never removed): room for the
// device gateway's topics (five for each of its 64 devices, plus the
// broadcast filter), so that no device it keeps a record of goes unheard.
inline constexpr std::size_t kMaxMqttSubscriptions = 512;
// Longest topic, in bytes.
inline constexpr std::size_t kMaxMqttTopicBytes = 65535;
// Outgoing queue: messages and bytes (topic plus payload).
inline constexpr std::size_t kMaxMqttQueuedPublishes = 256;
inline constexpr std::uint64_t kMaxMqttQueuedPublishBytes = 8388608;
// Incoming queue: messages, events in all, bytes (topic, payload, error).
inline constexpr std::size_t kMaxMqttIncomingMessages = 1024;
inline constexpr std::size_t kMaxMqttIncomingEvents = 2048;
inline constexpr std::uint64_t kMaxMqttIncomingBytes = 33554432;
// Publications handed to the wire client and not yet answered.
inline constexpr std::size_t kMaxMqttInFlight = 256;
// Reconnection back-off: first wait, doubled after each failure, up to the last.
inline constexpr std::chrono::milliseconds kMqttReconnectFirstDelay{1000};
inline constexpr std::chrono::milliseconds kMqttReconnectLastDelay{30000};
// Broker connect (TCP, TLS, WebSocket and CONNACK) must finish within this.
inline constexpr int kMqttConnectTimeoutSeconds = 10;
inline constexpr int kMqttKeepAliveSeconds = 20;

inline constexpr const char* kMqttInvalidSubscription = "Invalid MQTT subscription";
inline constexpr const char* kMqttSubscriptionLimit = "MQTT subscription limit exceeded";
inline constexpr const char* kMqttBrokerNotConfigured = "MQTT broker is not configured";
inline constexpr const char* kMqttUnsupportedSchemePrefix = "Unsupported MQTT broker scheme: ";
inline constexpr const char* kMqttSessionEnded = "MQTT session ended before the broker acknowledged the message";
inline constexpr const char* kMqttPublishRejected = "MQTT client refused the message";

// The driver's link to an MQTT broker. A worker thread owns an Eclipse Paho
// MQTT C asynchronous client (MQTT 3.1.1, clean session, no persistence) for
// tcp://, ssl://, ws:// and wss:// broker URLs; it connects with the
// settings' client id and credentials, verifies the broker's certificate and
// host name unless insecureTls, applies every recorded subscription on each
// connection, sends queued messages in order, and reconnects after a lost
// or failed session with a back-off of 1 s doubling to 30 s. The service
// thread drives it with subscribe, publish, connected and poll, none of which
// waits for the network.
//
// Every accepted publication gets exactly one `published` or `failed` event.
// Messages queued or in flight when a session ends fail at once and are never
// sent again. An incoming message that finds the incoming queue full is
// dropped and counted (dropped_messages), never thrown into the library.
// The password and the broker URL never appear in an event.
class MqttTransport {
public:
    explicit MqttTransport(MqttSettings settings);
    virtual ~MqttTransport();
    MqttTransport(const MqttTransport&) = delete;
    MqttTransport& operator=(const MqttTransport&) = delete;

    // Starts the worker when enabled and not already running.
    virtual void start();
    // Stops and joins the worker (bounded, also while a connect hangs);
    // queued events stay for poll.
    virtual void stop();
    virtual bool connected() const;
    // Records a subscription (1..65535 bytes, no NUL, QoS 0 or 1; wildcards
    // allowed). Throws std::invalid_argument "Invalid MQTT subscription" or
    // std::runtime_error "MQTT subscription limit exceeded" (a new topic once
    // kMaxMqttSubscriptions are recorded; a recorded one may come again).
    virtual void subscribe(const std::string& topic, std::int32_t qos);
    // Queues a message; false when not running, not connected, the topic or
    // QoS is bad, or the queue is full.
    virtual bool publish(std::uint64_t id, const std::string& topic, const std::string& payload, std::int32_t qos,
                         bool retain);
    // Every queued event, in arrival order.
    virtual std::vector<MqttTransportEvent> poll();

    const MqttSettings& settings() const;
    // Incoming messages dropped because the incoming queue was full.
    std::uint64_t dropped_messages() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

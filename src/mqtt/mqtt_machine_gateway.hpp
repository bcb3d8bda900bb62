#pragma once

#include "mqtt/mqtt_gateway_callbacks.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace palvorin::driver {

class MqttTransport;
class GcodeArtifactPublisher;

// Users whose last session state is remembered (the registration cap).
inline constexpr std::size_t kMaxMqttRememberedUsers = 64;
// Remote devices with a record (and with subscribed topics).
inline constexpr std::size_t kMaxMqttDevices = 64;
inline constexpr std::size_t kMaxMqttDeviceIdBytes = 128;
// Commands waiting for their acknowledgement.
inline constexpr std::size_t kMaxMqttPendingCommands = 256;
// Nesting accepted in a device's JSON payload; deeper ones count as not JSON.
inline constexpr int kMaxMqttPayloadDepth = 64;
// "broadcast" names the shared topic segment, never a device.
inline constexpr const char* kMqttBroadcastSegment = "broadcast";
inline constexpr const char* kMqttNotConnected = "MQTT 未连接，无法发布命令";
inline constexpr const char* kMqttPublishFailed = "发布命令失败";
inline constexpr const char* kMqttTooManyPending = "Too many MQTT commands awaiting acknowledgement";

// The backend of browser sessions in MQTT mode (connection type 3): browser
// actions become JSON commands on "cnc/<device>/cmd", acknowledgements on
// ".../notify" answer them (or they time out), ".../status" becomes
// "DEVICE_STATUS_CHANGE" events, and a carve is delivered as an uploaded
// G-code artifact in three steps (upload, "prepare_job", "confirm").
// No thread and no lock: the browser gateway calls everything from the
// service loop and hands in the time of every call.
class MqttMachineGateway {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The transport and the publisher must outlive the gateway.
    MqttMachineGateway(MqttTransport& transport, GcodeArtifactPublisher& publisher, MqttGatewayCallbacks callbacks);
    ~MqttMachineGateway();
    MqttMachineGateway(const MqttMachineGateway&) = delete;
    MqttMachineGateway& operator=(const MqttMachineGateway&) = delete;

    // Offers one browser request (the whole object); true when it was
    // answered here (replies were sent or will follow), false when the
    // browser gateway is to handle it. Never throws.
    bool handle(std::uint64_t client, const nlohmann::json& request, const std::string& account_token, TimePoint now);
    // Transport events, artifact results and time-outs. Never throws.
    // `record_stage` false leaves its diagnostics stage unrecorded (idle passes).
    void tick(TimePoint now, bool record_stage = true);
    // First call only: cancels uploads, stops the transport, drops commands.
    void shutdown();
    // The browser connection has gone.
    void detach(std::uint64_t client);

    std::int32_t connection_type(std::uint64_t client) const;
    std::string user_id(std::uint64_t client) const;
    // The device the client's machine requests go to in MQTT mode; empty
    // when it has none.
    std::string device_id(std::uint64_t client) const;
    bool owns_client(std::uint64_t client) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

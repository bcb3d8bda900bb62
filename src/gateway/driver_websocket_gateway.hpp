#pragma once

#include "gateway/gateway_authentication.hpp"
#include "gateway/gateway_callbacks.hpp"
#include "gateway/gateway_outbound.hpp"
#include "link/websocket_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

class MachineController;
class ToolpathService;
class MqttTransport;
class GcodeArtifactPublisher;

// Limits of the gateway's sessions.
inline constexpr std::size_t kMaxGatewaySessions = 16;
inline constexpr std::size_t kMaxQueuedAuthMessages = 32;
inline constexpr std::uint64_t kMaxQueuedAuthBytes = 1048576;
// A login message's result, and the login message itself, are awaited this long.
inline constexpr std::chrono::seconds kAuthTimeout{15};
inline constexpr std::chrono::seconds kHeartbeatInterval{10};
inline constexpr std::uint32_t kMaxMissedPings = 3;
inline constexpr std::size_t kMaxRegisteredUsers = 64;
inline constexpr std::size_t kMaxUserIdBytes = 128;
inline constexpr std::string_view kTokenScopePrefix = "@palvorin/token/";

// WebSocket close codes the gateway uses.
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// Close reasons and messages.
inline constexpr const char* kIncompleteCallbacks = "Incomplete gateway callbacks";
inline constexpr const char* kCloseCapacity = "Session capacity reached";
inline constexpr const char* kCloseUnsupportedOrigin = "Unsupported authentication origin";
inline constexpr const char* kCloseQueueOverflow = "Authentication queue overflow";
inline constexpr const char* kQueueCapacityMessage = "Authentication queue capacity reached";
inline constexpr const char* kCloseAuthRequired = "Authentication required";
inline constexpr const char* kAuthRequiredMessage = "Authenticate before sending commands or files";
inline constexpr const char* kCloseAuthRejected = "Authentication rejected";
inline constexpr const char* kInvalidAuthRequestMessage = "Invalid authentication request";
inline constexpr const char* kInvalidAuthTokenMessage = "Invalid authentication token";
inline constexpr const char* kAuthFailedMessage = "Authentication failed";
inline constexpr const char* kCloseAuthTimeout = "Authentication timeout";
inline constexpr const char* kAuthTimedOutMessage = "Authentication timed out";
inline constexpr const char* kCloseHeartbeat = "Heartbeat timeout";
inline constexpr const char* kCloseShuttingDown = "Driver shutting down";
inline constexpr const char* kCloseDeliveryFailed = "Outbound delivery failed";
inline constexpr const char* kCloseBinaryDeliveryFailed = "Outbound binary delivery failed";
// Requests a connection sends while it waits for its own upload or merge
// wait in order behind it, this many at most (room for two of the largest
// uploads behind the one being worked on).
inline constexpr std::size_t kMaxWaitingRequests = 256;
inline constexpr std::uint64_t kMaxWaitingRequestBytes = std::uint64_t{256} << 20;
inline constexpr const char* kWaitingRequestsFull = "Request queue capacity reached";
inline constexpr const char* kCloseWaitingRequestsFull = "Request queue overflow";
// A carve or frame still waiting behind an upload when the same browser
// stops the machine, or whose program is still being read when its user
// does, is answered with this instead of starting.
inline constexpr const char* kWithdrawnByStop = "A stop request arrived before this request could run";
inline constexpr const char* kUnsupportedActionMessage =
    "Action is unsupported by the local driver; use its external service if available";

// The browser side of the service: turns WebSocket events into sessions,
// authenticates them, registers users, keeps connections alive with pings and
// answers requests. Everything runs on the service host's thread inside
// handle, tick and shutdown, except the heavy work of uploads, merges and
// toolpath results: one background worker checks and writes their files and
// reads stored programs back, and the tick applies what it hands back. A
// connection's requests keep their order behind its own such work, except
// machine controls, which run at once.
class DriverWebSocketGateway {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Throws std::invalid_argument(kIncompleteCallbacks) when a required
    // outbound or callback member, or an authentication call, is empty. With
    // an empty `tasks_directory` the checkpoint file is the user's default
    // one (whose lookup fails without HOME) and task files go to
    // default_tasks_directory. The toolpath service may be null; without it
    // toolpath uploads are refused. With both an MQTT transport and an
    // artifact publisher, sessions in connection type 3 drive remote devices
    // through an MqttMachineGateway (both must outlive the gateway).
    DriverWebSocketGateway(GatewayOutbound outbound, MachineController& machine, GatewayAuthentication authentication,
                           GatewayCallbacks callbacks, std::string version, std::filesystem::path tasks_directory,
                           ToolpathService* toolpath = nullptr, MqttTransport* mqtt = nullptr,
                           GcodeArtifactPublisher* publisher = nullptr);
    ~DriverWebSocketGateway();
    DriverWebSocketGateway(const DriverWebSocketGateway&) = delete;
    DriverWebSocketGateway& operator=(const DriverWebSocketGateway&) = delete;

    // One connection event, then the removal of dropped connections.
    void handle(const WebSocketEvent& event, TimePoint now);
    // The same, consuming the event: upload frames move on without a copy.
    void handle(WebSocketEvent&& event, TimePoint now);
    // The periodic step; `record_stage` false leaves its diagnostics stage
    // unrecorded (the host records idle passes not at all).
    void tick(TimePoint now, bool record_stage = true);
    // First call only: closes every connection with "Driver shutting down"
    // and stops a running machine job; afterwards events are ignored. The
    // background worker is ended first: queued work is dropped, the running
    // job finishes, and what they wrote is removed.
    void shutdown(TimePoint now);

    // Whether the background worker has nothing queued or running (what it
    // finished may still wait for the tick).
    bool background_idle() const;
    // Applies what the background worker finished, as the tick does; true
    // when there was anything.
    bool apply_background(TimePoint now);

    // Sends one envelope to every registered session (only those of
    // `user_id` when it is not empty), serialized once.
    void publish(const nlohmann::json& envelope, const std::string& user_id);

    const std::filesystem::path& tasks_directory() const;
    const std::filesystem::path& checkpoint_path() const;
    // Open sessions (dropped ones are already gone).
    std::size_t session_count() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

/*
 * Holds the MQTT gateway's working state and declares the steps that act on it. A browser request
 * enters through handle with its client number, relayed actions become commands that wait in a
 * map, and an acknowledgement or a time-out ends the wait. A carve also keeps a dispatch entry,
 * because it spans an upload and two commands. The records refer to each other by client number,
 * device id and upload number, not by pointer.
 */
#pragma once

#include "mqtt/mqtt_action_table.hpp"
#include "mqtt/mqtt_device_status.hpp"
#include "mqtt/mqtt_job_owner.hpp"
#include "mqtt/mqtt_machine_gateway.hpp"
#include "relay/gcode_artifact_publisher.hpp"
#include "relay/mqtt_transport.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Command kinds: how a pending command expires and what answers it.
inline constexpr std::int32_t kMqttPlainCommand = 0;
inline constexpr std::int32_t kMqttJobControl = 1;
inline constexpr std::int32_t kMqttJobPrepare = 2;
inline constexpr std::int32_t kMqttJobConfirm = 3;
// Both limits are in milliseconds, the unit of Pending::timeoutMs: a prepare gets 120000, which is
// two minutes, and a confirm 40 seconds.
inline constexpr std::int64_t kMqttPrepareTimeoutMs = 120000;
inline constexpr std::int64_t kMqttConfirmTimeoutMs = 40000;

// The public header leaves this type incomplete, so the gateway's destructor has to be defined
// where this definition is visible: unique_ptr needs the complete type to delete it.
class MqttMachineGateway::Impl {
public:
    using TimePoint = MqttMachineGateway::TimePoint;
    using Device = MqttDeviceRecord;

    // The same type serves live connections and remembered users, so copying a whole session also
    // carries its tokens and connection type along.
    struct Session {
        std::string userId;
        std::string uploadToken;
        std::string deviceId;
        std::string accountToken;
        // A new session starts at 1 and not at 3, the MQTT mode, so it stays outside that mode
        // until this value is changed.
        std::int32_t connectionType = 1;
    };
    // The client and device are named by value, so an entry stays readable after the session or
    // the device record has been erased.
    struct Pending {
        std::uint64_t client = 0;
        std::string deviceId;
        std::string action;
        std::string cmd;
        std::string jobId;
        TimePoint sentAt{};
        std::int64_t timeoutMs = 0;
        std::int32_t kind = kMqttPlainCommand;
        std::uint64_t publishId = 0;
        // Zero matches no upload, since the publisher refuses a request whose id is 0.
        std::uint64_t uploadId = 0;
    };
    struct Published {
        std::string deviceId;
        std::string payload;
    };
    struct Dispatch {
        std::uint64_t client = 0;
        // The login that asked for the carve (its tab may close meanwhile).
        std::string userId;
        std::string deviceId;
        std::string jobId;
        std::string fileName;
        std::string prepareReqId;
    };

    Impl(MqttTransport& transport, GcodeArtifactPublisher& publisher, MqttGatewayCallbacks callbacks);

    // Sessions and registration.
    bool handle(std::uint64_t client, const nlohmann::json& request, const std::string& token);
    bool register_user(std::uint64_t client, const nlohmann::json& request, const std::string& token);
    bool change_connection_type(std::uint64_t client, const nlohmann::json& request);
    bool select_device(std::uint64_t client, const nlohmann::json& request);
    Session& session(std::uint64_t client);
    bool require_device(std::uint64_t client, const std::string& device, std::string_view action);
    void activate(std::uint64_t client, const std::string& device);
    void remember(const Session& session);
    void send(std::uint64_t client, const nlohmann::json& message);
    void error(std::uint64_t client, std::string_view action, std::string_view code = {});
    // Being noexcept, it must deal with a failure inside: an exception that escaped would end the
    // process.
    void log(const std::string& line) noexcept;

    // Relayed actions.
    bool relay(std::uint64_t client, const std::string& action, const nlohmann::json& request);
    // True (and the refusal sent) when another login's carve runs on the device.
    bool refused_for_job_owner(std::uint64_t client, const std::string& action, const std::string& device);
    std::string device_state(const std::string& device) const;

    // Commands and acknowledgements.
    std::string command(std::uint64_t client, const std::string& device, nlohmann::json payload,
                        const std::string& action, std::int32_t kind, std::int64_t timeoutMs, std::uint64_t uploadId);
    void ack(const std::string& device, const nlohmann::json& payload);
    void carve(std::uint64_t client, const std::string& device, const nlohmann::json& request);
    void artifact_events();
    void sweep();
    void finish_dispatch(std::uint64_t uploadId, bool ok, const std::string& startReqId);
    void trace(std::string_view stage, const std::string& device, const std::string& jobId, const std::string& reqId,
               const std::string& detail);

    // Device topics and status.
    void transport_events();
    void subscribe_topics(const std::string& device);
    void remove_subscriber(std::uint64_t client);
    void broadcast(const std::string& device, const nlohmann::json& message);
    void send_cached(std::uint64_t client, const std::string& device);
    bool online(const std::string& device) const;
    nlohmann::json grbl(const std::string& device) const;
    void incoming(const MqttTransportEvent& event);
    void bridge(const std::string& device, std::string_view direction, const MqttTransportEvent& event,
                const std::string& sender, std::string_view result);
    // The device's record, created when missing and there is room.
    Device* record(const std::string& device);
    // Room for this device: known already, or a new well-formed one below the cap.
    bool device_room(const std::string& device) const;

    void shutdown();

    MqttTransport& transport_;
    GcodeArtifactPublisher& publisher_;
    MqttGatewayCallbacks callbacks_;
    // A std::map keeps references to its elements valid while others are added or erased, so a
    // Session& or Device* into these maps stays usable until its own entry goes.
    std::map<std::uint64_t, Session> sessions_;
    std::map<std::string, Session> remembered_;
    std::map<std::string, Device> devices_;
    std::set<std::string> subscribed_;
    std::map<std::string, Pending> pending_;
    std::map<std::uint64_t, Dispatch> dispatches_;
    std::map<std::uint64_t, Published> published_;
    // Devices running a carve this gateway started, with its login.
    std::map<std::string, MqttJobOwner> jobOwners_;
    // Starting at 1 keeps 0 free as the unset value of publishId and uploadId.
    std::uint64_t nextId_ = 1;
    // The inner handle, command and sweep have no time parameter, so the time given to the gateway
    // must be stored here before they run.
    TimePoint now_{};
    TimePoint lastSweep_{};
    // A plain bool is enough because calls come from a single thread.
    bool stopped_ = false;
    // The "MQTT_BRIDGE_EVENT" message, kept between messages so that each one
    // only replaces the values.
    nlohmann::json bridgeMessage_;
};

}  // namespace palvorin::driver

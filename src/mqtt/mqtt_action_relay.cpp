// Browser actions of a session in MQTT mode: refused, answered here, or
// turned into a device command.

#include "mqtt/mqtt_machine_gateway_impl.hpp"
#include "mqtt/mqtt_request_fields.hpp"

#include <exception>
#include <limits>
#include <optional>

namespace palvorin::driver {

namespace {

// Tells the user that pausing is unavailable in a tool change and that cancelling the task is the
// way to interrupt it.
constexpr const char* kPauseDuringToolChange = "正在换刀，暂不支持暂停；如需中断请取消任务";

// {"cmd":"jog", ...} for a request with an allowed axis, distance and feed.
std::optional<nlohmann::json> jog_payload(const nlohmann::json& request) {
    const std::string direction = mqtt_text(request, "direction");
    if (direction != "X" && direction != "Y" && direction != "Z") return std::nullopt;
    // Booleans are refused before any conversion, so that true cannot stand for a distance or feed
    // of 1.
    if (mqtt_field(request, "size").is_boolean() || mqtt_field(request, "feedRate").is_boolean()) return std::nullopt;
    // NaN equals no entry of the distance table, so a size that yields this fallback is refused by
    // the next check.
    const double distance = mqtt_number(request, "size", std::numeric_limits<double>::quiet_NaN());
    if (!mqtt_jog_distance(distance)) return std::nullopt;
    // The fallback 0 fails the test below, so a request without a usable feed is refused instead
    // of getting a default speed.
    const std::int32_t feed = mqtt_to_int(mqtt_number(request, "feedRate", 0.0), 0);
    if (feed < 1) return std::nullopt;
    // The sign of the distance carries the direction of travel: "X" with size -0.5 and feedRate
    // 600 becomes axis "x", dist -0.5, feed 600.
    return nlohmann::json{{"cmd", "jog"}, {"axis", ascii_lower(direction)}, {"dist", distance}, {"feed", feed}};
}

}  // namespace

// An unknown device gives an empty text, which callers comparing with "idle" treat as not idle.
// The lookup does not create a record.
std::string MqttMachineGateway::Impl::device_state(const std::string& device) const {
    const auto found = devices_.find(device);
    if (found == devices_.end()) return {};
    return mqtt_text(found->second.status, "state");
}

// True means the error reply has been sent and the caller must stop. Ownership is compared by
// user, not by connection, so the same user may steer the job from another browser session. A
// device without an owner refuses nobody.
bool MqttMachineGateway::Impl::refused_for_job_owner(std::uint64_t client, const std::string& action,
                                                     const std::string& device) {
    const auto owner = jobOwners_.find(device);
    if (owner == jobOwners_.end() || !mqtt_owned_action(action) || owner->second.userId == sessions_.at(client).userId) {
        return false;
    }
    const MqttActionSpec& spec = mqtt_action_spec(action);
    send(client, {{"status", "error"},
                  {"type", spec.type},
                  {"code", spec.error_code},
                  {"data", {{"deviceId", device}, {"message", kMqttJobOwnedByAnother}, {"reason", kMqttJobOwnedReason}}},
                  {"message", kMqttJobOwnedByAnother}});
    return true;
}

// Returns false only for an action that is neither refused nor relayed, so that the caller can
// treat it otherwise; true means it was dealt with here, errors included. The checks run from
// cheap and general to device-specific, and nothing is published before all that apply have
// passed.
bool MqttMachineGateway::Impl::relay(std::uint64_t client, const std::string& action, const nlohmann::json& request) {
    if (mqtt_refused_action(action)) {
        error(client, action);
        return true;
    }
    if (!mqtt_relayed_action(action)) return false;
    const std::string device = sessions_.at(client).deviceId;
    // Answered before the owner, device and online checks, so a browser can leave a device that is
    // offline or runs another user's job. No command goes to the device.
    if (action == "disconnect") {
        remove_subscriber(client);
        send(client, {{"status", "event"},
                      {"type", "DEVICE_STATUS_CHANGE"},
                      {"code", "22050002"},
                      {"data", {{"state", "DISCONNECTED"}}}});
        return true;
    }
    if (refused_for_job_owner(client, action, device)) return true;
    const MqttSettings& settings = transport_.settings();
    // This setting switches off free G-code lines only; mqttProtocolCommand is limited by its own
    // list below.
    if (action == "manualCommand" && !settings.manualCommandEnabled) {
        error(client, action);
        return true;
    }
    // The trimmed text is both what is checked and what is sent, so the checks hold for the exact
    // text in the payload.
    const std::string command_text = mqtt_trim(mqtt_text(request, "command"));
    if ((action == "manualCommand" && !mqtt_valid_line(command_text)) ||
        (action == "mqttProtocolCommand" && !mqtt_allowed_protocol(command_text))) {
        error(client, action);
        return true;
    }
    if (!require_device(client, device, action)) return true;
    // Only connect may address a device that is not online.
    if (action != "connect" && !online(device)) {
        error(client, action);
        return true;
    }
    if (action == "pause") {
        const Device* found = record(device);
        // Only a JSON true blocks the pause; a missing record or any other value lets it go on to
        // the device.
        if (found && mqtt_tool_changing(found->status) == nlohmann::json(true)) {
            send(client, {{"status", "error"},
                          {"type", "DEVICE_CONTROL_CARVE_PAUSE"},
                          {"code", "23330003"},
                          {"data",
                           {{"deviceId", device},
                            {"message", kPauseDuringToolChange},
                            {"reason", "TOOL_CHANGE_IN_PROGRESS"},
                            {"pauseAllowed", false}}},
                          {"message", kPauseDuringToolChange}});
            return true;
        }
    }
    // Leaves before a payload is built, because carve first uploads a file and sends its commands
    // and replies itself.
    if (action == "carve") {
        record(device);
        carve(client, device, request);
        return true;
    }
    nlohmann::json payload;
    if (action == "pause" || action == "resume") {
        payload = {{"cmd", "job"}, {"action", action}};
    } else if (action == "cancel") {
        // The device's word for cancel is "stop"; ack() uses the same word in its success reply.
        payload = {{"cmd", "job"}, {"action", "stop"}};
    } else if (action == "jog") {
        std::optional<nlohmann::json> jog = jog_payload(request);
        if (!jog) {
            error(client, action);
            return true;
        }
        payload = std::move(*jog);
    } else if (action == "resetXY" || action == "resetZ") {
        record(device);
        // The work zero may move only while the machine is idle. Case does not matter, and an
        // unknown state counts as not idle.
        if (ascii_lower(device_state(device)) != "idle") {
            error(client, action);
            return true;
        }
        payload = {{"cmd", "set_work_zero"},
                   {"axes", action == "resetXY" ? nlohmann::json{"x", "y"} : nlohmann::json{"z"}}};
    } else if (action == "manualCommand") {
        payload = {{"cmd", "manual_gcode"}, {"line", command_text}};
    } else if (action == "mqttProtocolCommand") {
        payload = {{"cmd", command_text}};
    } else if (action == "unlock") {
        payload = {{"cmd", "reset"}};
    } else {
        // What remains here is connect, home and softReset, whose action names are also the
        // command names.
        payload = {{"cmd", action}};
    }
    if (action == "connect") activate(client, device);
    // The kind decides how ack() and sweep() answer later: job control has its own success reply
    // and a stricter time-out, while plain commands pass the device's answer on.
    const bool job_control = action == "pause" || action == "resume" || action == "cancel";
    try {
        // Success sends nothing yet, as the reply follows from ack() or sweep(). A lost
        // connection, a full pending table or a failed publish throws and becomes one error reply.
        // Upload id 0 is passed because no carve delivery belongs to these commands.
        command(client, device, std::move(payload), action, job_control ? kMqttJobControl : kMqttPlainCommand,
                settings.commandTimeoutMs, 0);
    } catch (const std::exception&) {
        error(client, action);
    }
    return true;
}

}  // namespace palvorin::driver

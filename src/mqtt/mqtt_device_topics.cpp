// The listening side of the MQTT gateway: device topics, transport events,
// status records and the events the browser sees of them.

#include "base/json_nesting.hpp"
#include "mqtt/mqtt_machine_gateway_impl.hpp"
#include "mqtt/mqtt_request_fields.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace palvorin::driver {

namespace {

constexpr const char* kUnknownSender = "未知（载荷未声明来源）";
constexpr std::string_view kTopicRoot = "cnc/";
// Topics one device takes at most (status, cam, notify, telemetry, log); the
// transport must hold them for every device record and the broadcast filter.
constexpr std::size_t kMaxTopicsPerDevice = 5;
static_assert(kMaxMqttDevices * kMaxTopicsPerDevice + 1 <= kMaxMqttSubscriptions,
              "the transport cannot subscribe every device the gateway keeps");

// Text that the nesting scan does not find balanced is turned away before the parser sees it. The
// last argument keeps parse from throwing, so both kinds of failure come back as a discarded value
// and incoming needs one test.
nlohmann::json parse_payload(const std::string& payload) {
    if (scan_json_nesting(payload, kMaxMqttPayloadDepth) != JsonNesting::Balanced) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(payload, nullptr, false);
}

// A status-topic message that only announces streaming.
bool streaming_notice(const nlohmann::json& payload) {
    // A key from the list below disqualifies the message by being there, even with a null value.
    // incoming broadcasts such a notice without storing it, since it would otherwise replace the
    // full status with one that has no state or position.
    if (!payload.is_object() || !mqtt_field(payload, "streaming").is_boolean()) return false;
    for (const std::string_view key : {"state", "grbl_online", "pos", "mpos", "progress", "jobState", "jobId"}) {
        if (payload.contains(key)) return false;
    }
    return true;
}

}  // namespace

void MqttMachineGateway::Impl::transport_events() {
    std::vector<MqttTransportEvent> events = transport_.poll();
    for (const MqttTransportEvent& event : events) {
        try {
            switch (event.type) {
            case MqttTransportEvent::Type::connected:
                log("mqtt_event state=connected");
                // activate notes a device in subscribed_ even while the transport is down, so this
                // is where its topics are first asked for; after a reconnect the whole set is
                // asked for again.
                for (const std::string& device : subscribed_) subscribe_topics(device);
                break;
            case MqttTransportEvent::Type::disconnected:
                log("mqtt_event state=disconnected reason=connection_lost");
                break;
            case MqttTransportEvent::Type::message:
                incoming(event);
                break;
            case MqttTransportEvent::Type::published:
            case MqttTransportEvent::Type::failed: {
                const auto found = published_.find(event.id);
                if (found == published_.end()) break;
                // The result is shown with the topic and payload kept for the command, not with
                // those of the event. The entry is erased last because bridge still reads the
                // device id from it.
                MqttTransportEvent shown = event;
                shown.topic = "cnc/" + found->second.deviceId + "/cmd";
                shown.payload = found->second.payload;
                shown.qos = 1;
                shown.retained = false;
                shown.duplicate = false;
                const bool sent = event.type == MqttTransportEvent::Type::published;
                bridge(found->second.deviceId, "OUT", shown, "driver", sent ? "PUBLISHED" : "FAILED");
                published_.erase(event.id);
                break;
            }
            }
        } catch (...) {
            // One bad event never keeps the others from being handled.
        }
    }
}

void MqttMachineGateway::Impl::subscribe_topics(const std::string& device) {
    const MqttSettings& settings = transport_.settings();
    const std::string base = "cnc/" + device + "/";
    std::vector<std::pair<std::string, std::int32_t>> topics = {
        {base + "status", 1}, {base + "cam", 1}, {base + "notify", 1}};
    if (settings.subscribeTelemetry) topics.emplace_back(base + "telemetry", 0);
    if (settings.subscribeLog) topics.emplace_back(base + "log", 0);
    topics.emplace_back("cnc/broadcast/#", 1);
    // Each topic has its own try, so one refused subscription is logged and the others are still
    // asked for. The broadcast filter is the same string for every device.
    for (const auto& [topic, qos] : topics) {
        try {
            transport_.subscribe(topic, qos);
        } catch (...) {
            log("mqtt_subscription result=FAILED deviceId=" + mqtt_log_identifier(device));
        }
    }
}

void MqttMachineGateway::Impl::remove_subscriber(std::uint64_t client) {
    // Every record is searched, so that after activate a client watches one device at most.
    for (auto& [id, device] : devices_) device.subscribers.erase(client);
}

void MqttMachineGateway::Impl::broadcast(const std::string& device, const nlohmann::json& message) {
    const auto found = devices_.find(device);
    if (found == devices_.end()) return;
    for (const std::uint64_t client : found->second.subscribers) send(client, message);
}

// Gives a client that has just chosen a device the last known status without waiting for the next
// message. The online flag is worked out anew, so an old status can go out as offline.
void MqttMachineGateway::Impl::send_cached(std::uint64_t client, const std::string& device) {
    const auto found = devices_.find(device);
    if (found == devices_.end() || found->second.status.is_null()) return;
    send(client, mqtt_status_frame(device, found->second.status, online(device)));
}

bool MqttMachineGateway::Impl::online(const std::string& device) const {
    const auto found = devices_.find(device);
    if (found == devices_.end() || found->second.status.is_null()) return false;
    const std::int64_t limit = transport_.settings().statusTimeoutMs;
    // A limit of zero or less turns the age test off.
    if (limit > 0) {
        // The cast cuts off fractions: with a limit of 5000, an age of 5000.4 ms counts as 5000,
        // and the second comparison catches the missing 0.4. Exactly 5000 ms is still online.
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - found->second.lastSeen);
        // Compared in whole milliseconds plus the remainder: no overflow for
        // any setting.
        if (age.count() > limit || (age.count() == limit && now_ - found->second.lastSeen > age)) return false;
    }
    return ascii_lower(mqtt_text(found->second.status, "state")) != "disconnected";
}

nlohmann::json MqttMachineGateway::Impl::grbl(const std::string& device) const {
    if (!online(device)) return nullptr;
    // at() finds its record because online is false for a device without one.
    const nlohmann::json& value = mqtt_field(devices_.at(device).status, "grbl_online");
    return value.is_boolean() ? value : nlohmann::json(nullptr);
}

// Null when device_room refuses a new record, so callers must test the pointer.
MqttMachineGateway::Impl::Device* MqttMachineGateway::Impl::record(const std::string& device) {
    const auto found = devices_.find(device);
    if (found != devices_.end()) return &found->second;
    if (!device_room(device)) return nullptr;
    return &devices_[device];
}

void MqttMachineGateway::Impl::incoming(const MqttTransportEvent& event) {
    const std::string_view topic = event.topic;
    if (!topic.starts_with(kTopicRoot)) return;
    const std::string_view rest = topic.substr(kTopicRoot.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    // A topic such as cnc/mill7/status/x gives device mill7 and kind status; whatever follows the
    // third slash is ignored.
    const std::string device(rest.substr(0, slash));
    const std::string_view after = rest.substr(slash + 1);
    const std::string_view kind = after.substr(0, after.find('/'));
    nlohmann::json payload = parse_payload(event.payload);
    std::string sender;
    for (const std::string_view key : {"source", "clientId", "sender"}) {
        sender = mqtt_trim(mqtt_text(payload, key));
        if (!sender.empty()) break;
    }
    if (sender.empty()) sender = kUnknownSender;
    // Comes before the discarded test, so watchers also see the raw text of a payload that did not
    // parse.
    bridge(device, "IN", event, sender, "RECEIVED");
    if (payload.is_discarded()) return;
    if (kind == "cam") {
        // A message that just came in shows the device reachable, hence the fixed true; the stored
        // status and lastSeen stay as they are.
        if (mqtt_field(payload, "streaming").is_boolean()) broadcast(device, mqtt_status_frame(device, payload, true));
    } else if (kind == "notify") {
        if (mqtt_text(payload, "type") == "cmd_ack") ack(device, payload);
    } else if (kind == "status") {
        if (streaming_notice(payload)) {
            broadcast(device, mqtt_status_frame(device, payload, true));
            return;
        }
        Device* found = record(device);
        // accept takes the payload over, so whatever is read from it has to be read earlier, and
        // found->status is used afterwards. The job owner is tested against accepted statuses
        // only, so one refused as stale cannot end a job.
        if (found && found->accept(std::move(payload), now_)) {
            const auto owner = jobOwners_.find(device);
            if (owner != jobOwners_.end() && owner->second.ended_by(found->status)) jobOwners_.erase(owner);
            broadcast(device, mqtt_status_frame(device, found->status, online(device)));
        }
    }
}

void MqttMachineGateway::Impl::bridge(const std::string& device, std::string_view direction,
                                      const MqttTransportEvent& event, const std::string& sender,
                                      std::string_view result) {
    const auto found = devices_.find(device);
    if (found == devices_.end() || found->second.subscribers.empty()) return;
    if (bridgeMessage_.is_null()) {
        bridgeMessage_ = {{"status", "event"}, {"type", "MQTT_BRIDGE_EVENT"}, {"code", "22050013"},
                          {"data", nlohmann::json::object()}};
    }
    // The message is built once and reused, so each key in data has to be written on every call;
    // one written only at times would carry over from an earlier event.
    nlohmann::json& data = bridgeMessage_["data"];
    data["direction"] = direction;
    data["topic"] = event.topic;
    data["sender"] = sender;
    data["qos"] = event.qos;
    data["retained"] = event.retained;
    data["duplicate"] = event.duplicate;
    data["result"] = result;
    data["payload"] = event.payload;
    broadcast(device, bridgeMessage_);
}

}  // namespace palvorin::driver

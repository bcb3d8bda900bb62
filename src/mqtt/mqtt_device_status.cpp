/*
 * Decides which device status messages replace the stored one and turns a status into the event
 * sent to browsers. The record's accept reduces each message to an order key of boot, sequence and
 * device time, and refuses it when that key shows it stale or repeated. mqtt_status_frame builds
 * the event and takes coordinates and the tool change flag through helpers that answer null for
 * what they cannot read.
 */
#include "mqtt/mqtt_device_status.hpp"

#include "mqtt/mqtt_request_fields.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace palvorin::driver {

namespace {

// 2^63: order keys must be below it to fit a signed 64-bit integer.
constexpr double kOrderKeyLimit = 9223372036854775808.0;

// Gives -1 for a key that is absent, negative, above INT64_MAX or not a number, so callers only
// need to test for >= 0.
std::int64_t order_key(const nlohmann::json& status, std::string_view key) {
    const nlohmann::json& value = mqtt_field(status, key);
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : -1;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n < 0 ? -1 : n;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is tested before the cast, which is undefined for a double outside the target
        // type. Fractions are cut off, so 12.9 gives 12 and repeats a key of 12.
        if (!std::isfinite(d) || d >= kOrderKeyLimit || d < 0.0) return -1;
        return static_cast<std::int64_t>(d);
    }
    return -1;
}

constexpr std::array<std::string_view, 13> kCopiedKeys = {"progress", "etaSec",   "jobState",  "jobId",
                                                          "jobMessage", "download", "awaitingConfirm", "msg",
                                                          "alarm_code", "streaming", "bootId", "statusSeq", "ts"};

}  // namespace

bool MqttDeviceRecord::accept(const nlohmann::json& message, std::chrono::steady_clock::time_point now) {
    nlohmann::json copy = message;
    return accept(std::move(copy), now);
}

bool MqttDeviceRecord::accept(nlohmann::json&& message, std::chrono::steady_clock::time_point now) {
    // A stored null means that no status has come yet, so a null message must not replace one.
    if (message.is_null()) return false;
    const std::string boot = mqtt_trim(mqtt_text(message, "bootId"));
    const std::int64_t seq = order_key(message, "statusSeq");
    const std::int64_t stamp = order_key(message, "ts");
    if (!boot.empty() || seq >= 0 || stamp >= 0) {
        if (sequenced && bootId == boot) {
            // Sequence numbers outrank device time: with 7 stored, sequence 8 is accepted even
            // when its time is lower. Time decides only when either side lacks a sequence, and
            // with no key in common the message is accepted.
            if (seq >= 0 && statusSeq >= 0) {
                if (seq <= statusSeq) return false;
            } else if (stamp >= 0 && ts >= 0) {
                if (stamp <= ts) return false;
            }
        } else {
            // Another boot id, or the first keyed message, restarts both counts: after boot A at
            // 900, boot B at 1 is accepted.
            statusSeq = -1;
            ts = -1;
        }
        sequenced = true;
        bootId = boot;
        if (seq >= 0) statusSeq = seq;
        if (stamp >= 0) ts = stamp;
    }
    // Moved only after the last refusal, so a refused message stays whole.
    status = std::move(message);
    lastSeen = now;
    return true;
}

nlohmann::json mqtt_coords(const nlohmann::json& value) {
    if (!value.is_object()) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    for (const std::string_view axis : {"x", "y", "z"}) {
        if (!value.contains(axis)) continue;
        out[ascii_upper(axis)] = mqtt_number(value, axis, 0.0);
    }
    return out.empty() ? nlohmann::json(nullptr) : out;
}

nlohmann::json mqtt_tool_changing(const nlohmann::json& status) {
    // The first key that is not null decides, even when unreadable: toolChanging 5 gives null
    // although TC is true.
    for (const std::string_view key : {"toolChanging", "TC", "tc"}) {
        const nlohmann::json& value = mqtt_field(status, key);
        if (value.is_null()) continue;
        if (value.is_boolean()) return value;
        if (value.is_number_integer()) {
            const auto n = value.get<std::int64_t>();
            if (n == 1) return true;
            if (n == 0) return false;
            return nullptr;
        }
        if (value.is_string()) {
            const std::string text = ascii_lower(mqtt_trim(value.get_ref<const std::string&>()));
            if (text == "1" || text == "true") return true;
            if (text == "0" || text == "false") return false;
        }
        return nullptr;
    }
    return nullptr;
}

nlohmann::json mqtt_status_frame(const std::string& deviceId, const nlohmann::json& status, bool online) {
    nlohmann::json position = nlohmann::json::object();
    nlohmann::json work = mqtt_coords(mqtt_field(status, "pos"));
    nlohmann::json machine = mqtt_coords(mqtt_field(status, "mpos"));
    if (!work.is_null()) position["workPosition"] = std::move(work);
    if (!machine.is_null()) position["machinePosition"] = std::move(machine);
    // While the device is offline the event shows null for this flag, not its last value.
    const nlohmann::json& grbl = mqtt_field(status, "grbl_online");
    nlohmann::json data = {
        {"deviceId", deviceId},
        {"status", ascii_upper(mqtt_text(status, "state", "UNKNOWN"))},
        {"positionData", std::move(position)},
        {"eventType", nullptr},
        {"triggerPin", nullptr},
        {"toolChanging", mqtt_tool_changing(status)},
        {"transportOnline", online},
        {"grblOnline", online && grbl.is_boolean() ? grbl : nlohmann::json(nullptr)},
    };
    for (const std::string_view key : kCopiedKeys) {
        const nlohmann::json& value = mqtt_field(status, key);
        if (!value.is_null()) data[std::string(key)] = value;
    }
    return {{"status", "event"}, {"type", "DEVICE_STATUS_CHANGE"}, {"code", "22050003"}, {"data", std::move(data)}};
}

}  // namespace palvorin::driver

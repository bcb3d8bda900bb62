#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace palvorin::driver {

// What the gateway knows of one remote device: its last accepted status,
// when it came, who watches it, and the order key (boot, sequence, device
// time) that drops stale and repeated status messages.
struct MqttDeviceRecord {
    nlohmann::json status;
    std::chrono::steady_clock::time_point lastSeen{};
    std::set<std::uint64_t> subscribers;
    bool sequenced = false;
    std::string bootId;
    std::int64_t statusSeq = -1;
    std::int64_t ts = -1;

    // True when `message` is newer than the stored status (or carries no
    // order key) and was stored; false for a null, stale or repeated one.
    bool accept(const nlohmann::json& message, std::chrono::steady_clock::time_point now);
    // The same, taking the message over when it is accepted (left as it was otherwise).
    bool accept(nlohmann::json&& message, std::chrono::steady_clock::time_point now);
};

// "workPosition"/"machinePosition" value: {"X","Y","Z"} of an object's
// "x","y","z"; null when not an object or none of them is there.
nlohmann::json mqtt_coords(const nlohmann::json& value);
// true, false or null from "toolChanging", "TC" or "tc".
nlohmann::json mqtt_tool_changing(const nlohmann::json& status);
// The "DEVICE_STATUS_CHANGE" event of a status.
nlohmann::json mqtt_status_frame(const std::string& deviceId, const nlohmann::json& status, bool online);

}  // namespace palvorin::driver

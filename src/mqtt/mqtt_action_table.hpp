#pragma once

#include <string_view>

namespace palvorin::driver {

// Reply type, ok code and error code of one action of the MQTT gateway.
struct MqttActionSpec {
    std::string_view type;
    std::string_view ok_code;
    std::string_view error_code;
};

// The action's row; "OTHER" / "20000001" / "20010002" without one.
const MqttActionSpec& mqtt_action_spec(std::string_view action);
// Actions relayed to the device as commands.
bool mqtt_relayed_action(std::string_view action);
// Relayed actions that move the machine or steer its job: all of them but
// "connect" and "disconnect", which only watch a device.
bool mqtt_owned_action(std::string_view action);
// Actions refused in MQTT mode.
bool mqtt_refused_action(std::string_view action);
// One of the twelve jog distances, compared exactly.
bool mqtt_jog_distance(double distance);
// Not empty, well-formed UTF-8, no control character (C0, DEL, C1), at most
// 120 UTF-16 units.
bool mqtt_valid_line(std::string_view text);
// A valid line that is one of the allowed firmware protocol commands or
// begins with one of their allowed prefixes.
bool mqtt_allowed_protocol(std::string_view text);

}  // namespace palvorin::driver

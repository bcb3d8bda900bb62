#pragma once

#include "relay/gcode_artifact.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace palvorin::driver {

// What the MQTT device gateway needs from the browser gateway. Every member
// may be empty: an empty `send` drops replies, an empty `artifact` finds no
// file, an empty `log` drops log lines and an empty `register_user` refuses
// every registration.
struct MqttGatewayCallbacks {
    // Delivers one JSON message to that browser connection.
    std::function<void(std::uint64_t client, const nlohmann::json& message)> send;
    // The task file the connection selected for "gcode", "roughing" or
    // "finishing", with its lease; nothing when there is none.
    std::function<std::optional<GcodeArtifactFile>(std::uint64_t client, const std::string& kind)> artifact;
    // Writes one line to the service log.
    std::function<void(const std::string& line)> log;
    // Runs the browser gateway's registration rules for `user_id` on that
    // connection (its authenticated token and identity, the registration
    // cap, "userId" and "userToken" of `request`); true when they accepted
    // the userId for that connection. Called before the userId is stored.
    std::function<bool(std::uint64_t client, const std::string& user_id, const nlohmann::json& request)> register_user;
};

}  // namespace palvorin::driver

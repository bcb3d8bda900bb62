#pragma once

#include "link/websocket_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// A logged member is cut to this many bytes.
inline constexpr std::size_t kMaxLoggedFieldBytes = 512;

// json[name] when json is an object whose member is a string, cut to 512
// bytes; empty otherwise.
std::string field(const nlohmann::json& json, std::string_view name);

// The "ws_event client=<id> ..." line of one event; empty for events that
// get none (a text that is not a JSON object, bytes of an unfinished message).
// Only the action and type of a request are logged, never its other members.
std::string request_line(const WebSocketEvent& event);

// The service log lines of one outgoing text: the "machine_trace" line of
// the traced machine types when `machine_trace` is on, and the
// "ws_response" line of errors, generic successes and a few other types.
std::vector<std::string> reply_lines(std::uint64_t connection, std::string_view text, bool machine_trace);

}  // namespace palvorin::driver

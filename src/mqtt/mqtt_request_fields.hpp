#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Readers of browser requests and device payloads in the MQTT gateway.

// The member `key` of an object; a null value otherwise.
const nlohmann::json& mqtt_field(const nlohmann::json& object, std::string_view key);
// A string member as it is, a boolean or number as its compact JSON text,
// anything else `fallback`.
std::string mqtt_text(const nlohmann::json& object, std::string_view key, std::string_view fallback = {});
// A number member, a boolean as 1 or 0, a string that is one decimal number
// once trimmed; anything else `fallback`.
double mqtt_number(const nlohmann::json& object, std::string_view key, double fallback);
// A finite double within the signed 32-bit range, truncated; else `fallback`.
std::int32_t mqtt_to_int(double value, std::int32_t fallback);
std::string mqtt_trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// The longest leading run of letters, digits, "$", "_" and "-", cut at 64
// characters; "-" when empty. Safe to put in a log line.
std::string mqtt_log_identifier(std::string_view text);

}  // namespace palvorin::driver

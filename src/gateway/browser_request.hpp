#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Limits of one browser request (and of the login message).
inline constexpr std::size_t kMaxRequestBytes = 262144;
inline constexpr const char* kRequestTooLarge = "JSON request exceeds 256 KiB";
inline constexpr int kMaxRequestDepth = 32;
inline constexpr const char* kRequestTooDeep = "JSON nesting exceeds 32 levels";
inline constexpr const char* kRequestUnbalanced = "Unbalanced JSON";
// A JSON syntax error is reported with this prefix and the byte position
// only: the request text itself (which may hold a token) is never quoted.
inline constexpr const char* kRequestSyntaxPrefix = "Invalid JSON at byte ";
inline constexpr const char* kMissingAction = "Missing action";
inline constexpr const char* kMissingOrInvalidPrefix = "Missing or invalid ";

// Checks size, nesting and bracket balance in one pass (a bracket or string
// left open at the end is unbalanced too), then parses strict JSON (no
// comments, no trailing text). Throws std::invalid_argument with one
// of the texts above.
nlohmann::json parse_request(std::string_view text);

// json[name] when json is an object whose member is a string; otherwise
// std::invalid_argument "Missing or invalid <name>".
const std::string& text(const nlohmann::json& json, std::string_view name);

}  // namespace palvorin::driver

#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace palvorin::driver {

// Status texts of the browser envelope.
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusProgress = "progress";
inline constexpr const char* kStatusEvent = "event";

// Codes of the generic rows (eight decimal digits, always JSON strings).
inline constexpr const char* kCodeGenericSuccess = "20000001";
inline constexpr const char* kCodeDriverVersion = "20000002";
inline constexpr const char* kCodeMalformedRequest = "20010001";
inline constexpr const char* kCodeUnsupportedAction = "20010002";
inline constexpr const char* kCodeNotAuthenticated = "20020001";
inline constexpr const char* kCodeInvalidAuthRequest = "20020002";
inline constexpr const char* kCodeAuthFailed = "20020003";
inline constexpr const char* kCodeGenericFailure = "20030001";

inline constexpr const char* kTypeOther = "OTHER";
inline constexpr const char* kTypeAppVersion = "APP_VERSION";

// One reply or event for the browser: {"code", "data", "status", "type"}
// plus the members some types copy from "data" to the top level (the
// connection state of DEVICE_STATUS_CHANGE, the progress figures of
// CARVE_PROGRESS, the command of MACHINE_COMMAND_*, the port list of
// DEVICE_CONTROL_SERIALS, the whole data of DEVICE_CONTROL_CARVE_CANCEL and,
// last, the message of every error). Never throws for any data.
nlohmann::json response(std::string_view status, std::string_view type, std::string_view code, nlohmann::json data);

// The error reply {"status":"error", type, code, "data":{"message": message}}.
nlohmann::json error_response(std::string_view type, std::string_view code, std::string_view message);

// The envelope as the browser receives it: compact, keys in byte order,
// non-ASCII as raw UTF-8 and every invalid UTF-8 sequence replaced by U+FFFD,
// so the text is always valid UTF-8.
std::string serialize_envelope(const nlohmann::json& envelope);

}  // namespace palvorin::driver

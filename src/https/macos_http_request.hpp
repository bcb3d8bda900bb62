#pragma once

#include "https/toolpath_http.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace palvorin::driver {

// Bounds of the total time-out derived from the request body.
inline constexpr std::int64_t kHttpBodylessTimeoutSeconds = 30;
inline constexpr std::int64_t kHttpUploadFloorSeconds = 240;
inline constexpr std::int64_t kHttpUploadCeilingSeconds = 1860;
inline constexpr long kHttpConnectTimeoutSeconds = 5;
// A transfer slower than 1 byte per second for 30 seconds is aborted.
inline constexpr long kHttpLowSpeedBytesPerSecond = 1;
inline constexpr long kHttpLowSpeedSeconds = 30;

// The total time-out for a request body of `body_bytes` bytes: 30 s without a
// body; otherwise 240 s up to 119 started 64 KiB blocks, then one second per
// block plus 120, at most 1,860 s.
std::int64_t derived_http_timeout_seconds(std::uint64_t body_bytes);

// The one function that performs HTTP(S) requests (over libcurl).
// `url` is the complete URL; `request` supplies method, body and the response
// limit; `headers` are complete lines ("Name: value"); `ca_file` names a PEM
// file of trusted authorities, or is empty for the system's trust store;
// `timeout_seconds` 0 derives the total time-out from the body size.
// Returns only a complete response; throws on every failure:
//   runtime_error "Cannot initialize HTTP transport", "HTTP request cancelled",
//   "Cannot create HTTP transport", "Cannot configure HTTP transport",
//   "HTTP response exceeds size limit", "HTTP request failed: <libcurl text>",
//   "Cannot read HTTP response status" (and "Cannot configure HTTP transport"
//   for a URL holding a NUL byte, which libcurl would cut short);
//   invalid_argument "Invalid HTTP header" (CR, LF or NUL in a line).
// Redirects are returned as they are, no proxy and no .netrc are used, peer
// and host name are verified, and SIGPIPE never reaches the process.
ToolpathHttpResponse macos_http_request(const std::string& url, const ToolpathHttpRequest& request,
                                        const std::vector<std::string>& headers,
                                        const HttpCancelPredicate& cancel, const std::string& ca_file,
                                        std::int64_t timeout_seconds);

}  // namespace palvorin::driver

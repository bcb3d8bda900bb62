#pragma once

// Internal to the toolpath service: checks the configured endpoint and picks
// the adapter for it.

#include "https/toolpath_http.hpp"

#include <cstddef>
#include <string>

namespace palvorin::driver {

inline constexpr std::size_t kMaxToolpathEndpointBytes = 2048;
inline constexpr std::size_t kMaxToolpathApiKeyBytes = 8192;

// Checks `endpoint_url` (HTTPS anywhere, plain HTTP only on localhost,
// 127.0.0.1 or [::1]; no credentials, query or fragment; a plain base path),
// `api_key` (empty for login-token mode, else 1 to 8192 bytes "!".."~") and
// `ca_file`, then returns make_private_ca_http_adapter for a non-empty CA file
// and make_macos_http_adapter with the system's trust store otherwise. The
// adapter gets the URL exactly as configured. Failures are invalid_argument
// errors (and those of make_private_ca_http_adapter).
ToolpathHttpAdapter production_adapter(const std::string& endpoint_url, const std::string& api_key,
                                       const std::string& ca_file);

}  // namespace palvorin::driver

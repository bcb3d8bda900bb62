#pragma once

#include "https/toolpath_http.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace palvorin::driver {

// Largest request body an adapter sends: the inline base64 submission of a
// 100 MiB input.
inline constexpr std::size_t kMaxToolpathRequestBodyBytes = 140'080'472;

// The total time-out of one request through the adapter: derived from the
// larger of the body and the declared response size as
// derived_http_timeout_seconds does, so a bodyless request gets 30 s and a
// large download as long as an upload of its size (the low-speed abort still
// ends a stalled one).
std::int64_t toolpath_request_timeout_seconds(const ToolpathHttpRequest& request);

// An adapter for the toolpath endpoint at `base_url` (every trailing "/" is
// dropped). A non-empty `api_key` is sent as "Bearer <key>" instead of the
// request's login token; `ca_file`, when not empty, replaces the system's
// trust store. Performs no checks of its own arguments. Each call checks the
// request (size, path, method, authorization, content type, trace id), builds
// the header lines and runs macos_http_request with the derived time-out.
ToolpathHttpAdapter make_macos_http_adapter(std::string base_url, std::string api_key, std::string ca_file);

// The adapter for a loopback endpoint whose certificate comes from a private
// authority: `origin` must be "https://" followed by localhost, 127.0.0.1 or
// [::1] (any port, at most one trailing "/") and `ca_file` an existing regular
// file (read again for every request and decoded again when it changed).
ToolpathHttpAdapter make_private_ca_http_adapter(const std::string& origin, std::string api_key,
                                                 std::string ca_file);

}  // namespace palvorin::driver

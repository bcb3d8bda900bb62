#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace palvorin::driver {

inline constexpr std::size_t kMaxOssUrlBytes = 8192;

// An upload or download URL of the object storage, checked.
struct Endpoint {
    std::string host;    // lowercase
    std::string target;  // path and query, starting with "/"
    std::uint16_t port = 0;
    bool tls = false;
};

// Checks `url`: printable ASCII without "#" and backslash, at most 8192
// bytes; "https://" (port 443), or "http://" (port 80) only when
// `require_https` is false and the host is 127.0.0.1, localhost or ::1; no
// user information; a host of letters, digits, "-" and "."; the only IPv6
// literal is [::1]; a port of 1..65535. Throws std::invalid_argument with
// the "OSS URL ..." texts.
Endpoint parse_endpoint(std::string_view url, bool require_https);

}  // namespace palvorin::driver

#pragma once

#include <cstddef>
#include <string_view>

namespace palvorin::driver {

// Host names of our own deployment: the HTTPS host of the online service and
// the host that serves the browser application. Their origins are
// "https://" followed by the host name, nothing more.
inline constexpr std::string_view kAuthServiceHost = "cloud.palvorin.com";
inline constexpr std::string_view kWebApplicationHost = "studio.palvorin.com";

// Origin classes returned by classify_auth_origin.
inline constexpr int kOriginRefused = 0;
inline constexpr int kOriginMissing = 1;
inline constexpr int kOriginWebApplication = 2;
inline constexpr int kOriginServiceOrLoopback = 3;

// Sorts the Origin header of a browser connection: 0 refused, 1 no Origin
// (empty text), 2 the web application's origin, 3 the service's own origin or
// a loopback origin ("http://" or "https://", then "localhost" or "127.0.0.1",
// then optionally ":" and a decimal port up to 65535 ending the text).
int classify_auth_origin(std::string_view origin);

// Longest account token accepted, in bytes.
inline constexpr std::size_t kMaxAuthTokenBytes = 8192;

// The syntax rule for account tokens: 1 to 8192 bytes, each 0x20..0x7E, and
// not all of them spaces.
bool valid_auth_token(std::string_view token);

}  // namespace palvorin::driver

#pragma once

#include "cloud/toolpath_service.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Where toolpath jobs go when nothing is configured: a reserved name that
// never resolves, so an unconfigured driver fails its jobs with a transport
// error instead of sending account tokens to a host nobody chose.
inline constexpr std::string_view kDefaultToolpathEndpoint = "https://toolpath.invalid";
inline constexpr std::string_view kToolpathConfigFileName = "toolpath-service.json";
inline constexpr std::uint64_t kMaxToolpathConfigBytes = 65536;

// The configured toolpath endpoint, kept for the whole run.
struct ToolpathEndpoint {
    std::string url;
    std::string caFile;  // empty: the system's trust store
    std::string source;  // "environment", "toolpath-service.json" or "default"
};

// How the driver authenticates to the toolpath endpoint.
struct ToolpathAuthentication {
    bool apiKeyMode = false;  // "api-key"; otherwise the browser user's login token is sent
    std::string apiKey;       // the service key in api-key mode, else empty
};

// The endpoint from DRIVER_TOOLPATH_URL (with DRIVER_TOOLPATH_CA_FILE), else
// from "toolpath-service.json" in `executable_directory` ({"url": non-empty
// string, "caFile": optional string, relative to that directory}), else the
// built-in default; a set DRIVER_TOOLPATH_CA_FILE replaces the file's CA.
// Empty variables count as unset. The file is read only when it is a regular
// file (a FIFO or directory there never blocks). Throws runtime_error
// "Unable to open toolpath-service.json", "Unable to read
// toolpath-service.json (maximum 64 KiB)" or "toolpath-service.json requires
// a URL string and optional caFile string".
ToolpathEndpoint resolve_toolpath_endpoint(const std::filesystem::path& executable_directory);

// DRIVER_TOOLPATH_AUTH_MODE: unset, "user-token" or "api-key" (exactly);
// anything else throws invalid_argument "Invalid toolpath authentication
// mode". In api-key mode DRIVER_TOOLPATH_API_KEY (taken as it is) must not be
// empty, else invalid_argument "Toolpath api-key mode requires
// DRIVER_TOOLPATH_API_KEY": an empty key would send every browser user's
// account token while the banner names a service key.
ToolpathAuthentication resolve_toolpath_authentication();

// The service for the endpoint (its checks throw invalid_argument or
// runtime_error), with a trace observer that hands "toolpath_trace <trace>"
// to `log_line`.
std::unique_ptr<ToolpathService> make_configured_toolpath_service(const ToolpathEndpoint& endpoint,
                                                                  const ToolpathAuthentication& authentication,
                                                                  std::function<void(std::string)> log_line);

// Banner lines (without line break).
std::string toolpath_service_banner(const ToolpathEndpoint& endpoint);
std::string toolpath_authentication_banner(const ToolpathAuthentication& authentication);

}  // namespace palvorin::driver

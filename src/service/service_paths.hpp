#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

namespace palvorin::driver {

inline constexpr const char* kServicePortVariable = "DRIVER_WS_PORT";
inline constexpr const char* kServicePortRange = "DRIVER_WS_PORT must be an integer between 1024 and 65535";
inline constexpr std::uint16_t kLowestServicePort = 1024;

// The folder of the running executable (the procfs link, made canonical);
// the current folder when the system cannot tell.
std::filesystem::path executable_directory();

// DRIVER_LOG_DIR when set and not empty, else "logs" beside the executable.
std::filesystem::path log_directory();

// The ports the service may listen on: 7500..7504 without DRIVER_WS_PORT (or
// with it empty), else the one port it names. `value` is the variable's value
// (nullptr when unset). Throws std::invalid_argument(kServicePortRange) for
// anything but decimal digits naming 1024..65535.
std::pair<std::uint16_t, std::uint16_t> service_port_range(const char* value);

}  // namespace palvorin::driver

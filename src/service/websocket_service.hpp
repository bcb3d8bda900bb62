#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace palvorin::driver {

inline constexpr const char* kServiceUnavailableMessage =
    "The WebSocket service is not part of this build yet; use --help for the command-line actions";

// The background service of palvorin-driver ("--serve", or no argument):
// runs until `should_stop` returns true or `run_limit_seconds` have passed,
// and returns the program's exit code. This build has no service host: the
// call throws std::runtime_error(kServiceUnavailableMessage).
int run_websocket_service(const std::string& version, const std::function<bool()>& should_stop,
                          std::optional<std::uint64_t> run_limit_seconds);

}  // namespace palvorin::driver

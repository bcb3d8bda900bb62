#pragma once

namespace palvorin::driver {

// Exit codes of palvorin-driver.
inline constexpr int kExitSuccess = 0;
// A machine action failed after its session loop began.
inline constexpr int kExitMachineFailure = 1;
// Options, files, port, configuration or service failed before any loop.
inline constexpr int kExitUsage = 2;
// A machine action was interrupted by SIGINT, SIGTERM or SIGHUP.
inline constexpr int kExitInterrupted = 130;

}  // namespace palvorin::driver

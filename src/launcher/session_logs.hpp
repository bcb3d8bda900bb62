#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace palvorin::driver {

inline constexpr const char* kSessionLogPrefix = "launcher-";
inline constexpr const char* kSessionLogSuffix = ".log";
// Session logs kept in the log folder at start-up, the newest by change time.
inline constexpr std::size_t kKeptSessionLogs = 20;

// A new, empty session log "launcher-<uuid>.log" (mode 0600) in `folder`,
// opened for appending and close-on-exec. Throws std::runtime_error with the
// system's description of the failure.
struct SessionLog {
    std::filesystem::path path;
    int fd = -1;
};
SessionLog create_session_log(const std::filesystem::path& folder);

// Keeps the newest `keep` regular files named "launcher-*.log" in `folder`
// and deletes the others; `current` (the log of this run) always counts as
// the newest. Other files and anything it cannot read are left alone.
// Returns the number of files deleted.
std::size_t prune_session_logs(const std::filesystem::path& folder, const std::filesystem::path& current,
                               std::size_t keep = kKeptSessionLogs);

}  // namespace palvorin::driver

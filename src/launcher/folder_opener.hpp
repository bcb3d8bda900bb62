#pragma once

#include "launcher/driver_child.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace palvorin::driver {

// The program that opens a folder in the user's file manager.
inline constexpr const char* kFolderOpenerProgram = "xdg-open";

// Opens a folder through an opener program (xdg-open) without waiting for
// it: the caller asks now and then how it ended. xdg-open returns at once
// when it has handed the folder to a file manager and fails (exit code 3)
// when there is none. The opener's output goes nowhere; it is not ended
// with the launcher.
class FolderOpener {
public:
    FolderOpener() = default;
    ~FolderOpener();
    FolderOpener(const FolderOpener&) = delete;
    FolderOpener& operator=(const FolderOpener&) = delete;

    // Starts `command` (program, found on PATH, and its arguments) with
    // `folder` as its last argument. Throws std::runtime_error with the
    // system's description when it cannot be started.
    void start(const std::vector<std::string>& command, const std::filesystem::path& folder);
    bool running() const { return pid_ > 0; }
    // How the opener ended, once, when it has ended since the last call.
    std::optional<ChildEnd> reap();

private:
    pid_t pid_ = -1;
};

}  // namespace palvorin::driver

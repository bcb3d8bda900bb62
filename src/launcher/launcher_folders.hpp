#pragma once

#include <filesystem>
#include <string>

namespace palvorin::driver {

// Where the launcher keeps its files.
struct LauncherFolders {
    std::filesystem::path data;  // the driver's working directory, holds the lock file
    std::filesystem::path logs;  // session logs; the driver's DRIVER_LOG_DIR
    std::filesystem::path lock_file() const { return data / "app.lock"; }
};

inline constexpr const char* kDataFolderName = "Brenvia-Driver";
inline constexpr const char* kSmokeFolderPrefix = "brenvia-app-smoke-";

// Normal runs: XDG_DATA_HOME/Brenvia-Driver and XDG_STATE_HOME/Brenvia-Driver/logs
// (each falling back to its default below the home folder when unset, empty or
// relative). Smoke runs: a fresh TMPDIR/brenvia-app-smoke-<uuid> with "logs"
// inside it. Nothing is created here.
LauncherFolders choose_launcher_folders(bool smoke);

// Creates both folders with their parents; throws std::runtime_error with the
// system's description of the failure and the folder concerned.
void create_launcher_folders(const LauncherFolders& folders);

// A new random (version 4) UUID in its upper-case 8-4-4-4-12 text form.
std::string new_uuid_text();

}  // namespace palvorin::driver

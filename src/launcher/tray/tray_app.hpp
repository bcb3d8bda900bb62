#pragma once

#include "launcher/launcher.hpp"

namespace palvorin::driver {

inline constexpr const char* kIconFolderName = "brenvia-driver-icons";
inline constexpr const char* kIconNormal = "brenvia-driver";
inline constexpr const char* kIconStopped = "brenvia-driver-stopped";

// Runs the launcher with its tray item (a StatusNotifierItem through
// AppIndicator, with the alerts as GTK message dialogs) until it ends, and
// returns the exit code. Without a display it says so on standard error and
// returns 1.
int run_tray_app(int& argc, char**& argv, const LauncherSettings& settings);

}  // namespace palvorin::driver

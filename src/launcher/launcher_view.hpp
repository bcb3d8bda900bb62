#pragma once

#include <string>

namespace palvorin::driver {

enum class LauncherState { Starting, Running, Quitting, Stopped };

// What the launcher shows: a tray item and alerts, or standard error alone
// in smoke runs.
class LauncherView {
public:
    virtual ~LauncherView() = default;
    // An error or alert for the user (start-up failures, the stopped driver,
    // the forced stop). Returns once the user has seen it where that applies.
    virtual void show_error(const std::string& text) = 0;
    // The launcher is past its checks: show the item with its menu, whose
    // first row is `version_row`, in the starting state.
    virtual void present(const std::string& version_row) = 0;
    // The state changed; `row` is the menu's state row.
    virtual void show_state(LauncherState state, const std::string& row) = 0;
};

}  // namespace palvorin::driver

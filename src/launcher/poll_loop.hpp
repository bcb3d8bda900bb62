#pragma once

#include "launcher/launcher.hpp"
#include "launcher/launcher_view.hpp"

#include <signal.h>

namespace palvorin::driver {

// The view of a run without a display: errors and alerts go to standard
// error, one line each; there is nothing else to show.
class ConsoleView : public LauncherView {
public:
    void show_error(const std::string& text) override;
    void present(const std::string&) override {}
    void show_state(LauncherState, const std::string&) override {}
};

// SIGTERM, SIGINT and SIGHUP blocked and readable from a descriptor for the
// object's life. Made before the launcher starts its child, so a stop signal
// that comes early is still seen (the child unblocks them for itself).
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }
    // Drains the descriptor; true when a signal had come.
    bool take();

private:
    int fd_ = -1;
    sigset_t previous_{};
};

// Drives a started launcher with poll(2) until it has an exit code, which
// it returns: the child's pidfd, the refresh timer, and the stop signals,
// each of which quits as a confirmed quit does.
int run_poll_loop(Launcher& launcher, StopSignals& signals);

}  // namespace palvorin::driver

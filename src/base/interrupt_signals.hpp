#pragma once

#include <array>
#include <csignal>

namespace palvorin::driver {

// The signals that ask the driver to end, each of which stops the machine
// first: Ctrl-C (SIGINT), a stop from the launcher or the system (SIGTERM)
// and a hangup (SIGHUP: the terminal closed, an SSH session dropped).
inline constexpr std::array<int, 3> kInterruptSignals{SIGINT, SIGTERM, SIGHUP};

// Blocks the interrupt signals on the calling thread for the scope. Threads
// started inside it inherit the blocked set, so the signals reach the thread
// that runs the loop and never interrupt a worker's system call: every
// thread of the driver is started inside one.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace palvorin::driver

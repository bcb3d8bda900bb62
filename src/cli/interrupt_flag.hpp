#pragma once

#include <csignal>

namespace palvorin::driver {

// The process-wide interrupt flag of the command line and the service: set
// by posix_interrupt on SIGINT or SIGTERM, read by the loops once per pass.
// A volatile std::sig_atomic_t, the one object type a signal handler may
// write and the loop read without a lock.

// The signal handler: sets the flag, whichever signal it was.
extern "C" void posix_interrupt(int signal);

bool interrupt_requested() noexcept;
void clear_interrupt() noexcept;

// Clears the flag and installs posix_interrupt for SIGINT and SIGTERM; the
// end of the scope restores their default handling, on every path.
class ConsoleInterruptHandler {
public:
    ConsoleInterruptHandler();
    ~ConsoleInterruptHandler();
    ConsoleInterruptHandler(const ConsoleInterruptHandler&) = delete;
    ConsoleInterruptHandler& operator=(const ConsoleInterruptHandler&) = delete;
};

// Blocks SIGINT and SIGTERM on the calling thread for the scope. Threads
// started inside it inherit the blocked set, so the signals reach the thread
// that runs the loop and never interrupt a worker's system call.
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

#pragma once

#include <array>
#include <csignal>

#include "base/interrupt_signals.hpp"

namespace palvorin::driver {

// The process-wide interrupt flag of the command line and the service: set
// by posix_interrupt on SIGINT, SIGTERM or SIGHUP, read by the loops once
// per pass. A volatile std::sig_atomic_t, the one object type a signal
// handler may write and the loop read without a lock.

// The signal handler: sets the flag, whichever signal it was.
extern "C" void posix_interrupt(int signal);

bool interrupt_requested() noexcept;
void clear_interrupt() noexcept;

// Clears the flag and installs posix_interrupt for the interrupt signals
// (kInterruptSignals); the end of the scope restores their handling as it
// was, on every path. A SIGHUP that the driver was started to ignore (nohup)
// stays ignored: whoever started it asked for the run to outlive its
// terminal.
class ConsoleInterruptHandler {
public:
    ConsoleInterruptHandler();
    ~ConsoleInterruptHandler();
    ConsoleInterruptHandler(const ConsoleInterruptHandler&) = delete;
    ConsoleInterruptHandler& operator=(const ConsoleInterruptHandler&) = delete;

private:
    std::array<struct sigaction, kInterruptSignals.size()> previous_{};
    std::array<bool, kInterruptSignals.size()> installed_{};
};

}  // namespace palvorin::driver

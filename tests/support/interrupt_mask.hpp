#pragma once

// The interrupt signals as a thread of the driver sees them: which of them
// the calling thread blocks, and a scope that opens them all on it, as the
// service loop's thread has them once it runs.

#include "base/interrupt_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <vector>

namespace palvorin::test {

// The interrupt signals (SIGINT, SIGTERM, SIGHUP) the calling thread blocks.
inline std::vector<int> blocked_interrupt_signals() {
    sigset_t current;
    sigemptyset(&current);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
    std::vector<int> blocked;
    for (const int signal : driver::kInterruptSignals) {
        if (sigismember(&current, signal) == 1) blocked.push_back(signal);
    }
    return blocked;
}

inline const std::vector<int> kAllInterruptSignals(driver::kInterruptSignals.begin(),
                                                   driver::kInterruptSignals.end());

// Unblocks the interrupt signals on the calling thread for the scope.
class InterruptsOpen {
public:
    InterruptsOpen() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : driver::kInterruptSignals) sigaddset(&set, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &set, &previous_);
    }
    ~InterruptsOpen() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    InterruptsOpen(const InterruptsOpen&) = delete;
    InterruptsOpen& operator=(const InterruptsOpen&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace palvorin::test

/*
 * Saves the thread's signal mask while adding the interrupt signals, then restores exactly that
 * mask, so nested scopes unwind correctly.
 */
#include "base/interrupt_signals.hpp"

#include <pthread.h>

namespace palvorin::driver {

InterruptsBlocked::InterruptsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterruptSignals) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsBlocked::~InterruptsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace palvorin::driver

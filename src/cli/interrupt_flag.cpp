/*
 * Keeps the flag that the signal handler raises and the loops poll. The handler object clears it
 * before installing anything, so an old interrupt cannot end a new run.
 */
#include "cli/interrupt_flag.hpp"

namespace palvorin::driver {
namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

}  // namespace

extern "C" void posix_interrupt(int) { interrupt_flag = 1; }

bool interrupt_requested() noexcept { return interrupt_flag != 0; }

void clear_interrupt() noexcept { interrupt_flag = 0; }

ConsoleInterruptHandler::ConsoleInterruptHandler() {
    clear_interrupt();
    struct sigaction action {};
    action.sa_handler = posix_interrupt;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, many blocking system calls return early with EINTR, so a loop gets back
    // to its flag test sooner.
    action.sa_flags = 0;
    for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
        const int signal = kInterruptSignals[i];
        // This call only reads the present handling, which the destructor needs.
        if (::sigaction(signal, nullptr, &previous_[i]) != 0) continue;
        if (signal == SIGHUP && previous_[i].sa_handler == SIG_IGN) continue;
        installed_[i] = ::sigaction(signal, &action, nullptr) == 0;
    }
}

ConsoleInterruptHandler::~ConsoleInterruptHandler() {
    for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) {
        if (installed_[i]) ::sigaction(kInterruptSignals[i], &previous_[i], nullptr);
    }
}

}  // namespace palvorin::driver

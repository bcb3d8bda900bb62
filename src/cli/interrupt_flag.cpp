#include "cli/interrupt_flag.hpp"

#include <pthread.h>

namespace palvorin::driver {
namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

void install(void (*handler)(int)) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

sigset_t interrupt_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

extern "C" void posix_interrupt(int) { interrupt_flag = 1; }

bool interrupt_requested() noexcept { return interrupt_flag != 0; }

void clear_interrupt() noexcept { interrupt_flag = 0; }

ConsoleInterruptHandler::ConsoleInterruptHandler() {
    clear_interrupt();
    install(posix_interrupt);
}

ConsoleInterruptHandler::~ConsoleInterruptHandler() { install(SIG_DFL); }

InterruptsBlocked::InterruptsBlocked() {
    const sigset_t set = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsBlocked::~InterruptsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace palvorin::driver

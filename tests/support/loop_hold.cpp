#include "support/loop_hold.hpp"

#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace palvorin::test {

namespace {

// Whether `number` is a system call of the poll(2) family.
bool poll_call(long number) {
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

}  // namespace

LoopHold::LoopHold(pid_t pid, std::chrono::milliseconds timeout) : pid_(pid) {
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "ptrace seize of " + std::to_string(pid_));
    }
    seized_ = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Wait until it blocks in poll(2), then stop it; it may have left
        // the call just before it stopped, and is let go on then.
        const bool waiting = poll_until([this] { return in_poll(); }, timeout);
        if (!interrupt()) {
            seized_ = false;
            throw std::runtime_error("the program ended while its loop was being held");
        }
        if (waiting && in_poll()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            release();
            throw std::runtime_error("the loop never waited in poll(2)");
        }
        ::ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    }
}

LoopHold::~LoopHold() { release(); }

void LoopHold::release() {
    if (!seized_) return;
    seized_ = false;
    ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
}

bool LoopHold::interrupt() {
    if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) return false;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, __WALL) != pid_) return false;
        if (!WIFSTOPPED(status)) return false;
        // The interrupt's own stop; a signal that was on its way stops the
        // thread first and is delivered before the thread stops again.
        if ((status >> 16) == PTRACE_EVENT_STOP) return true;
        ::ptrace(PTRACE_CONT, pid_, nullptr, WSTOPSIG(status));
    }
}

bool LoopHold::in_poll() const {
    // The first field is the number of the system call the thread is
    // blocked in ("running" or -1 when it is in none).
    const std::string call =
        read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall");
    char* end = nullptr;
    const long number = std::strtol(call.c_str(), &end, 10);
    return end != call.c_str() && poll_call(number);
}

}  // namespace palvorin::test

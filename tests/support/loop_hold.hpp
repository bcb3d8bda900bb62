#pragma once

// Holds up the loop of a program the test started, as a loaded machine does:
// the program's main thread (the service's loop) is stopped between two of
// its passes while every other thread of the program runs on (the machine's
// I/O thread keeps streaming, workers keep working). Uses ptrace(2), which a
// parent may apply to its own child: seize the thread, interrupt it while it
// waits in poll(2), detach to let it go on.

#include <sys/types.h>

#include <chrono>

namespace palvorin::test {

class LoopHold {
public:
    // Stops the main thread of `pid` (a child of this process) once it is
    // blocked in poll(2). Throws std::system_error when the thread cannot be
    // traced, and std::runtime_error when it never waited in poll(2) within
    // `timeout` or the program ended. Every call must come from the thread
    // that made the hold.
    explicit LoopHold(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Lets the thread go on, if release() did not.
    ~LoopHold();
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

    // Lets the thread go on: its poll(2) returns or goes on waiting as if
    // nothing had happened.
    void release();

private:
    // Interrupts the thread and waits until it has stopped; false when the
    // program ended.
    bool interrupt();
    bool in_poll() const;

    pid_t pid_;
    bool seized_ = false;
};

}  // namespace palvorin::test

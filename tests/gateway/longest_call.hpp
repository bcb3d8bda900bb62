#pragma once

// The longest of a test's timed calls on the service loop's thread, by the
// time the loop worked in it and by the time it waited in it, and which
// call each was: a loop pass, a request, ... (a test of work kept off the
// loop bounds both); and the calls' waits added up.
//
// A call's work is the processor time its own thread spent in it: the work
// these tests keep off the loop (reading, hashing, parsing and letting go of
// large files and documents) is processor work, and shows there in full on
// any machine, loaded or not.
//
// A call's wait is the rest of its wall time less what the thread spent
// waiting for a core (its run-queue delay, from the kernel's scheduler
// statistics): the time it slept or was blocked on a lock, a future, a join
// or I/O. A loop that needs a lock a background job holds while it works
// waits there as long as the job works with it, whether or not the job
// lets it go at its stop points. A loaded machine adds rare waits of its
// own, none on the kernel's memory map or the allocator: the loop waits
// for the machine controller's lock while the controller's I/O thread
// holds it over a write to the board, and the write's poll of the port
// waits for the kernel's worker of the port's input, which waits for a
// core (with every core busy and tests running 16 at a time, 200 ms at the
// longest, in one of some thousands of calls). Where the kernel keeps no
// scheduler statistics, waits read as zero.
//
// The wall time of each is kept for the failure's message.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace palvorin::test {

class LongestCall {
public:
    void time(const char* what, const std::function<void()>& call) {
        // Read outward in, so that the wall time lies inside the others.
        const std::optional<std::chrono::nanoseconds> queued_before = run_queue_delay();
        const std::chrono::nanoseconds worked_before = thread_time();
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::nanoseconds wall = std::chrono::steady_clock::now() - start;
        const std::chrono::nanoseconds worked = thread_time() - worked_before;
        const std::optional<std::chrono::nanoseconds> queued_after = run_queue_delay();
        work_.note(worked, what, wall);
        if (!queued_before || !queued_after) return;
        const std::chrono::nanoseconds waited = wall - worked - (*queued_after - *queued_before);
        wait_.note(waited, what, wall);
        if (waited > std::chrono::nanoseconds{0}) waited_ += waited;
    }

    std::chrono::nanoseconds longest_work() const { return work_.longest; }
    std::chrono::nanoseconds longest_wait() const { return wait_.longest; }
    // The calls' waits added up (one read below zero, as the run-queue
    // delay is read around the call's wall time, counts as none).
    std::chrono::nanoseconds total_wait() const { return waited_; }
    // "<milliseconds> ms, <what> (<milliseconds> ms on the wall)".
    std::string work_text() const { return work_.text(); }
    std::string wait_text() const { return wait_.text(); }
    // "<milliseconds> ms in all".
    std::string total_wait_text() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited_).count()) + " ms in all";
    }

private:
    struct Longest {
        std::chrono::nanoseconds longest{0};
        std::chrono::nanoseconds wall{0};
        std::string what;

        void note(std::chrono::nanoseconds took, const char* call, std::chrono::nanoseconds on_the_wall) {
            if (took <= longest) return;
            longest = took;
            what = call;
            wall = on_the_wall;
        }
        std::string text() const {
            using std::chrono::duration_cast;
            using std::chrono::milliseconds;
            return std::to_string(duration_cast<milliseconds>(longest).count()) + " ms, " + what + " (" +
                   std::to_string(duration_cast<milliseconds>(wall).count()) + " ms on the wall)";
        }
    };

    // The processor time this thread has used so far.
    static std::chrono::nanoseconds thread_time() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
    }

    // How long this thread has waited for a core so far ("<on a core>
    // <waiting> <slices>"), or nothing where the kernel does not keep it
    // (no file, or no time on a core even for this running thread).
    static std::optional<std::chrono::nanoseconds> run_queue_delay() {
        std::ifstream stat("/proc/thread-self/schedstat");
        std::uint64_t on_core = 0;
        std::uint64_t waiting = 0;
        if (!(stat >> on_core >> waiting) || on_core == 0) return std::nullopt;
        return std::chrono::nanoseconds{static_cast<std::int64_t>(waiting)};
    }

    Longest work_;
    Longest wait_;
    std::chrono::nanoseconds waited_{0};
};

}  // namespace palvorin::test

#pragma once

// The longest of a test's timed calls on the service loop's thread, by the
// time the loop worked in it and by the time it waited in it, and which
// call each was: a loop pass, a request, ... (a test of work kept off the
// loop bounds both).
//
// A call's work is the processor time its own thread spent in it: the work
// these tests keep off the loop (reading, hashing, parsing and letting go of
// large files and documents) is processor work, and shows there in full on
// any machine, loaded or not.
//
// A call's wait is the rest of its wall time less what the thread spent
// waiting for a core (its run-queue delay, from the kernel's scheduler
// statistics): the time it slept or was blocked on a lock, a future, a join
// or I/O. While background work runs, a loaded machine makes the loop wait
// that way too, on the kernel's memory map or the allocator held by a
// worker that itself waits for a core; so tests bound the waits of the
// calls they make while the background job is held in the middle
// (MidJobGate), when nothing of it runs. Where the kernel keeps no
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
        if (queued_before && queued_after) wait_.note(wall - worked - (*queued_after - *queued_before), what, wall);
    }

    std::chrono::nanoseconds longest_work() const { return work_.longest; }
    std::chrono::nanoseconds longest_wait() const { return wait_.longest; }
    // "<milliseconds> ms, <what> (<milliseconds> ms on the wall)".
    std::string work_text() const { return work_.text(); }
    std::string wait_text() const { return wait_.text(); }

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
};

}  // namespace palvorin::test

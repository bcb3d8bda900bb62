#pragma once

// The longest of a test's timed calls on the service loop's thread, and
// which it was: a loop pass, a request, ... (a test of work kept off the
// loop bounds it).
//
// A call's time is what it took on the wall less the time the scheduler
// kept the thread waiting for a core (its run-queue delay): on a loaded
// machine a thread may wait there far longer than its own work takes, and
// that says nothing of the work on the loop. Time spent blocked (a lock, a
// wait) still counts.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace palvorin::test {

class LongestCall {
public:
    void time(const char* what, const std::function<void()>& work) {
        const std::chrono::nanoseconds waited_before = run_queue_delay();
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto wall = std::chrono::steady_clock::now() - start;
        const std::chrono::nanoseconds waited = run_queue_delay() - waited_before;
        const std::chrono::nanoseconds took = wall > waited ? wall - waited : std::chrono::nanoseconds{0};
        if (took <= longest_) return;
        longest_ = took;
        what_ = what;
        wall_ = wall;
    }

    std::chrono::nanoseconds longest() const { return longest_; }
    // "<milliseconds> ms, <what> (<milliseconds> ms on the wall)".
    std::string text() const {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        return std::to_string(duration_cast<milliseconds>(longest_).count()) + " ms, " + what_ + " (" +
               std::to_string(duration_cast<milliseconds>(wall_).count()) + " ms on the wall)";
    }

private:
    // How long this thread has waited for a core since it started, from the
    // kernel's scheduler statistics ("<on cpu> <waiting> <slices>"); zero
    // where the kernel does not keep them, which leaves the wall time.
    static std::chrono::nanoseconds run_queue_delay() {
        std::ifstream stat("/proc/thread-self/schedstat");
        std::uint64_t on_cpu = 0;
        std::uint64_t waiting = 0;
        if (!(stat >> on_cpu >> waiting)) return std::chrono::nanoseconds{0};
        return std::chrono::nanoseconds{static_cast<std::int64_t>(waiting)};
    }

    std::chrono::nanoseconds longest_{0};
    std::chrono::nanoseconds wall_{0};
    std::string what_;
};

}  // namespace palvorin::test

#pragma once

// The longest of a test's timed calls on the service loop's thread, and
// which it was: a loop pass, a request, ... (a test of work kept off the
// loop bounds it).
//
// A call is measured by the processor time its own thread spent in it: the
// work these tests keep off the loop (reading, hashing, parsing and letting
// go of large files and documents) is processor work, and shows there in
// full on any machine. Wall time does not serve: on a loaded machine the
// loop's thread may wait far longer for a core, or for a lock or the
// kernel's memory map held by a thread that itself waits for one, than any
// of its own work takes. The wall time is kept for the failure's message.

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace palvorin::test {

class LongestCall {
public:
    void time(const char* what, const std::function<void()>& work) {
        const std::chrono::nanoseconds worked_before = thread_time();
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto wall = std::chrono::steady_clock::now() - start;
        const std::chrono::nanoseconds took = thread_time() - worked_before;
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
    // The processor time this thread has used so far.
    static std::chrono::nanoseconds thread_time() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
    }

    std::chrono::nanoseconds longest_{0};
    std::chrono::nanoseconds wall_{0};
    std::string what_;
};

}  // namespace palvorin::test

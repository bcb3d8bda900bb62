#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace palvorin::test {

// A monotonic clock for code that takes its time from a clock it is handed.
// It runs `scale` times faster than real time (so that time-outs of seconds
// pass in a fraction of that) and can be moved forward at once. Reading it is
// thread-safe.
class TestClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit TestClock(double scale = 1.0);

    TimePoint now() const;
    void advance(std::chrono::nanoseconds step);
    // A copyable reader of this clock; the clock must outlive it.
    std::function<TimePoint()> reader() const;

private:
    double scale_;
    TimePoint origin_;
    std::atomic<long long> offset_ns_{0};
};

}  // namespace palvorin::test

#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace palvorin::test {

// A monotonic clock for code that takes its time from a clock it is handed.
// It runs `scale` times faster than real time (so that time-outs of seconds
// pass in a fraction of that) and can be moved forward at once; a scale of 0
// stands still. Reading it is thread-safe.
class TestClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit TestClock(double scale = 1.0);

    TimePoint now() const;
    void advance(std::chrono::nanoseconds step);
    // From now on the clock runs `scale` times faster than real time, on
    // from the time it shows now (0: it stands still but for advance).
    void set_scale(double scale);
    // A copyable reader of this clock; the clock must outlive it.
    std::function<TimePoint()> reader() const;

private:
    // What the clock shows at real time `real_time`.
    TimePoint ShownAtLocked(TimePoint real_time) const;

    mutable std::mutex mutex_;
    double scale_;
    // The clock showed `shown_` at real time `real_`.
    TimePoint real_;
    TimePoint shown_;
};

}  // namespace palvorin::test

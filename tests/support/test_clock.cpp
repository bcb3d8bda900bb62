/*
 * Derives a scaled clock from steady_clock using an anchor pair, a shown time and its real time.
 * Readings add the scaled real time since the anchor, under one mutex.
 */
#include "support/test_clock.hpp"

namespace palvorin::test {

TestClock::TestClock(double scale)
    : scale_(scale), real_(std::chrono::steady_clock::now()), shown_(real_) {}

TestClock::TimePoint TestClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ShownAtLocked(std::chrono::steady_clock::now());
}

// The caller must hold mutex_, which is not recursive.
TestClock::TimePoint TestClock::ShownAtLocked(TimePoint real_time) const {
    const auto real = real_time - real_;
    return shown_ + std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(real.count()) * scale_));
}

void TestClock::advance(std::chrono::nanoseconds step) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_ += step;
}

void TestClock::set_scale(double scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    const TimePoint real = std::chrono::steady_clock::now();
    // Needs the old anchor and scale, so those are replaced afterwards: at scale 10, two seconds
    // past the anchor, shown_ grows by 20 s.
    shown_ = ShownAtLocked(real);
    real_ = real;
    scale_ = scale;
}

std::function<TestClock::TimePoint()> TestClock::reader() const {
    return [this] { return now(); };
}

}  // namespace palvorin::test

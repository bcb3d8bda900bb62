#include "support/test_clock.hpp"

namespace palvorin::test {

TestClock::TestClock(double scale) : scale_(scale), origin_(std::chrono::steady_clock::now()) {}

TestClock::TimePoint TestClock::now() const {
    const auto real = std::chrono::steady_clock::now() - origin_;
    const auto scaled = std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(real.count()) * scale_));
    return origin_ + scaled + std::chrono::nanoseconds(offset_ns_.load());
}

void TestClock::advance(std::chrono::nanoseconds step) { offset_ns_ += step.count(); }

std::function<TestClock::TimePoint()> TestClock::reader() const {
    return [this] { return now(); };
}

}  // namespace palvorin::test

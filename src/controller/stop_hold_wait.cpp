#include "controller/stop_hold_wait.hpp"

#include <algorithm>
#include <cmath>

#include "base/number_scan.hpp"

namespace {

constexpr int kReportInchesSetting = 13;
constexpr int kFirstAccelerationSetting = 120;
constexpr double kMmPerInch = 25.4;
constexpr double kSecondsPerMinute = 60.0;

}  // namespace

void StopHoldWait::LearnSetting(const GrblMachineSetting& setting) {
    double value = 0.0;
    if (!ParseWholeDouble(setting.value, value)) return;
    if (setting.number == kReportInchesSetting) {
        report_inches_ = value != 0.0;
    } else if (setting.number >= kFirstAccelerationSetting && setting.number < kFirstAccelerationSetting + 3) {
        acceleration_[setting.number - kFirstAccelerationSetting] = value;
    }
}

void StopHoldWait::ForgetSettings() {
    for (std::optional<double>& acceleration : acceleration_) acceleration.reset();
    report_inches_.reset();
}

void StopHoldWait::Begin(TimePoint now, const GrblState& state, std::chrono::milliseconds stall_limit,
                         std::chrono::milliseconds cap) {
    began_ = progress_at_ = now;
    stall_limit_ = stall_limit;
    cap_ = cap;
    std::copy(std::begin(state.mpos), std::end(state.mpos), position_);
    feed_ = state.feed;
    peak_feed_ = std::max(state.feed, 0);
}

void StopHoldWait::Observe(TimePoint now, const GrblState& state) {
    const bool moved = !std::equal(std::begin(state.mpos), std::end(state.mpos), position_);
    if (moved || state.feed != feed_) progress_at_ = now;
    std::copy(std::begin(state.mpos), std::end(state.mpos), position_);
    feed_ = state.feed;
    peak_feed_ = std::max(peak_feed_, state.feed);
}

bool StopHoldWait::GivesUp(TimePoint now) const { return now - began_ >= GiveUpAfter(); }

std::chrono::milliseconds StopHoldWait::GiveUpAfter() const {
    const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(progress_at_ - began_) + stall_limit_;
    return std::min(stalled, Bound());
}

std::chrono::milliseconds StopHoldWait::Bound() const {
    double slowest = 0.0;
    for (const std::optional<double>& acceleration : acceleration_) {
        if (!acceleration || !(*acceleration > 0.0)) return cap_;
        slowest = slowest == 0.0 ? *acceleration : std::min(slowest, *acceleration);
    }
    const double mm_per_unit = report_inches_.value_or(true) ? kMmPerInch : 1.0;
    const double speed = static_cast<double>(peak_feed_) * mm_per_unit / kSecondsPerMinute;  // mm/s
    const double stopping_ms = speed / slowest * 1000.0;
    const double bound_ms = kBoundFactor * stopping_ms + static_cast<double>(kBoundMargin.count());
    if (!(bound_ms < static_cast<double>(cap_.count()))) return cap_;
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(bound_ms)));
}

/*
 * Judges from the status reports read after a feed hold whether waiting for standstill still makes
 * sense. Begin clears the record of the previous hold, Observe updates it from later reports, and
 * GivesUp joins two separate tests: no progress, or too much time. Bound derives the time limit
 * from learnt settings, peak feed and the latest hold, so the limit can move during a wait. The
 * settings survive Begin.
 */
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
    const bool readable = ParseWholeDouble(setting.value, value);
    if (setting.number == kReportInchesSetting) {
        report_inches_ = readable ? std::optional<bool>(value != 0.0) : std::nullopt;
    } else if (setting.number >= kFirstAccelerationSetting && setting.number < kFirstAccelerationSetting + 3) {
        acceleration_[setting.number - kFirstAccelerationSetting] =
            readable ? std::optional<double>(value) : std::nullopt;
    }
}

void StopHoldWait::ForgetSettings() {
    for (std::optional<double>& acceleration : acceleration_) acceleration.reset();
    report_inches_.reset();
}

void StopHoldWait::Begin(TimePoint now, BoardActivity activity, int feed, std::chrono::milliseconds stall_limit,
                         std::chrono::milliseconds cap) {
    // stalled_since_ may keep an old time here: Stalled reads it only once the count is high
    // enough, and Observe stamps it at the first stalled report.
    began_ = held_at_ = now;
    stalled_reports_ = 0;
    stall_limit_ = stall_limit;
    cap_ = cap;
    peak_feed_ = std::max(feed, 0);
    not_taken_ = false;
    magazine_runs_ = InToolChange(activity);
}

void StopHoldWait::Observe(TimePoint now, BoardActivity activity, int feed, bool answers_hold) {
    magazine_runs_ = InToolChange(activity);
    not_taken_ = RunsOn(activity);
    peak_feed_ = std::max(peak_feed_, feed);
    // A report requested before the hold still updates feed and activity above, but must neither
    // add to the stall count nor clear it.
    if (!answers_hold) return;
    if (ShowsProgress(activity)) {
        stalled_reports_ = 0;
        return;
    }
    if (stalled_reports_ == 0) stalled_since_ = now;
    ++stalled_reports_;
}

bool StopHoldWait::HoldNotTaken() const { return not_taken_; }

void StopHoldWait::HoldSentAgain(TimePoint now) { held_at_ = now; }

bool StopHoldWait::GivesUp(TimePoint now, std::chrono::milliseconds round_trip) const {
    return Stalled(now, round_trip) || BoundReached(now, round_trip);
}

bool StopHoldWait::Stalled(TimePoint now, std::chrono::milliseconds round_trip) const {
    return stalled_reports_ >= kStalledReports && now - stalled_since_ >= stall_limit_ + round_trip;
}

bool StopHoldWait::BoundReached(TimePoint now, std::chrono::milliseconds round_trip) const {
    return now - began_ >= Bound(round_trip);
}

std::chrono::milliseconds StopHoldWait::Waited(TimePoint now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - began_);
}

std::chrono::milliseconds StopHoldWait::Bound(std::chrono::milliseconds round_trip) const {
    // What the machine needs, within the cap; the link's way for the report
    // that shows it standing comes on top, however slow the link.
    const std::chrono::milliseconds link = kRoundTripsToSeeItStand * round_trip;
    if (magazine_runs_) return cap_ + link;
    double slowest = 0.0;
    for (const std::optional<double>& acceleration : acceleration_) {
        // One unknown axis is enough to fall back to the cap. The negated test also turns down
        // NaN, and keeps the divisor below above zero.
        if (!acceleration || !(*acceleration > 0.0)) return cap_ + link;
        slowest = slowest == 0.0 ? *acceleration : std::min(slowest, *acceleration);
    }
    const double mm_per_unit = report_inches_.value_or(true) ? kMmPerInch : 1.0;
    const double speed = static_cast<double>(peak_feed_) * mm_per_unit / kSecondsPerMinute;  // mm/s
    // With report_inches_ false, a peak feed of 6000 is 100 mm/s; at a slowest acceleration of 50
    // that takes 2000 ms, so an unrepeated hold gets 2 * 2000 + 1000 = 5000 ms plus the link's
    // share.
    const double stopping_ms = speed / slowest * 1000.0;
    const double held_ms = std::chrono::duration<double, std::milli>(held_at_ - began_).count();
    const double machine_ms = held_ms + kBoundFactor * stopping_ms + static_cast<double>(kBoundMargin.count());
    // Compared as double before the cast, so a huge or infinite result ends at the cap instead of
    // overflowing the integer.
    if (!(machine_ms < static_cast<double>(cap_.count()))) return cap_ + link;
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(machine_ms))) + link;
}

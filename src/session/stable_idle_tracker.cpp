/*
 * Judges from status lines and caller-supplied times whether the machine has come to rest.
 * observe() parses a line, drops the run when the line does not count as idle, and otherwise
 * extends the run or starts a new one at the reported position. The reference position, both times
 * and the count describe one run, so reset() clears them together.
 */
#include "session/stable_idle_tracker.hpp"

#include <cmath>
#include <stdexcept>

#include "session/status_report_parser.hpp"

namespace palvorin::driver {
namespace {

// Decimal positions compared in binary: 0.01 read back from text can lie a
// hair above the tolerance, and a drift of exactly the tolerance must count
// as still (the controller core's barrier compares the same way).
constexpr double kToleranceSlack = 1e-9;

bool counts_as_idle(const std::optional<StatusReport>& report, const StableIdlePolicy& policy) {
    if (!report || report->state != "Idle" || !report->position) return false;
    if (policy.require_tool_change_field && !report->tool_change) return false;
    // A report without the field counts as no tool change, unless the policy requires the field.
    return !report->tool_change.value_or(false);
}

}  // namespace

StableIdleTracker::StableIdleTracker(StableIdlePolicy policy) : policy_(policy) {
    if (policy_.required_reports == 0 || policy_.minimum_duration.count() < 0 || !std::isfinite(policy_.tolerance) ||
        policy_.tolerance < 0.0) {
        throw std::invalid_argument(kInvalidPolicyMessage);
    }
}

bool StableIdleTracker::matches_reference(const PositionReport& position) const {
    if (!reference_ || reference_->basis != position.basis || reference_->axes.size() != position.axes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < position.axes.size(); ++i) {
        // The negated test makes a NaN difference fail. With reference 10.00 and tolerance 0.01,
        // 10.01 still matches and 10.02 does not.
        if (!(std::fabs(position.axes[i] - reference_->axes[i]) <= policy_.tolerance + kToleranceSlack)) return false;
    }
    return true;
}

bool StableIdleTracker::observe(std::string_view status_line, TimePoint now) {
    std::optional<StatusReport> report = parse_status_report(status_line);
    if (!counts_as_idle(report, policy_)) {
        reset();
        return false;
    }
    PositionReport& position = *report->position;
    const bool same_position = matches_reference(position);
    if (run_length_ > 0) {
        if (now < last_report_) {
            reset();
            return false;
        }
        // A different position at the same time falls through and starts a new run.
        if (now == last_report_ && same_position) return stable_;
    }
    if (same_position) {
        // The count stops at the required number, while the duration goes on growing from
        // run_start_.
        if (run_length_ < policy_.required_reports) ++run_length_;
    } else {
        run_length_ = 1;
        run_start_ = now;
        reference_ = std::move(position);
    }
    last_report_ = now;
    // With the default policy, reports at 0, 300 and 600 ms are stable at the third; at 0, 100 and
    // 200 ms the count suffices but the duration does not.
    stable_ = run_length_ >= policy_.required_reports && now - run_start_ >= policy_.minimum_duration;
    return stable_;
}

void StableIdleTracker::reset() {
    reference_.reset();
    run_start_ = TimePoint{};
    last_report_ = TimePoint{};
    run_length_ = 0;
    stable_ = false;
}

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "session/stable_idle_policy.hpp"
#include "session/status_report.hpp"

namespace palvorin::driver {

// Decides from raw status report lines whether the machine stands still:
// Idle (exactly, no sub-state) with a position and no tool change in force,
// `required_reports` times in a row, each within the tolerance of the run's
// first position (drift is measured against the first report, never the
// previous one), the last at least `minimum_duration` after the first. Any
// other line, or a time earlier than the last report's, ends the run.
//
// Takes its time from the caller; no lock: one thread uses it.
class StableIdleTracker {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr const char* kInvalidPolicyMessage = "Invalid stable Idle policy";

    // Throws std::invalid_argument kInvalidPolicyMessage for a policy that
    // breaks its rules.
    explicit StableIdleTracker(StableIdlePolicy policy);

    // Stable or not after this line. The same report seen twice at the same
    // time counts once.
    bool observe(std::string_view status_line, TimePoint now);
    // Forgets the run.
    void reset();

    // The result of the last observation.
    bool stable() const { return stable_; }
    const StableIdlePolicy& policy() const { return policy_; }
    std::uint64_t run_length() const { return run_length_; }

private:
    bool matches_reference(const PositionReport& position) const;

    StableIdlePolicy policy_;
    std::optional<PositionReport> reference_;
    TimePoint run_start_{};
    TimePoint last_report_{};
    std::uint64_t run_length_ = 0;
    bool stable_ = false;
};

}  // namespace palvorin::driver

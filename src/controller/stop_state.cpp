/*
 * Records how far a stop has got, while its caller decides each move. HoldSent and ResetSent set
 * the phase and the report to wait for, and the ending methods close it. HoldSent starts the hold
 * wait afresh, whereas HoldRepeated keeps its start, so repeating a hold does not extend the cap.
 */
#include "controller/stop_state.hpp"

#include <algorithm>

void StopState::Begin() {
    StopStatus next;
    next.number = status_.number + 1;
    status_ = next;
    resets_ = 0;
    restart_holds_ = 0;
    reset_report_ = ReportAfter{};
}

void StopState::HoldSent(TimePoint now, ReportAfter after, std::size_t lost_in_a_row, BoardActivity activity,
                         int feed, std::chrono::milliseconds cap) {
    status_.phase = StopPhase::Holding;
    // HoldRepeated later moves only hold_report_, so AnswersHold keeps accepting reports requested
    // since this hold.
    hold_report_ = first_hold_report_ = after;
    lost_before_ = lost_in_a_row;
    hold_wait_.Begin(now, activity, feed, stall_limit_, cap);
}

void StopState::HoldRepeated(TimePoint now, ReportAfter after) {
    hold_report_ = after;
    hold_wait_.HoldSentAgain(now);
}

bool StopState::RestartHeldAgain() {
    // The fourth restart returns false and leaves the status flags untouched.
    if (restart_holds_ >= kMaxRestartHolds) return false;
    ++restart_holds_;
    status_.board_restarted = true;
    // What the last hold or reset found says nothing of the restarted board.
    status_.hold_completed = status_.hold_timed_out = status_.found_alarm = false;
    status_.homing_stopped = status_.tool_change_cut_off = false;
    return true;
}

void StopState::ResetSent(TimePoint now, ReportAfter after) {
    status_.phase = StopPhase::Resetting;
    reset_at_ = now;
    reset_report_ = after;
    ++resets_;
}

void StopState::Confirmed() {
    if (status_.running()) status_.phase = StopPhase::Ended;
}

void StopState::EndUnconfirmed() {
    status_.reset_unconfirmed = true;
    status_.phase = StopPhase::Ended;
}

void StopState::EndedByTheLink() {
    if (status_.running()) status_.phase = StopPhase::Ended;
}

bool StopState::SilentSinceTheHold(std::size_t lost_in_a_row, std::size_t silent_limit) {
    // A report was placed since: the losses counted anew.
    if (lost_in_a_row < lost_before_) lost_before_ = 0;
    // The baseline is lowered first because the subtraction is unsigned: with 5 lost at the hold
    // and 2 now, it gives 2 instead of wrapping.
    return lost_in_a_row - lost_before_ >= silent_limit;
}

std::chrono::milliseconds StopState::ResetWait::Length() const {
    // With one report behind, per_report counts twice.
    const auto reports = 1 + static_cast<long long>(reports_behind);
    return banner_time + round_trip + reports * per_report + lost_limit + round_trip;
}

StopState::TimePoint StopState::ConfirmBound(const ResetWait& wait) const { return reset_at_ + wait.Length(); }

std::chrono::milliseconds StopState::TimeLeft(TimePoint now, std::chrono::milliseconds report_wait,
                                              const ResetWait& wait) const {
    using std::chrono::milliseconds;
    switch (status_.phase) {
    case StopPhase::Holding:
        // An overdue hold counts as zero, so it takes nothing from the reset phase still to come.
        return std::max(milliseconds{0}, hold_wait_.Bound(report_wait) - hold_wait_.Waited(now)) + wait.Length();
    case StopPhase::Resetting:
        // Rounded up so that a remaining fraction of a millisecond does not read as zero.
        return std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(ConfirmBound(wait) - now));
    case StopPhase::None:
    case StopPhase::Ended:
        break;
    }
    return milliseconds{0};
}

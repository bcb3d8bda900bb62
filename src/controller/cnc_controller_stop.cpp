// The stop of the machine: the feed hold, the soft reset once the machine
// stands (or once the hold makes no progress or has lasted its bound), then
// the firmware's banner. Homing ignores a hold: it is reset at once.
// StopJob begins it; the I/O thread carries it on after every status report
// and on every pass (see stop_status.hpp). What the board does at each step
// is the one answer of the board watch (board_watch.hpp): the stop keeps no
// rules of its own about states.

#include <algorithm>
#include <cstdio>

#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/grbl_realtime_byte.hpp"
#include "controller/grbl_settings.hpp"
#include "controller/i18n.hpp"

namespace {

using grbl_realtime::kFeedHold;
using grbl_realtime::kJogCancel;
using grbl_realtime::kSoftReset;

// "2 s", "3.5 s": the hold's wait as the note names it.
std::string SecondsText(std::chrono::milliseconds limit) {
    char text[32];
    const long long ms = limit.count();
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lld s", ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms) / 1000.0);
    }
    return text;
}

}  // namespace

void CncController::StopJob() {
    std::lock_guard<std::mutex> lock(mutex);
    // The stop that runs goes on; a second one would add nothing.
    if (stop.running()) return;
    if (!CanStopJobLocked()) {
        NoteLocked("log.stop_no_job");
        return;
    }
    BeginStopLocked();
}

void CncController::StopMachine() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop.running() || !PortConnectedLocked()) return;
    BeginStopLocked();
}

void CncController::BeginStopLocked() {
    StopStatus next;
    next.number = stop.number + 1;
    stop = next;
    HoldForStopLocked();
}

void CncController::HoldAfterRestartLocked() {
    if (!stop.running()) {
        BeginStopLocked();
        return;
    }
    // The stop goes on, from its hold: the restarted board lost the hold,
    // or the reset, of the stop before.
    stop.hold_completed = stop.hold_timed_out = stop.found_alarm = false;
    stop.homing_stopped = stop.tool_change_cut_off = false;
    HoldForStopLocked();
}

void CncController::HoldForStopLocked() {
    stop.phase = StopPhase::Holding;
    const BoardActivity activity = ActivityLocked();
    if (activity == BoardActivity::Homing) {
        StopHomingLocked();
        return;
    }
    if (IgnoresFeedHold(activity) && status_requests.Has(written_report)) {
        // Alarm, Sleep or Check as a report asked for after everything we
        // wrote shows it: nothing moves, and GRBL ignores a feed hold. On an
        // older report (a "$X" or a move may have gone out since), the hold
        // goes first: it is harmless where GRBL ignores it.
        ResetForStopLocked(StopReset::Standing);
        return;
    }
    if (!SendRealtimeCmdLocked(kFeedHold)) {
        // The link is gone; its failure handling has dropped everything.
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    // The answer to a request written after the hold shows the machine after it.
    stop_report = stop_first_report = status_requests.ReportAskedFromNow();
    stop_lost_before = status_requests.LostInARow();
    stop_wait.Begin(Now(), activity, grbl_state.feed, stop_stall_limit, kStopHoldCap);
    // The hold drops the lines in flight from the stream, but the board
    // still holds them and answers them in order (after those of an earlier
    // hold, or of a restart, still unanswered).
    std::deque<SentCommand> unanswered = std::move(stop_unanswered);
    unanswered.insert(unanswered.end(), in_flight.begin(), in_flight.end());
    ResetLocked(ResetCause::StopHold);
    stop_unanswered = std::move(unanswered);
}

StopStatus CncController::GetStopStatus() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
}

bool CncController::IsHoming() const {
    std::lock_guard<std::mutex> lock(mutex);
    return HomingLocked();
}

BoardActivity CncController::GetBoardActivity() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ActivityLocked();
}

void CncController::SetStopStallLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mutex);
    stop_stall_limit = limit;
}

std::chrono::milliseconds CncController::GetLongestStop() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kStopHoldCap + kStopResetLimit + LinkAllowanceLocked();
}

bool CncController::StopRunningLocked() const { return stop.running(); }

void CncController::ConfirmMotionLocked() {
    if (motion_unconfirmed && status_requests.Has(motion_report) && MachineStandsLocked()) {
        motion_unconfirmed = false;
    }
}

BoardActivity CncController::ActivityLocked() const {
    std::optional<UnansweredLine> oldest;
    if (const SentCommand* line = OldestUnansweredLocked()) {
        oldest = UnansweredLine{line->homing};
    }
    return board_watch.Activity(oldest);
}

SentCommand* CncController::OldestUnansweredLocked() {
    if (!in_flight.empty()) return &in_flight.front();
    return stop_unanswered.empty() ? nullptr : &stop_unanswered.front();
}

const SentCommand* CncController::OldestUnansweredLocked() const {
    if (!in_flight.empty()) return &in_flight.front();
    return stop_unanswered.empty() ? nullptr : &stop_unanswered.front();
}

void CncController::StopLineAnsweredLocked() {
    // A Home the last report showed tells of a cycle that has ended.
    if (stop_unanswered.front().homing) {
        board_watch.HomingAnswered();
        status_requests.SilenceEnded(Now());
    }
    stop_unanswered.pop_front();
}

bool CncController::HomingLineUnansweredLocked() const {
    const SentCommand* oldest = OldestUnansweredLocked();
    return oldest != nullptr && oldest->homing;
}

bool CncController::ResettingLineUnansweredLocked() const {
    const SentCommand* oldest = OldestUnansweredLocked();
    return oldest != nullptr && oldest->resets_board;
}

bool CncController::MachineStandsLocked() const { return Stands(ActivityLocked()); }

bool CncController::HomingLocked() const { return ActivityLocked() == BoardActivity::Homing; }

void CncController::StopHomingLocked() {
    stop.hold_completed = false;
    stop.hold_timed_out = false;
    stop.found_alarm = false;
    stop.tool_change_cut_off = false;
    if (!SendRealtimeCmdLocked(kSoftReset)) {
        // No reset went out: the link's failure handling ended everything.
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    stop.homing_stopped = true;
    NoteLocked("log.stop_homing");
    ResetLocked(ResetCause::StopJob);
}

void CncController::StepStopLocked() {
    if (stop.phase == StopPhase::Holding) {
        const BoardActivity activity = ActivityLocked();
        const std::chrono::milliseconds round_trip = LinkAllowanceLocked();
        if (activity == BoardActivity::Homing) {
            // The board homes (some boards report it while they do): a hold
            // is no use there.
            StopHomingLocked();
        } else if (status_requests.Has(stop_report) && Stands(activity)) {
            ResetForStopLocked(StopReset::Standing);
        } else if (stop_wait.GivesUp(Now(), round_trip) || SilentSinceTheHoldLocked()) {
            // The magazine stands inside a change that has lasted the cap:
            // the change is cut off, but the machine stands.
            const bool cut_off = activity == BoardActivity::ToolChangePaused && status_requests.Has(stop_report) &&
                                 stop_wait.BoundReached(Now(), round_trip);
            ResetForStopLocked(cut_off ? StopReset::ToolChangeCutOff : StopReset::HoldTimedOut);
        }
    } else if (stop.phase == StopPhase::Resetting && Now() >= stop_deadline) {
        // No banner came: the stop is over all the same.
        stop.phase = StopPhase::Ended;
    }
}

bool CncController::SilentSinceTheHoldLocked() {
    const std::size_t lost = status_requests.LostInARow();
    // A report was placed since: the losses counted anew.
    if (lost < stop_lost_before) stop_lost_before = 0;
    return lost - stop_lost_before >= kStopSilentLosses;
}

void CncController::RepeatHoldLocked() {
    if (!status_requests.Has(stop_report) || !stop_wait.HoldNotTaken()) return;
    // GRBL takes a jog cancel as a hold that also drops the rest of the jog.
    const bool jogging = ActivityLocked() == BoardActivity::Jogging;
    if (!SendRealtimeCmdLocked(kFeedHold) || (jogging && !SendRealtimeCmdLocked(kJogCancel))) {
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    stop_report = status_requests.ReportAskedFromNow();
    stop_wait.HoldSentAgain(Now());
}

void CncController::ResetForStopLocked(StopReset how) {
    // An alarm stands, but the position it left is no longer vouched for.
    const bool alarm = ActivityLocked() == BoardActivity::Alarm;
    // The bound the hold has lasted, or how long it waited for a stalled or
    // silent board.
    const std::chrono::milliseconds round_trip = LinkAllowanceLocked();
    const std::string waited = SecondsText(stop_wait.BoundReached(Now(), round_trip) ? stop_wait.Bound(round_trip)
                                                                                     : stop_wait.Waited(Now()));
    if (!SendRealtimeCmdLocked(kSoftReset)) {
        // No reset went out: the link's failure handling ended everything,
        // and the stop says nothing of a reset.
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    stop.found_alarm = alarm;
    stop.hold_completed = how == StopReset::Standing && !alarm;
    stop.hold_timed_out = how == StopReset::HoldTimedOut;
    stop.tool_change_cut_off = how == StopReset::ToolChangeCutOff;
    if (how == StopReset::HoldTimedOut) NoteLocked("log.stop_hold_timed_out", waited);
    if (how == StopReset::ToolChangeCutOff) NoteLocked("log.stop_tool_change_cut_off", waited);
    // Now waits for the banner (the table's row says so).
    ResetLocked(ResetCause::StopJob);
}

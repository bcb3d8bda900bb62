// The stop of the machine: the feed hold, the soft reset once the machine
// stands (or once the hold makes no progress or has lasted its bound), then
// a status report that shows the board just reset. Homing ignores a hold: it
// is reset at once. StopJob begins it; the I/O thread carries it on after
// every status report and on every pass (see stop_status.hpp and
// stop_state.hpp). What the board does at each step is the one answer of the
// board watch (board_watch.hpp): the stop keeps no rules of its own about
// states.

#include <algorithm>
#include <cstdio>
#include <utility>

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
    if (stop.Running()) return;
    if (!CanStopJobLocked()) {
        NoteLocked("log.stop_no_job");
        return;
    }
    BeginStopLocked();
}

void CncController::StopMachine() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop.Running() || !PortConnectedLocked()) return;
    BeginStopLocked();
}

void CncController::BeginStopLocked() {
    stop.Begin();
    HoldForStopLocked();
}

void CncController::HoldAfterRestartLocked() {
    // A reset of ours still on its way is superseded: the restarted board is
    // held, and reset once it stands.
    own_reset.reset();
    if (!stop.Running()) stop.Begin();
    if (!stop.RestartHeldAgain()) {
        // A board that keeps restarting: nothing more a stop can do.
        stop.EndUnconfirmed();
        NoteLocked("log.stop_reset_unconfirmed");
        return;
    }
    // The stop goes on from its hold: the restarted board lost the hold, or
    // the reset, of the stop before.
    HoldForStopLocked();
}

void CncController::HoldForStopLocked() {
    stop.MutableStatus().phase = StopPhase::Holding;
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
        stop.EndedByTheLink();
        return;
    }
    // The answer to a request written after the hold shows the machine after
    // it, and is wanted a round trip from now.
    status_requests.Hurry();
    stop.HoldSent(Now(), status_requests.ReportAskedFromNow(), status_requests.LostInARow(), activity,
                  grbl_state.feed, kStopHoldCap);
    // The hold drops the lines in flight from the stream, but the board
    // still holds them and answers them in order (after those of an earlier
    // hold, or of a restart, still unanswered).
    std::deque<SentCommand> unanswered = std::move(stop.Unanswered());
    unanswered.insert(unanswered.end(), in_flight.begin(), in_flight.end());
    ResetLocked(ResetCause::StopHold);
    stop.Unanswered() = std::move(unanswered);
}

StopStatus CncController::GetStopStatus() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stop.Status();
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
    stop.SetStallLimit(limit);
}

std::chrono::milliseconds CncController::GetLongestStop() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kStopHoldCap + StopHoldWait::kRoundTripsToSeeItStand * ReportWaitLocked() + ResetWaitLocked().Length();
}

std::chrono::milliseconds CncController::GetStopTimeLeft() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stop.TimeLeft(Now(), ReportWaitLocked(), ResetWaitLocked());
}

bool CncController::StopRunningLocked() const { return stop.Running(); }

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
    return const_cast<SentCommand*>(std::as_const(*this).OldestUnansweredLocked());
}

const SentCommand* CncController::OldestUnansweredLocked() const {
    // The lines a stop's hold cleared were written before any in flight.
    if (!stop.Unanswered().empty()) return &stop.Unanswered().front();
    return in_flight.empty() ? nullptr : &in_flight.front();
}

void CncController::StopLineAnsweredLocked() {
    const SentCommand& line = stop.Unanswered().front();
    LineAnswerPlacedLocked(line);
    // A Home the last report showed tells of a cycle that has ended.
    if (line.homing) {
        board_watch.HomingAnswered();
        status_requests.SilenceEnded(Now());
    }
    stop.Unanswered().pop_front();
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
    StopStatus& status = stop.MutableStatus();
    status.hold_completed = false;
    status.hold_timed_out = false;
    status.found_alarm = false;
    status.tool_change_cut_off = false;
    if (!SendRealtimeCmdLocked(kSoftReset)) {
        // No reset went out: the link's failure handling ended everything.
        stop.EndedByTheLink();
        return;
    }
    status.homing_stopped = true;
    NoteLocked("log.stop_homing");
    ResetKeepingUnansweredLocked();
}

void CncController::ResetKeepingUnansweredLocked() {
    // The board answers what it read before the reset reaches it, ahead of
    // its banner: those answers are placed until then (the banner's reset
    // forgets the lines; a reset that did not arrive leaves them to the
    // board).
    std::deque<SentCommand> unanswered = std::move(stop.Unanswered());
    unanswered.insert(unanswered.end(), in_flight.begin(), in_flight.end());
    ResetLocked(ResetCause::StopJob);
    stop.Unanswered() = std::move(unanswered);
}

void CncController::StepStopLocked() {
    if (stop.Phase() == StopPhase::Holding) {
        const BoardActivity activity = ActivityLocked();
        const std::chrono::milliseconds report_wait = ReportWaitLocked();
        if (activity == BoardActivity::Homing) {
            // The board homes (some boards report it while they do): a hold
            // is no use there.
            StopHomingLocked();
        } else if (status_requests.Has(stop.HoldReport()) && Stands(activity)) {
            ResetForStopLocked(StopReset::Standing);
        } else if (stop.HoldWait().GivesUp(Now(), report_wait) ||
                   (stop.SilentSinceTheHold(status_requests.LostInARow(), kStopSilentLosses) &&
                    stop.HoldWait().Waited(Now()) >= stop.StallLimit() + kStopSilentLosses * status_requests.LostLimit())) {
            // The magazine stands inside a change that has lasted the cap:
            // the change is cut off, but the machine stands.
            const bool cut_off = activity == BoardActivity::ToolChangePaused &&
                                 status_requests.Has(stop.HoldReport()) &&
                                 stop.HoldWait().BoundReached(Now(), report_wait);
            ResetForStopLocked(cut_off ? StopReset::ToolChangeCutOff : StopReset::HoldTimedOut);
        }
    } else if (stop.Phase() == StopPhase::Resetting && Now() >= stop.ConfirmBound(ResetWaitLocked())) {
        const bool banner_seen = own_reset && own_reset->banner_seen;
        // A banner that comes later is still this reset's.
        if (own_reset && !banner_seen) unconfirmed_reset = own_reset;
        own_reset.reset();
        if (banner_seen) {
            // Its banner came: the board took the reset, and its report is
            // late or was lost on the link.
            stop.Confirmed();
            return;
        }
        // Neither the banner nor a report asked for after the reset: the
        // board has answered nothing since. The stop is over, and says so.
        stop.EndUnconfirmed();
        NoteLocked("log.stop_reset_unconfirmed");
    }
}

void CncController::StopResetNotTakenLocked() {
    // Still held, or moving again: the reset did not arrive (its byte lost
    // on the link). The board keeps the job's lines.
    own_reset.reset();
    if (!MachineStandsLocked()) {
        // A machine that moves again is held first: a reset in motion would
        // lose its position.
        HoldForStopLocked();
        return;
    }
    if (!stop.MayResetAgain()) {
        stop.EndUnconfirmed();
        NoteLocked("log.stop_reset_unconfirmed");
        return;
    }
    NoteLocked("log.stop_reset_again");
    // Standing in the hold: resetting it again is safe. The flags the first
    // reset set stay (what it found of the machine has not changed).
    ResetForStopLocked(StopReset::Again);
}

void CncController::RepeatHoldLocked() {
    if (!status_requests.Has(stop.HoldReport()) || !stop.HoldWait().HoldNotTaken()) return;
    // GRBL takes a jog cancel as a hold that also drops the rest of the jog.
    const bool jogging = ActivityLocked() == BoardActivity::Jogging;
    if (!SendRealtimeCmdLocked(kFeedHold) || (jogging && !SendRealtimeCmdLocked(kJogCancel))) {
        stop.EndedByTheLink();
        return;
    }
    stop.HoldRepeated(Now(), status_requests.ReportAskedFromNow());
}

void CncController::ResetForStopLocked(StopReset how) {
    // An alarm stands, but the position it left is no longer vouched for.
    const bool alarm = ActivityLocked() == BoardActivity::Alarm;
    // The bound the hold has lasted, or how long it waited for a stalled or
    // silent board.
    const std::chrono::milliseconds report_wait = ReportWaitLocked();
    const StopHoldWait& wait = stop.HoldWait();
    const std::string waited =
        SecondsText(wait.BoundReached(Now(), report_wait) ? wait.Bound(report_wait) : wait.Waited(Now()));
    if (!SendRealtimeCmdLocked(kSoftReset)) {
        // No reset went out: the link's failure handling ended everything,
        // and the stop says nothing of a reset.
        stop.EndedByTheLink();
        return;
    }
    if (how != StopReset::Again) {
        StopStatus& status = stop.MutableStatus();
        status.found_alarm = alarm;
        status.hold_completed = how == StopReset::Standing && !alarm;
        status.hold_timed_out = how == StopReset::HoldTimedOut;
        status.tool_change_cut_off = how == StopReset::ToolChangeCutOff;
        if (how == StopReset::HoldTimedOut) NoteLocked("log.stop_hold_timed_out", waited);
        if (how == StopReset::ToolChangeCutOff) NoteLocked("log.stop_tool_change_cut_off", waited);
    }
    // Now waits for the board to show it reset (the table's row says so).
    ResetKeepingUnansweredLocked();
}

// The stop of the machine: the feed hold, the soft reset once the machine
// stands (or once the hold makes no progress or has lasted its bound), then
// the firmware's banner. Homing ignores a hold: it is reset at once.
// StopJob begins it; the I/O thread carries it on after every status report
// and on every pass (see stop_status.hpp).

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
    next.phase = StopPhase::Holding;
    next.number = stop.number + 1;
    stop = next;
    if (BaseStateIs("Alarm") || BaseStateIs("Sleep") || BaseStateIs("Check")) {
        // Nothing moves, and GRBL ignores a feed hold in these states.
        ResetForStopLocked(true);
        return;
    }
    if (HomingLocked()) {
        StopHomingLocked();
        return;
    }
    if (!SendRealtimeCmdLocked(kFeedHold)) {
        // The link is gone; its failure handling has dropped everything.
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    // A report beyond those already asked for shows the machine after the hold.
    stop_reports_needed = NextAskedReportLocked();
    stop_wait.Begin(Now(), grbl_state, stop_stall_limit, kStopHoldCap);
    ResetLocked(ResetCause::StopHold);
}

StopStatus CncController::GetStopStatus() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
}

bool CncController::IsHoming() const {
    std::lock_guard<std::mutex> lock(mutex);
    return HomingLocked();
}

void CncController::SetStopStallLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mutex);
    stop_stall_limit = limit;
}

bool CncController::StopRunningLocked() const { return stop.running(); }

std::uint64_t CncController::NextAskedReportLocked() const {
    return exchanges.status_reports + 1 + (exchanges.status_queries > exchanges.status_reports ? 1 : 0);
}

void CncController::ConfirmMotionLocked() {
    if (motion_unconfirmed && exchanges.status_reports >= motion_reports_needed && MachineStandsLocked()) {
        motion_unconfirmed = false;
    }
}

bool CncController::MachineStandsLocked() const {
    const std::string& state = grbl_state.state;
    return state == "Hold:0" || state == "Door:0" || state == "Door:1" || IdleLocked() || BaseStateIs("Alarm") ||
           BaseStateIs("Sleep") || BaseStateIs("Check");
}

bool CncController::HomingLocked() const {
    if (BaseStateIs("Home")) return true;
    for (const SentCommand& command : in_flight) {
        // GRBL answers "$H" (and a single axis's "$HX") once homing has ended.
        if (command.text.find('$') != std::string::npos &&
            CncStreamingPolicy::AsGrblTakesIt(command.text).starts_with("$H")) {
            return true;
        }
    }
    return false;
}

void CncController::StopHomingLocked() {
    NoteLocked("log.stop_homing");
    stop.hold_completed = false;
    stop.hold_timed_out = false;
    stop.found_alarm = false;
    stop.homing_stopped = true;
    if (!SendRealtimeCmdLocked(kSoftReset)) {
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    ResetLocked(ResetCause::StopJob);
}

void CncController::StepStopLocked() {
    if (stop.phase == StopPhase::Holding) {
        if (BaseStateIs("Home")) {
            // The board homes (some boards report it while they do): a hold
            // is no use there.
            StopHomingLocked();
        } else if (exchanges.status_reports >= stop_reports_needed && MachineStandsLocked()) {
            ResetForStopLocked(true);
        } else if (stop_wait.GivesUp(Now())) {
            NoteLocked("log.stop_hold_timed_out", SecondsText(stop_wait.GiveUpAfter()));
            ResetForStopLocked(false);
        }
    } else if (stop.phase == StopPhase::Resetting && Now() >= stop_deadline) {
        // No banner came: the stop is over all the same.
        stop.phase = StopPhase::Ended;
    }
}

void CncController::RepeatHoldLocked() {
    if (exchanges.status_reports < stop_reports_needed || !stop_wait.HoldNotTaken()) return;
    // GRBL takes a jog cancel as a hold that also drops the rest of the jog.
    const bool jogging = BaseStateIs("Jog");
    if (!SendRealtimeCmdLocked(kFeedHold) || (jogging && !SendRealtimeCmdLocked(kJogCancel))) {
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    stop_reports_needed = NextAskedReportLocked();
    stop_wait.HoldSentAgain(Now());
}

void CncController::ResetForStopLocked(bool standing) {
    // An alarm stands, but the position it left is no longer vouched for.
    stop.found_alarm = BaseStateIs("Alarm");
    stop.hold_completed = standing && !stop.found_alarm;
    stop.hold_timed_out = !standing;
    if (!SendRealtimeCmdLocked(kSoftReset)) {
        if (stop.running()) stop.phase = StopPhase::Ended;
        return;
    }
    // Now waits for the banner (the table's row says so).
    ResetLocked(ResetCause::StopJob);
}

// The firmware's start-up banner: the answer to a reset of ours, or the
// board's own restart, which is stopped when work of ours may reach the
// restarted board (it runs whatever arrives, in its default modes); and the
// status report that shows whether the board took a reset of ours.

#include "controller/cnc_controller.hpp"
#include "controller/controller_reset_line.hpp"
#include "controller/grbl_status_parser.hpp"

void CncController::HandleControllerResetLocked(const std::string& line) {
    // It ends no status request: the requests on their way may have been
    // dropped by the reset, or may still be answered (a board that restarted
    // on its own just before our reset reached it answers those that reached
    // it in between). The count comes back in step on the next answer to a
    // line (cnc_controller_sync.cpp).
    status_requests.BannerReceived(Now());
    // Our empty line was answered ahead of the banner, or dropped by the reset.
    sync_line.reset();
    sync_line_unanswered = false;
    // Logged without the noise of a rebooting link, so that readers of the
    // log recognise the banner by its beginning.
    const std::string banner(WithoutLeadingNoise(line));
    if (own_reset && !own_reset->banner_seen) {
        // The banner of our own reset, whenever it comes. The reset is taken
        // once a report asked for after it shows the board just reset.
        ResetLocked(ResetCause::ResetAnswered);
        own_reset->banner_seen = true;
        AddLog(banner, false, -1);
        return;
    }

    // The board restarted on its own (a second banner where our reset
    // awaited one is a restart as well). It runs whatever reaches it from
    // now on, in its default modes: every line and hold of ours it had not
    // answered may have reached it after the restart.
    const bool may_run_ours = OurWorkMayReachTheBoardLocked();
    std::deque<SentCommand> unanswered = std::move(stop.Unanswered());
    unanswered.insert(unanswered.end(), in_flight.begin(), in_flight.end());
    const bool barrier_was_active = barrier.IsActive();
    const int kept_line = tool_change_line;
    const std::string kept_command = tool_change_command;

    ResetLocked(ResetCause::ControllerReset);

    if (barrier_was_active) {
        // The job cannot go on after a tool change it did not see finish.
        MoveJobLocked(JobEvent::Fault);
        barrier.Fail(kResetToolChangeMessage);
        tool_change_command = kept_command;
        tool_change_failure_handled = true;
        if (kept_line >= 0 && static_cast<std::size_t>(kept_line) < job_lines.size()) {
            job_lines.SetState(static_cast<std::size_t>(kept_line), JobLineState::Error);
            ++job_line_errors;
            job_lines.SetResponse(static_cast<std::size_t>(kept_line), barrier.failure);
        }
        NoteLocked("log.tool_change_failed", barrier.failure);
    }
    AddLog(banner, false, -1);
    if (!may_run_ours) return;
    // Stopped as any stop: a hold, a report asked for after it showing the
    // machine standing, then our reset. The restarted board answers those
    // of the lines that reached it after the restart.
    stop.Unanswered() = std::move(unanswered);
    NoteLocked("log.controller_restarted");
    HoldAfterRestartLocked();
}

bool CncController::OurWorkMayReachTheBoardLocked() const {
    // A job halted by an alarm or a fault writes nothing more; its lines in
    // flight count on their own.
    const bool job = job_phase != JobPhase::Idle && !IsStreamHalted(job_phase);
    return !in_flight.empty() || !stop.Unanswered().empty() || stop.Running() || job || paused_hold ||
           own_reset.has_value() || !status_requests.Has(hold_report);
}

bool CncController::OwnResetReportLocked(const std::string& line, std::uint64_t request) {
    // The state word as the board reports it; a report that cannot be read
    // shows nothing.
    GrblState reported = grbl_state;
    if (!GrblStatusParser::IsStatusReport(line) || !GrblStatusParser::Apply(line, reported) ||
        line.find('|') == std::string::npos) {
        return false;
    }
    const std::string_view word = GrblBaseState(reported);
    const bool just_reset = word == "Idle" || word == "Alarm";
    const bool stops = stop.Phase() == StopPhase::Resetting;
    if (just_reset || !stops) {
        // The reset is taken (a board just reset comes up Idle, or in Alarm).
        // A reset the caller asked for, or a line after which the board
        // resets itself, is its business: the report is read as it is.
        if (!own_reset->banner_seen) {
            // The banner was lost (noise on the link): what it would have done.
            ResetLocked(ResetCause::ResetAnswered);
        }
        own_reset.reset();
        if (stops && just_reset) stop.Confirmed();
        return true;
    }
    // The stop's reset, and the board still held, running or jogging: it
    // did not arrive. The report is read, then the stop goes on from there.
    ParseStatusReport(line, request);
    if (stop.Phase() == StopPhase::Resetting) StopResetNotTakenLocked();
    return false;
}

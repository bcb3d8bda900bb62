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
    // line.
    status_requests.BannerReceived(Now());
    // A board that reset as its port opened lost the line ends written on
    // connect, or answers them right after its banner: they are awaited no
    // longer than its first report since and a round trip.
    if (connect_acks_expected > 0) connect_settle_deadline = std::min(connect_settle_deadline, Now());
    // Logged without the noise of a rebooting link, so that readers of the
    // log recognise the banner by its beginning.
    const std::string banner(WithoutLeadingNoise(line));
    if (own_reset && !own_reset->banner_seen) {
        // The banner of our own reset, whenever it comes: the reset is
        // taken. A report asked for after it ends the stop (a second banner
        // ahead of it would tell of a restart of the board's own as well).
        ResetLocked(ResetCause::ResetAnswered);
        own_reset->banner_seen = true;
        AddLog(banner, false, -1);
        return;
    }
    if (unconfirmed_reset) {
        // The banner of the stop's reset that the stop gave up waiting for:
        // the board took the reset late, before anything written after it
        // reached it. The lines the stop's hold cleared went with it; the
        // board runs what was written since from its fresh start, as the
        // driver meant it to, and starts nothing of its own.
        unconfirmed_reset.reset();
        stop.Unanswered().clear();
        const bool written_since = !in_flight.empty() || !blocking_queue.empty() || !stream_queue.empty() ||
                                   job_phase != JobPhase::Idle;
        if (!written_since) ResetLocked(ResetCause::ResetAnswered);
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
    // A report that cannot be read shows nothing.
    GrblState reported = grbl_state;
    if (!GrblStatusParser::IsStatusReport(line) || !GrblStatusParser::Apply(line, reported) ||
        line.find('|') == std::string::npos) {
        return false;
    }
    const bool stops = stop.Phase() == StopPhase::Resetting;
    if (own_reset->banner_seen || !stops) {
        // Taken at its banner: the report shows the board after the reset.
        // A reset the caller asked for, or a line after which the board
        // resets itself, is its business: with its banner lost (noise on the
        // link), the report is read as it is, and what the banner would have
        // done is done.
        if (!own_reset->banner_seen) ResetLocked(ResetCause::ResetAnswered);
        own_reset.reset();
        if (stops) stop.Confirmed();
        return true;
    }
    // The stop's reset, and a report made after it reached the board, if it
    // did, with no banner ahead of it: the reset did not arrive (its byte
    // lost on the link), or its banner was lost. What the board shows says
    // nothing of that (a board that already stood Idle shows Idle either
    // way). The report is read, then acted on before any deadline is
    // judged: the reset goes out again while the machine stands.
    ParseStatusReport(line, request, false);
    if (stop.Phase() == StopPhase::Resetting) StopResetNotTakenLocked();
    StepStopLocked();
    StepResumeLocked();
    return false;
}

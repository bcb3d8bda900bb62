// The firmware's start-up banner: the answer to a reset of ours, or the
// board's own restart, which is stopped when work of ours may reach the
// restarted board (it runs whatever arrives, in its default modes).

#include "controller/cnc_controller.hpp"
#include "controller/controller_reset_line.hpp"

void CncController::HandleControllerResetLocked(const std::string& line) {
    status_requests.BannerReceived();
    // Logged without the noise of a rebooting link, so that readers of the
    // log recognise the banner by its beginning.
    const std::string banner(WithoutLeadingNoise(line));
    if (own_reset && !own_reset->banner_seen) {
        // The banner of our own reset, whenever it comes: GRBL dropped the
        // status requests written before the reset; those written after its
        // wait ran out are still answered.
        status_requests.EndRequestsUpTo(own_reset->last_request_before);
        ResetLocked(ResetCause::ResetAnswered);
        own_reset->banner_seen = true;
        AddLog(banner, false, -1);
        return;
    }

    // The board restarted on its own. It runs whatever reaches it from now
    // on, in its default modes: every line and hold of ours it had not
    // answered may have reached it after the restart.
    const bool may_run_ours = OurWorkMayReachTheBoardLocked();
    std::deque<SentCommand> unanswered = std::move(stop_unanswered);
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
    stop_unanswered = std::move(unanswered);
    NoteLocked("log.controller_restarted");
    HoldAfterRestartLocked();
}

bool CncController::OurWorkMayReachTheBoardLocked() const {
    // A job halted by an alarm or a fault writes nothing more; its lines in
    // flight count on their own.
    const bool job = job_phase != JobPhase::Idle && !IsStreamHalted(job_phase);
    return !in_flight.empty() || !stop_unanswered.empty() || stop.running() || job || paused_hold ||
           !status_requests.Has(hold_report);
}

void CncController::OwnResetConfirmedLocked() {
    // The banner was lost (noise on the link): what it would have done.
    if (!own_reset->banner_seen) ResetLocked(ResetCause::ResetAnswered);
    own_reset.reset();
    if (stop.phase == StopPhase::Resetting) stop.phase = StopPhase::Ended;
}

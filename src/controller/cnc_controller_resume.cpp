// Pause and resume: our own feed hold and cycle start, which the board is
// judged after only on a status report asked for after them.

#include "controller/cnc_controller.hpp"
#include "controller/grbl_realtime_byte.hpp"

void CncController::HoldOrCycleStartWrittenLocked(std::uint8_t byte) {
    const ReportAfter next = status_requests.ReportAskedFromNow();
    // What the board does from now on, a report asked for after it tells.
    rest_report = rest_report.Later(next);
    const BoardActivity activity = ActivityLocked();
    if (byte == grbl_realtime::kFeedHold) {
        hold_report = next;
        // A new hold ends a resume that has not written its cycle start.
        resume.step = ResumeProgress::Step::None;
        // GRBL holds a machine that runs its program or stands Idle; a jog
        // it cancels, and a tool change, homing, an alarm or check mode
        // ignore the hold.
        if (activity == BoardActivity::Idle || activity == BoardActivity::Moving) {
            driver_word = DriverWord{"Hold", next};
            grbl_state.state = "Hold";
        }
    } else if (activity == BoardActivity::Held) {
        driver_word = DriverWord{"Run", next};
        grbl_state.state = "Run";
    }
}

void CncController::PauseJob() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanPauseJobLocked()) {
        NoteLocked("log.pause_not_running");
        return;
    }
    if (barrier.IsAwaitingCompletion()) {
        FailToolChangeLocked(kFeedHoldToolChangeMessage);
        return;
    }
    if (!SendRealtimeCmdLocked('!')) return;
    MoveJobLocked(JobEvent::Pause);
    grbl_state.state = "Hold";
    paused_hold = true;
}

// The job runs again at once; the board is judged on a report asked for
// after our last hold and everything written since (StepResumeLocked): a
// hold complete takes the one cycle start of this resume, one still slowing
// down is waited for (GRBL drops a cycle start until then), and a board
// standing Idle or in check mode, which did not hold, just gets the next
// lines. No job line goes out before that.
void CncController::ResumeJob() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanResumeJobLocked()) {
        NoteLocked("log.resume_not_hold");
        return;
    }
    MoveJobLocked(JobEvent::Resume);
    // The resume is judged on a report: wanted a round trip from now.
    status_requests.Hurry();
    if (resume.step == ResumeProgress::Step::None) {
        resume.step = ResumeProgress::Step::Judging;
        resume.judge_report = written_report.Later(hold_report);
    }
    StepResumeLocked();
}

void CncController::StepResumeLocked() {
    if (resume.step == ResumeProgress::Step::None || StopRunningLocked()) return;
    if (!status_requests.Has(resume.judge_report)) return;
    // As the last report shows the board (not the word we set ahead of it).
    const std::optional<GrblState>& report = board_watch.LastReport();
    if (!report) return;
    if (report->state == "Hold:1") {
        // The hold still slows the machine down: GRBL takes a cycle start
        // only once it stands.
        resume.step = ResumeProgress::Step::AwaitingHoldComplete;
        return;
    }
    resume.step = ResumeProgress::Step::None;
    paused_hold = false;
    // Idle, in check mode, running: nothing holds the job.
    if (report->state != "Hold:0" && report->state != "Door:0") return;
    // Once: a report that still shows the board held after it tells
    // nothing of whose hold that is (a program pause right behind the lines
    // it resumed looks the same), and the next hold is the operator's.
    SendRealtimeCmdLocked(grbl_realtime::kCycleStart);
}

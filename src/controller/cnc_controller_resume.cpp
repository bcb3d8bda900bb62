// Pause and resume: our own feed hold and cycle start, which the board is
// judged after only on a status report asked for after them.

#include <algorithm>
#include <iterator>

#include "controller/cnc_controller.hpp"
#include "controller/grbl_realtime_byte.hpp"

void CncController::HoldOrCycleStartWrittenLocked(std::uint8_t byte) {
    const ReportAfter next = status_requests.ReportAskedFromNow();
    // What the board does from now on, a report asked for after it tells.
    rest_report = rest_report.Later(next);
    const BoardActivity activity = ActivityLocked();
    if (byte == grbl_realtime::kFeedHold) {
        hold_report = next;
        // A new hold ends a resume: none of its cycle starts goes out again.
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
}

// The job runs again at once; the board is judged on a report asked for
// after our last hold (StepResumeLocked): a hold complete takes the cycle
// start, one still slowing down is waited for (GRBL drops a cycle start
// until then), and a board standing Idle or in check mode, which did not
// hold, just gets the next lines. No job line goes out before that.
void CncController::ResumeJob() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanResumeJobLocked()) {
        NoteLocked("log.resume_not_hold");
        return;
    }
    MoveJobLocked(JobEvent::Resume);
    if (resume.step == ResumeProgress::Step::None) {
        resume.step = ResumeProgress::Step::Judging;
        resume.cycle_starts = 0;
    }
    StepResumeLocked();
}

void CncController::StepResumeLocked() {
    if (resume.step == ResumeProgress::Step::None || StopRunningLocked()) return;
    const bool cycle_start_out = resume.step == ResumeProgress::Step::CycleStartSent;
    if (!status_requests.Has(cycle_start_out ? resume.cycle_start_report : hold_report)) return;
    // As the last report shows the board (not the word we set ahead of it).
    const std::optional<GrblState>& report = board_watch.LastReport();
    if (!report) return;
    if (report->state == "Hold:1") {
        // Our hold still slows the machine down: GRBL takes a cycle start
        // only once it stands. After our cycle start, a hold of someone
        // else's (a feed-hold button): that one is not ours to resume.
        resume.step = cycle_start_out ? ResumeProgress::Step::None : ResumeProgress::Step::AwaitingHoldComplete;
        return;
    }
    const bool held = report->state == "Hold:0" || report->state == "Door:0";
    // A cycle start not taken leaves the machine standing where it stood;
    // one that was taken, then held again, moved it.
    const bool not_taken = cycle_start_out && std::equal(std::begin(report->mpos), std::end(report->mpos),
                                                         std::begin(resume.cycle_start_position));
    if (!held || (cycle_start_out && (!not_taken || resume.cycle_starts >= kCycleStartAttempts))) {
        // Idle, in check mode, running: nothing holds the job (or the
        // board took none of our cycle starts, and shows it held).
        resume.step = ResumeProgress::Step::None;
        return;
    }
    if (!SendRealtimeCmdLocked(grbl_realtime::kCycleStart)) {
        resume.step = ResumeProgress::Step::None;
        return;
    }
    ++resume.cycle_starts;
    resume.step = ResumeProgress::Step::CycleStartSent;
    resume.cycle_start_report = status_requests.ReportAskedFromNow();
    std::copy(std::begin(report->mpos), std::end(report->mpos), std::begin(resume.cycle_start_position));
}

#pragma once

#include <cstdint>

#include "controller/report_after.hpp"

// Where a resume of the controller (CncController::ResumeJob) stands: the
// job runs again at once, but its one cycle start goes out only once a
// status report asked for after our hold and everything written since shows
// the hold complete (GRBL drops a cycle start while the machine still slows
// down). A cycle start goes out once per resume asked: a hold that comes
// after it (a program pause, a feed-hold button) is the operator's.
struct ResumeProgress {
    enum class Step : std::uint8_t {
        None,
        // Waiting for that report: held (the cycle start goes out), or
        // standing Idle or in check mode (the job just goes on).
        Judging,
        // GRBL drops a cycle start while the held machine slows down
        // (Hold:1): waiting for Hold:0.
        AwaitingHoldComplete,
    };

    Step step = Step::None;
    // The report the resume is judged on.
    ReportAfter judge_report;

    // The resume waits to write its cycle start: no job line goes out.
    bool HoldsLines() const { return step == Step::Judging || step == Step::AwaitingHoldComplete; }
};

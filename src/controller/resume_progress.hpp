#pragma once

#include <cstdint>

#include "controller/report_after.hpp"

// Where a resume of the controller (CncController::ResumeJob) stands: the
// job runs again at once, but its cycle start goes out only once a status
// report asked for after our hold shows the hold complete (GRBL drops a
// cycle start while the machine still slows down), and again while a report
// asked for after it still shows the machine held where it stood.
struct ResumeProgress {
    enum class Step : std::uint8_t {
        None,
        // Waiting for a report asked for after our hold: held (the cycle
        // start goes out), or standing Idle or in check mode (the job just
        // goes on).
        Judging,
        // GRBL drops a cycle start while the held machine slows down
        // (Hold:1): waiting for Hold:0.
        AwaitingHoldComplete,
        // The cycle start is out: a report asked for after it that still
        // shows the machine held where it stood sends it again.
        CycleStartSent,
    };

    Step step = Step::None;
    // The report asked for after the last cycle start, how many went out,
    // and where the machine stood held when the last one went out.
    ReportAfter cycle_start_report;
    int cycle_starts = 0;
    float cycle_start_position[3] = {0.0f, 0.0f, 0.0f};

    // The resume waits to write its cycle start: no job line goes out.
    bool HoldsLines() const { return step == Step::Judging || step == Step::AwaitingHoldComplete; }
};

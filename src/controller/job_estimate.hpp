#pragma once

#include <cstddef>
#include <vector>

#include "controller/job_lines.hpp"
#include "controller/motion_interpreter.hpp"

// Estimate speed (mm/min) of rapid moves and moves without a feed.
inline constexpr double kEstimateRapidSpeed = 2000.0;
// Chord length of arcs in the estimate (mm).
inline constexpr double kEstimatePrecision = 0.1;

// The run-time estimate of a loaded program.
struct JobEstimate {
    double total_seconds = 0.0;
    // Lines the motion interpreter left out (the first ones), and how many
    // it left out in all.
    std::vector<preview::RefusedLine> refusals;
    std::size_t refusal_count = 0;
};

// The seconds of one segment: length / speed x 60, at kEstimateRapidSpeed for
// rapid segments and segments without a positive speed; an axis with a NaN
// end does not count.
double SegmentSeconds(const preview::LineSegment& segment);

// Runs the motion interpreter over the job lines and stores each line's
// cumulative seconds: a line's seconds are the sum, over the segments it
// produced, of length / speed x 60, at kEstimateRapidSpeed for rapid
// segments and segments without a positive speed. The segments are summed
// as they are produced and none is kept. On a worker, gives up at a stop
// point (base/stop_point.hpp) every 65,536 lines.
JobEstimate EstimateJobLines(JobLines& lines);

/*
 * Estimates how long a program runs by having the motion interpreter expand its lines into
 * segments and adding up the time of each. The seconds column of the job lines serves twice: while
 * the interpreter runs it collects each line's own seconds, then one pass turns it into running
 * sums. The column must be allocated before the first segment arrives, because the sink adds
 * straight into it.
 */
#include "controller/job_estimate.hpp"

#include <cmath>

#include "base/stop_point.hpp"

namespace {

// One NaN coordinate would make the whole length NaN, and with it every later running sum.
double AxisDelta(float from, float to) {
    if (std::isnan(from) || std::isnan(to)) return 0.0;
    return static_cast<double>(to) - static_cast<double>(from);
}

// Adds each segment's seconds to its line.
class LineSeconds final : public preview::SegmentSink {
public:
    explicit LineSeconds(JobLines& lines) : lines_(lines) {}

    void take(const preview::LineSegment& segment) override {
        // line_index is -1 until set, and the seconds are written without a bounds check.
        if (segment.line_index < 0 || static_cast<std::size_t>(segment.line_index) >= lines_.size()) return;
        const auto line = static_cast<std::size_t>(segment.line_index);
        lines_.SetCumulativeSeconds(line, lines_.CumulativeSeconds(line) + SegmentSeconds(segment));
    }

private:
    JobLines& lines_;
};

}  // namespace

double SegmentSeconds(const preview::LineSegment& segment) {
    const double dx = AxisDelta(segment.start.x, segment.end.x);
    const double dy = AxisDelta(segment.start.y, segment.end.y);
    const double dz = AxisDelta(segment.start.z, segment.end.z);
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    const bool rapid = (segment.flags & preview::kSegmentRapid) != 0;
    // The negated test also catches a NaN speed, and zero never becomes a divisor. 100 mm at 2000
    // mm/min gives 3 seconds.
    const double speed = rapid || !(segment.speed > 0.0) ? kEstimateRapidSpeed : segment.speed;
    return length / speed * 60.0;
}

JobEstimate EstimateJobLines(JobLines& lines) {
    JobEstimate estimate;
    lines.AllocateSeconds();
    {
        preview::MotionInterpreter interpreter;
        interpreter.reset();
        LineSeconds sink(lines);
        interpreter.stream_commands(
            lines.size(),
            [&lines](std::size_t i) {
                if ((i & palvorin::driver::kStopPointMask) == 0) palvorin::driver::stop_point();
                return lines.Text(i);
            },
            kEstimatePrecision, false, sink);
        estimate.refusals = std::move(interpreter.refused_lines);
        estimate.refusal_count = interpreter.refused_line_count;
    }
    // Per-line seconds become running sums.
    double total = 0.0;
    // Lines taking 2, 0 and 3 seconds become 2, 2 and 5.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        total += lines.CumulativeSeconds(i);
        lines.SetCumulativeSeconds(i, total);
    }
    estimate.total_seconds = total;
    return estimate;
}

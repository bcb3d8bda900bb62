#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/line_segment.hpp"
#include "controller/point_segment.hpp"
#include "controller/preview_geometry.hpp"
#include "controller/segment_expander.hpp"

namespace preview {

enum class SplineType { Cubic = 0, Quadratic = 1 };

// One word of a line: upper-case letter and its value.
struct MotionWord {
    char letter = 0;
    double value = 0.0;
};
using MotionWords = std::vector<MotionWord>;

// A program line whose moves were left out of the expansion, and why.
struct RefusedLine {
    int line_index = -1;
    std::string message;
};

// Follows the modal state of a G-code program line by line, turns every
// motion into a point segment (linear move, arc or spline) and has a
// SegmentExpander turn those into straight LineSegments. Used for run-time
// estimates. One caller at a time; no lock.
//
// The expansion is bounded: a single move may not need more than
// kMaxPiecesPerMove pieces, and the pieces beyond the first of each move may
// not exceed extra_piece_budget for the whole program. A line beyond either
// limit, a line with a number out of range and an arc whose turn count P is
// out of range produce no segments (the position still moves on to their
// end point) and are listed in `refused_lines` with a message.
class MotionInterpreter {
public:
    static constexpr int kMaxPiecesPerMove = SegmentExpander::kMaxPiecesPerMove;
    static constexpr std::size_t kMaxExtraPieces = SegmentExpander::kMaxExtraPieces;
    static constexpr int kMaxArcTurns = 1000;
    static constexpr double kMaxWordMagnitude = 1e9;
    static constexpr std::size_t kMaxRecordedRefusals = 100;

    static constexpr const char* kPiecesPerMoveMessage = SegmentExpander::kPiecesPerMoveMessage;
    static constexpr const char* kExtraPiecesMessage = SegmentExpander::kExtraPiecesMessage;
    static constexpr const char* kArcTurnsMessage = "arc turn count P is out of range (0 to 1000)";
    static constexpr const char* kWordMagnitudeMessage = "a number is out of range (at most 1e9 in magnitude)";

    using PointSegment = preview::PointSegment;

    bool absolute_mode = true;
    bool absolute_ijk = false;
    bool metric = true;
    double last_motion = -1;
    double feed = 0;
    double spindle = 0;
    double rapid_speed = 300;
    Vec3 current;
    Vec3 current_abc;
    float spline_p = 0.0f;
    float spline_q = 0.0f;
    unsigned plane = 0;
    int point_count = 0;
    // The expansion, by value in one list, grown to what the lines read so
    // far promise for the whole program (SegmentList, motion_interpreter.cpp).
    std::vector<LineSegment> segments;
    std::vector<int> motion_ordinals;
    // The first kMaxRecordedRefusals refused lines; refused_line_count counts
    // them all.
    std::vector<RefusedLine> refused_lines;
    std::size_t refused_line_count = 0;
    // Pieces beyond the first of each move allowed for one program; kept by
    // reset like rapid_speed.
    std::size_t extra_piece_budget = kMaxExtraPieces;

    MotionInterpreter() = default;
    MotionInterpreter(const MotionInterpreter&) = delete;
    MotionInterpreter& operator=(const MotionInterpreter&) = delete;
    ~MotionInterpreter() = default;

    // Deletes the segments and restores every initial value except
    // rapid_speed; forgets refused lines.
    void reset();
    void clear_segments();

    // Interprets all lines and replaces `segments` with their expansion.
    // Point segments are expanded as they are produced, so only one line's
    // worth of them is held at a time.
    void update_from_commands(const std::vector<std::string>& lines, double precision, bool precision_in_degrees);
    // Interprets `count` lines, asking `line_at` for each in order, and hands
    // every line segment to `sink` as it is produced: neither `segments` nor
    // `motion_ordinals` are filled, so the memory does not grow with the
    // program. Refused lines are listed as by update_from_commands.
    using LineSource = std::function<std::string_view(std::size_t index)>;
    void stream_commands(std::size_t count, const LineSource& line_at, double precision, bool precision_in_degrees,
                         SegmentSink& sink);
    // Interprets one line, appending its point segments. Lines beginning
    // with '$' are system commands, not motion: they change nothing.
    void process_line(std::string_view line, int line_index, std::vector<PointSegment>& points);

    PointSegment add_linear_point_segment(Vec3 point, Vec3 abc, bool rapid, int line_index);
    PointSegment add_arc_point_segment(Vec3 point, Vec3 abc, bool clockwise, const MotionWords& words, int line_index);
    PointSegment add_spline_point_segment(Vec3 point, Vec3 abc, SplineType type, const MotionWords& words,
                                          int line_index);

    // Replaces `segments` with the expansion of `points`; the first entry
    // only sets the starting position.
    void expand_segments(const std::vector<PointSegment>& points, double precision, bool precision_in_degrees);

    // point_count after the line, minus 1; -1 outside the program.
    int motion_ordinal_at(int line_index) const;

private:
    SegmentExpander expander_for(SegmentSink& sink, double precision, bool precision_in_degrees);
    // Interprets the lines through one expander: `line_at(index)` gives each
    // line's text; `after_line(index)` is called once its point segments are
    // known, before they are expanded.
    template <typename LineAt, typename AfterLine>
    void interpret(std::size_t count, const LineAt& line_at, SegmentExpander& expander, const AfterLine& after_line);
    void refuse_line(int line_index, const std::string& reason);
    PointSegment new_point_segment(Vec3 point, Vec3 abc, int line_index);
    bool read_words(std::string_view line, int line_index);
    Vec3 target_position(Vec3& abc) const;

    MotionWords words_;
    int last_refused_line_ = -1;
    std::vector<double> g_values_;
};

}  // namespace preview

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/line_segment.hpp"
#include "controller/point_segment.hpp"
#include "controller/preview_geometry.hpp"

namespace preview {

// Receives the line segments of an expansion as they are produced.
class SegmentSink {
public:
    virtual ~SegmentSink() = default;
    virtual void take(const LineSegment& segment) = 0;
};

// Turns point segments into straight line segments one at a time: arcs into
// chords, splines into an adaptive polyline, rotary A moves wrapped around
// the X axis. Carries the previous position, the accumulated A rotation and
// the piece budget of one program.
//
// The expansion is bounded: a single move may not need more than
// kMaxPiecesPerMove pieces, and the pieces beyond the first of each move may
// not exceed `extra_piece_budget` for the whole program. A move beyond either
// limit produces no segments (the next one starts at its end point) and is
// handed to `refuse` with its message.
class SegmentExpander {
public:
    static constexpr int kMaxPiecesPerMove = 100000;
    static constexpr const char* kPiecesPerMoveMessage = "the move needs more than 100000 segments";
    static constexpr std::size_t kMaxExtraPieces = 4000000;
    // Followed by the budget in force.
    static constexpr const char* kExtraPiecesMessage = "the program's arcs, splines and rotary moves need more segments than the limit of ";

    using Refuse = std::function<void(int line_index, const std::string& reason)>;

    // Hands every segment to `sink`. A precision that is not positive means chords
    // of 0.1 mm; otherwise it is the chord length, or the angular step in
    // degrees when `precision_in_degrees`.
    SegmentExpander(SegmentSink& sink, std::size_t extra_piece_budget, Refuse refuse, double precision,
                    bool precision_in_degrees);

    // The starting position; produces nothing.
    void begin(const PointSegment& first);
    void expand(const PointSegment& ps);

private:
    static constexpr int kTakeNextOrdinal = -1;

    static std::uint16_t base_flags(const PointSegment& ps);
    // Checks the piece limits for one move; a refused move is reported.
    bool admit(const PointSegment& ps, double pieces);
    // The move produces nothing; the next one starts at its end point.
    void move_without(const PointSegment& ps);
    void advance_rotation(float degrees);
    // One piece from the previous point to `to`, turning the A rotation by
    // `degrees` on the way.
    void emit(const PointSegment& ps, Vec3 to, float degrees, int ordinal, bool skip_equal);
    void expand_linear(const PointSegment& ps);
    void expand_arc(const PointSegment& ps);
    Vec3 spline_point(const PointSegment& ps, Vec3 start, double t) const;
    void expand_spline(const PointSegment& ps);

    SegmentSink& sink_;
    std::size_t extra_piece_budget_;
    Refuse refuse_;
    double chord_;
    bool degrees_ = false;
    double angular_step_ = 0.0;
    Vec3 previous_;
    float previous_a_ = 0.0f;
    Mat4 rotation_;
    bool rotated_ = false;
    int next_ordinal_ = 0;
    std::size_t extra_used_ = 0;
    std::vector<double> spline_ts_;
};

}  // namespace preview

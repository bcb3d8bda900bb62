#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "controller/line_segment.hpp"
#include "controller/preview_geometry.hpp"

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
    int lineIndex = -1;
    std::string message;
};

// Follows the modal state of a G-code program line by line, turns every
// motion into a point segment (linear move, arc or spline) and expands those
// into straight LineSegments: arcs into chords, splines into an adaptive
// polyline, rotary A moves wrapped around the X axis. Used for run-time
// estimates. One caller at a time; no lock.
//
// The expansion is bounded: a single move may not need more than
// kMaxPiecesPerMove pieces, and the pieces beyond the first of each move may
// not exceed kMaxExtraPieces for the whole program. A line beyond either
// limit, a line with a number out of range and an arc whose turn count P is
// out of range produce no segments (the position still moves on to their
// end point) and are listed in `refusedLines` with a message.
class GcodeViewParse {
public:
    static constexpr int kMaxPiecesPerMove = 100000;
    static constexpr std::size_t kMaxExtraPieces = 4000000;
    static constexpr int kMaxArcTurns = 1000;
    static constexpr double kMaxWordMagnitude = 1e9;
    static constexpr std::size_t kMaxRecordedRefusals = 100;

    static constexpr const char* kPiecesPerMoveMessage = "the move needs more than 100000 segments";
    // Followed by the budget in force.
    static constexpr const char* kExtraPiecesMessage = "the program's arcs, splines and rotary moves need more segments than the limit of ";
    static constexpr const char* kArcTurnsMessage = "arc turn count P is out of range (0 to 1000)";
    static constexpr const char* kWordMagnitudeMessage = "a number is out of range (at most 1e9 in magnitude)";

    // One motion command.
    struct PointSegment {
        Vec3 point;
        int lineIndex = 0;
        int number = 0;
        bool metric = false;
        bool zMovement = false;
        bool arc = false;
        bool spline = false;
        bool cubic = false;
        bool rapid = false;
        bool absolute = false;
        bool clockwise = false;
        Vec3 center;
        double radius = 0.0;
        double speed = 0.0;
        double spindle = 0.0;
        int turns = 0;
        int plane = 0;
        Vec3 abc;
        Vec3 control1;
        Vec3 control2;
        // Refused at interpretation (see refusedLines): moves the position
        // but produces no line segment.
        bool refused = false;
    };

    bool absoluteMode = true;
    bool absoluteIJK = false;
    bool metric = true;
    double lastMotion = -1;
    double feed = 0;
    double spindle = 0;
    double rapidSpeed = 300;
    Vec3 current;
    Vec3 currentABC;
    float splineP = 0.0f;
    float splineQ = 0.0f;
    unsigned plane = 0;
    int pointCount = 0;
    std::vector<std::unique_ptr<LineSegment>> segments;
    std::vector<int> motionOrdinals;
    // The first kMaxRecordedRefusals refused lines; refusedLineCount counts
    // them all.
    std::vector<RefusedLine> refusedLines;
    std::size_t refusedLineCount = 0;
    // Pieces beyond the first of each move allowed for one program; kept by
    // reset like rapidSpeed.
    std::size_t extraPieceBudget = kMaxExtraPieces;

    GcodeViewParse() = default;
    GcodeViewParse(const GcodeViewParse&) = delete;
    GcodeViewParse& operator=(const GcodeViewParse&) = delete;
    ~GcodeViewParse() = default;

    // Deletes the segments and restores every initial value except
    // rapidSpeed; forgets refused lines.
    void reset();
    void clearSegments();

    // Interprets all lines and replaces `segments` with their expansion.
    // Point segments are expanded as they are produced, so only one line's
    // worth of them is held at a time.
    void updateFromCommands(const std::vector<std::string>& lines, double precision, bool precisionInDegrees);
    // Interprets one line, appending its point segments. Lines beginning
    // with '$' are system commands, not motion: they change nothing.
    void processLine(const std::string& line, int lineIndex, std::vector<PointSegment>& points);

    PointSegment addLinearPointSegment(Vec3 point, Vec3 abc, bool rapid, int lineIndex);
    PointSegment addArcPointSegment(Vec3 point, Vec3 abc, bool clockwise, const MotionWords& words, int lineIndex);
    PointSegment addSplinePointSegment(Vec3 point, Vec3 abc, SplineType type, const MotionWords& words,
                                       int lineIndex);

    // Replaces `segments` with the expansion of `points`; the first entry
    // only sets the starting position.
    void expandSegments(const std::vector<PointSegment>& points, double precision, bool precisionInDegrees);

    // pointCount after the line, minus 1; -1 outside the program.
    int getMotionOrdinalAt(int lineIndex) const;

private:
    friend class SegmentExpander;

    void refuseLine(int lineIndex, const std::string& reason);
    PointSegment newPointSegment(Vec3 point, Vec3 abc, int lineIndex);
    bool readWords(const std::string& line, int lineIndex);
    Vec3 targetPosition(Vec3& abc) const;

    MotionWords words_;
    int lastRefusedLine_ = -1;
    std::vector<double> gValues_;
};

}  // namespace preview

/*
 * Feeds short G-code programs to MotionInterpreter and checks the line segments it makes of them.
 * Lines are first read into point segments, one per motion, with modal state such as units, feed,
 * plane and position carried from line to line; these are then expanded into straight pieces, many
 * for an arc, spline or rotary move. The fixture's run() does both steps, while points() stops
 * after the first so that centres and control points can be seen. Other tests cover refused lines,
 * the limits on pieces, and the small matrix and segment types used along the way.
 */
#include "controller/motion_interpreter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_locale.hpp"

namespace {

using preview::MotionInterpreter;
using preview::LineSegment;
using preview::Mat4;
using preview::Vec3;

constexpr float kTol = 1e-3f;

// The parser is a member and gtest builds a new fixture for each test, so settings such as
// rapid_speed or the piece budget do not leak between tests.
class MotionInterpreterTest : public ::testing::Test {
protected:
    // The segments of the expansion, pointing into parser.segments.
    std::vector<const LineSegment*> run(const std::vector<std::string>& lines, double precision = 0.1,
                                        bool inDegrees = false) {
        // Without the reset, a second run in the same test would start from the position and modes
        // the first one left.
        parser.reset();
        parser.update_from_commands(lines, precision, inDegrees);
        std::vector<const LineSegment*> all;
        // The pointers hold until parser.segments changes, so results of an earlier run() must not
        // be read after the next one.
        for (const LineSegment& s : parser.segments) all.push_back(&s);
        return all;
    }

    // Takes the zero-based index of the program line. The result is empty both for a line without
    // motion and for a refused one.
    std::vector<const LineSegment*> onLine(int line_index) const {
        std::vector<const LineSegment*> found;
        for (const LineSegment& s : parser.segments) {
            if (s.line_index == line_index) found.push_back(&s);
        }
        return found;
    }

    std::vector<MotionInterpreter::PointSegment> points(const std::vector<std::string>& lines) {
        parser.reset();
        std::vector<MotionInterpreter::PointSegment> result;
        // Results are appended to one vector, and the modal state passes from line to line inside
        // the parser, so the lines must go in program order.
        for (std::size_t i = 0; i < lines.size(); ++i) parser.process_line(lines[i], static_cast<int>(i), result);
        return result;
    }

    MotionInterpreter parser;
};

void ExpectNear(Vec3 actual, Vec3 expected, float tolerance = kTol) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

double Length(const LineSegment& s) { return std::hypot(s.end.x - s.start.x, s.end.y - s.start.y, s.end.z - s.start.z); }

TEST_F(MotionInterpreterTest, LineWithoutGWordRepeatsTheLastMotion) {
    const auto& segs = run({"G0 X10", "X20 Y5"});
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0]->line_index, 0);
    EXPECT_EQ(segs[1]->line_index, 1);
    ExpectNear(segs[1]->start, {10, 0, 0});
    ExpectNear(segs[1]->end, {20, 5, 0});
    for (const auto& s : segs) {
        EXPECT_EQ(s->flags, preview::kSegmentRapid | preview::kSegmentAbsolute | preview::kSegmentMetric);
        // No F word occurs here: rapids take their speed from rapid_speed, not from the feed.
        EXPECT_EQ(s->speed, 300.0);
    }
    EXPECT_EQ(segs[0]->ordinal, 0);
    EXPECT_EQ(segs[1]->ordinal, 1);
    EXPECT_EQ(segs[1]->point_number, 1);
}

TEST_F(MotionInterpreterTest, InchModeScalesCoordinatesAndFeed) {
    const auto& segs = run({"G20", "G1 X1 F10"});
    ASSERT_EQ(segs.size(), 1u);
    // One inch is 25.4 mm, and F10 likewise becomes 254 mm per minute. Segments are in millimetres
    // even when the metric flag is clear.
    EXPECT_NEAR(segs[0]->end.x, 25.4f, kTol);
    EXPECT_DOUBLE_EQ(parser.feed, 254.0);
    EXPECT_DOUBLE_EQ(segs[0]->speed, 254.0);
    EXPECT_EQ(segs[0]->flags & preview::kSegmentMetric, 0);
}

TEST_F(MotionInterpreterTest, UnitChangeOnTheSameLineAppliesToFeedFromTheNextLine) {
    const auto& segs = run({"G1 F100", "G20 G1 X1 F10", "G1 X2"});
    // Line 1: F10 read while still metric; X converted after G20.
    const auto line1 = onLine(1);
    ASSERT_EQ(line1.size(), 1u);
    EXPECT_DOUBLE_EQ(line1[0]->speed, 10.0);
    EXPECT_NEAR(line1[0]->end.x, 25.4f, kTol);
    EXPECT_NEAR(segs.back()->end.x, 50.8f, kTol);
}

TEST_F(MotionInterpreterTest, RelativeMovesAccumulate) {
    const auto& segs = run({"G91", "G1 X5 F100", "G1 X5"});
    ASSERT_EQ(segs.size(), 2u);
    ExpectNear(segs[0]->start, {0, 0, 0});
    ExpectNear(segs[0]->end, {5, 0, 0});
    ExpectNear(segs[1]->start, {5, 0, 0});
    ExpectNear(segs[1]->end, {10, 0, 0});
    EXPECT_EQ(segs[1]->flags & preview::kSegmentAbsolute, 0);
}

TEST_F(MotionInterpreterTest, ArcCentreModeDoesNotChangeDistanceMode) {
    run({"G91.1", "G1 X5 F100", "G1 X5"});
    EXPECT_TRUE(parser.absolute_mode);
    EXPECT_FALSE(parser.absolute_ijk);
    // Still absolute, so the second X5 stays at 5; had G91.1 switched the distance mode, it would
    // end at 10.
    ExpectNear(parser.segments.back().end, {5, 0, 0});
    run({"G90.1"});
    // run() reset the parser before this line, so the flag was false again and G90.1 alone has set
    // it.
    EXPECT_TRUE(parser.absolute_ijk);
    EXPECT_TRUE(parser.absolute_mode);
}

TEST_F(MotionInterpreterTest, FullCircleHas629ChordsOnTheCircle) {
    const auto& segs = run({"G2 X0 Y0 I10 J0 F600"});
    // The circumference is 2 pi x 10 = 62.83, and at 0.1 per chord that is 628.3, rounded up to
    // 629.
    ASSERT_EQ(segs.size(), 629u);
    double total = 0;
    for (const auto& s : segs) {
        EXPECT_NEAR(std::hypot(s->end.x - 10.0f, s->end.y), 10.0, 1e-3);
        EXPECT_EQ(s->flags & (preview::kSegmentArc | preview::kSegmentClockwise),
                  preview::kSegmentArc | preview::kSegmentClockwise);
        EXPECT_EQ(s->speed, 600.0);
        total += Length(*s);
    }
    // Chords are shorter than the arc they cut, but at this step the whole circle loses less than
    // 0.001.
    EXPECT_NEAR(total, 2 * std::numbers::pi * 10, 0.01);
    // Compared exactly: the last chord ends on the programmed target, not on a point computed from
    // the angle, which would carry rounding.
    EXPECT_EQ(segs.back()->end, (Vec3{0, 0, 0}));
    EXPECT_EQ(segs.front()->ordinal, 0);
    EXPECT_EQ(segs.back()->ordinal, 628);
    // Clockwise from the origin around (10, 0) first goes up (+Y).
    EXPECT_GT(segs.front()->end.y, 0.0f);
}

TEST_F(MotionInterpreterTest, RadiusArcsTakeTheShortOrLongWay) {
    struct Case {
        const char* line;
        std::size_t pieces;
        Vec3 centre;
    };
    // A positive R takes the arc of up to half a circle, a negative R the longer one, with the
    // centre on the other side. The quarter is 15.71 long and gives 157.1, so 158 pieces; three
    // quarters are 47.12 long and give 472.
    const Case cases[] = {
        {"G2 X10 Y10 R10", 158, {10, 0, 0}},   // quarter circle
        {"G2 X10 Y10 R-10", 472, {0, 10, 0}},  // three quarters
        {"G3 X10 Y10 R10", 158, {0, 10, 0}},
        {"G3 X10 Y10 R-10", 472, {10, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto& segs = run({c.line});
        ASSERT_EQ(segs.size(), c.pieces) << c.line;
        for (const auto& s : segs) {
            EXPECT_NEAR(std::hypot(s->end.x - c.centre.x, s->end.y - c.centre.y), 10.0, 1e-3) << c.line;
        }
        ExpectNear(segs.back()->end, {10, 10, 0});
    }
}

TEST_F(MotionInterpreterTest, ArcTurnsAddFullCircles) {
    // P counts the turns in total, not in addition to the first: P2 is two circles, not three.
    const auto& segs = run({"G3 X0 Y0 I10 J0 P2"});
    EXPECT_EQ(segs.size(), 1257u);  // ceil(2 x 2 pi x 10 / 0.1)
    EXPECT_TRUE(parser.refused_lines.empty());
}

TEST_F(MotionInterpreterTest, ArcWithoutCentreProducesNothingButMovesOn) {
    const auto& segs = run({"G3 X10 Y0", "G1 X20"});
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0]->line_index, 1);
    // The arc draws nothing, yet its target X10 becomes the current position, so the next move
    // starts there and not at the origin.
    ExpectNear(segs[0]->start, {10, 0, 0});
}

TEST_F(MotionInterpreterTest, ArcInZXPlaneStaysInThatPlane) {
    const auto& segs = run({"G18", "G2 X10 Z0 I5 K0 F100"});
    ASSERT_GT(segs.size(), 100u);
    for (const auto& s : segs) {
        EXPECT_NEAR(s->end.y, 0.0f, kTol);
        EXPECT_NEAR(std::hypot(s->end.x - 5.0f, s->end.z), 5.0, 1e-3);
        // Planes are numbered 0 for G17, the state after a reset, 1 for G18 and 2 for G19.
        EXPECT_EQ(s->plane, 1);
    }
    EXPECT_EQ(segs.back()->end, (Vec3{10, 0, 0}));
}

TEST_F(MotionInterpreterTest, HelicalArcInYZPlaneAdvancesX) {
    const auto& segs = run({"G19", "G3 X4 Y10 Z0 J5 K0 F100"});
    ASSERT_GT(segs.size(), 100u);
    float lastX = 0;
    for (const auto& s : segs) {
        EXPECT_NEAR(std::hypot(s->end.y - 5.0f, s->end.z), 5.0, 1e-3);
        // X is the axis of the helix here and climbs from 0 to 4 along the half circle; the
        // tolerance allows for float rounding between neighbouring pieces.
        EXPECT_GE(s->end.x, lastX - kTol);
        lastX = s->end.x;
        EXPECT_EQ(s->plane, 2);
    }
    EXPECT_EQ(segs.back()->end, (Vec3{4, 10, 0}));
}

TEST_F(MotionInterpreterTest, DegreePrecisionSetsTheAngularStep) {
    // With the last argument true, the precision is an angle and the radius no longer matters. The
    // same arc at 0.1 mm takes 158 pieces.
    const auto& segs = run({"G2 X10 Y10 R10"}, 5.0, true);
    EXPECT_EQ(segs.size(), 18u);  // 90 degrees in 5 degree steps
}

TEST_F(MotionInterpreterTest, RotaryMoveWrapsAroundTheXAxis) {
    const auto& segs = run({"G1 Y10 F100", "G1 A90"});
    const auto rotary = onLine(1);
    // The 90 degrees are cut into 18 pieces of 5 degrees each.
    ASSERT_EQ(rotary.size(), 18u);
    for (const LineSegment* s : rotary) {
        EXPECT_NEAR(std::hypot(s->end.y, s->end.z), 10.0, 1e-3);
        // The pieces of a rotary move share one ordinal, unlike the chords of an arc, which are
        // numbered one by one.
        EXPECT_EQ(s->ordinal, rotary.front()->ordinal);
    }
    ExpectNear(rotary.front()->start, {0, 10, 0});
    // Turning A by 90 degrees about X carries the point (0, 10, 0) to (0, 0, 10).
    ExpectNear(rotary.back()->end, {0, 0, 10});
    EXPECT_EQ(segs.size(), 19u);
    // The rotation stays in force for later moves.
    run({"G1 Y10 F100", "G1 A90", "G1 Y20"});
    // Y20 is programmed at A90, so it lies at Z20. This run has refilled parser.segments, which is
    // why the result is read from there and not through segs.
    ExpectNear(parser.segments.back().end, {0, 0, 20});
}

TEST_F(MotionInterpreterTest, SpaceAfterTheLetterReadsZero) {
    const auto& segs = run({"G0 X5", "X 10"});
    ASSERT_EQ(segs.size(), 2u);
    // The X reads as 0 and the detached 10 is ignored, so the absolute move goes back from 5 to
    // the origin.
    ExpectNear(segs[1]->end, {0, 0, 0});
}

TEST_F(MotionInterpreterTest, OnlyProbeTowardsWorkpieceIsAMove) {
    const auto& segs = run({"G38.3 Z-5", "G38.2 Z-5 F50"});
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0]->line_index, 1);
    EXPECT_DOUBLE_EQ(segs[0]->speed, 50.0);
    // The flag needs a real change in Z, so it also shows that the G38.3 line left the position at
    // Z0.
    EXPECT_NE(segs[0]->flags & preview::kSegmentZOnly, 0);
    EXPECT_EQ(segs[0]->flags & preview::kSegmentRapid, 0);
}

TEST_F(MotionInterpreterTest, CommentsAreSkipped) {
    const auto& segs = run({"G1 X5 (X99 Y99) Y1 ; X77", "(G0 X50)", "G0 X6 ; (unclosed"});
    ASSERT_EQ(segs.size(), 3u);
    // Reading goes on after the closing bracket, so Y1 counts, while the words inside the brackets
    // and after the semicolon do not.
    ExpectNear(segs[0]->end, {5, 1, 0});
    // A line without G word repeats the modal G1: here a move of length 0.
    ExpectNear(segs[1]->end, {5, 1, 0});
    EXPECT_EQ(segs[1]->flags & preview::kSegmentRapid, 0);
    ExpectNear(segs[2]->end, {6, 1, 0});
}

TEST_F(MotionInterpreterTest, MotionOrdinalsFollowThePointSegments) {
    run({"G21", "G0 X1", "G1 X2 F100", "G90", "G2 X2 Y0 I1 J0"});
    // No motion has come yet, so there is no ordinal to report.
    EXPECT_EQ(parser.motion_ordinal_at(0), -1);
    EXPECT_EQ(parser.motion_ordinal_at(1), 0);
    EXPECT_EQ(parser.motion_ordinal_at(2), 1);
    // A line that makes no motion of its own keeps the ordinal of the last motion before it.
    EXPECT_EQ(parser.motion_ordinal_at(3), 1);
    // The arc is cut into chords, yet its line gets a single number, the next one after the G1
    // move.
    EXPECT_EQ(parser.motion_ordinal_at(4), 2);
    // Indexes past the end or below zero give -1 and do not fail.
    EXPECT_EQ(parser.motion_ordinal_at(5), -1);
    EXPECT_EQ(parser.motion_ordinal_at(-1), -1);
}

TEST_F(MotionInterpreterTest, SystemCommandsAreNotMotion) {
    // A tool change in the middle of a job must keep feed, spindle and A.
    const std::vector<std::string> program = {
        "G1 X10 A90 F500 S1000", "$KNIFE_REPL=#3", " $KNIFE_RELEASE", "$H", "$J=G91 X5 F100", "$X", "G1 X20",
    };
    // A letter without a number reads as 0, so if these lines were taken as G-code, the F in
    // $KNIFE_REPL would clear the feed, and the A and S in $KNIFE_RELEASE would clear the rotary
    // position and the spindle. The jog line would set the feed to 100 and switch to relative
    // moves. One line has a leading space, which must not hide the dollar sign.
    const auto& segs = run(program);
    EXPECT_EQ(parser.feed, 500.0);
    EXPECT_EQ(parser.spindle, 1000.0);
    for (int line = 1; line <= 5; ++line) EXPECT_TRUE(onLine(line).empty()) << "line " << line;
    const auto last = onLine(6);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_DOUBLE_EQ(last[0]->speed, 500.0);
    EXPECT_DOUBLE_EQ(last[0]->spindle, 1000.0);
    EXPECT_EQ(parser.current_abc.x, 90.0f);
    // The system lines in between add no motion, so the ordinal stands still across them.
    EXPECT_EQ(parser.motion_ordinal_at(5), parser.motion_ordinal_at(0));
    EXPECT_FALSE(segs.empty());
}

TEST_F(MotionInterpreterTest, HugeArcIsRefusedWithAMessageAndTheProgramGoesOn) {
    const auto& segs = run({"G1 X1 F100", "G2 X1 Y0 I100000 J0", "G1 X5"});
    // A circle of radius 100000 is about 628319 long, which at 0.1 per piece would make more than
    // six million pieces.
    EXPECT_TRUE(onLine(1).empty());
    const auto after = onLine(2);
    ASSERT_EQ(after.size(), 1u);
    ExpectNear(after[0]->start, {1, 0, 0});
    EXPECT_EQ(segs.size(), 2u);
    ASSERT_EQ(parser.refused_lines.size(), 1u);
    EXPECT_EQ(parser.refused_lines[0].line_index, 1);
    EXPECT_EQ(parser.refused_lines[0].message, std::string("Line 2: ") + MotionInterpreter::kPiecesPerMoveMessage +
                                                  "; left out of the run-time estimate");
}

TEST_F(MotionInterpreterTest, ArcTurnCountIsRangeChecked) {
    struct Case {
        const char* line;
        bool refused;
    };
    // The highest accepted turn count is 1000 and the first refused one is 1001. P0 is accepted
    // too and still draws the arc.
    const Case cases[] = {
        {"G2 X0 Y0 I1 J0 P1e12", false},  // 'e' starts a word: P1
        {"G2 X0 Y0 I1 J0 P99999999", true},
        {"G2 X0 Y0 I1 J0 P-1", true},
        {"G2 X0 Y0 I1 J0 P1001", true},
        {"G2 X0 Y0 I1 J0 P1000", false},
        {"G2 X0 Y0 I1 J0 P0", false},
    };
    for (const Case& c : cases) {
        run({c.line, "G1 X3"});
        EXPECT_EQ(parser.refused_lines.size(), c.refused ? 1u : 0u) << c.line;
        EXPECT_EQ(onLine(0).empty(), c.refused) << c.line;
        // refused_lines is empty for the accepted cases, so its first entry may be read only here.
        if (c.refused) {
            EXPECT_NE(parser.refused_lines[0].message.find(MotionInterpreter::kArcTurnsMessage), std::string::npos);
        }
        ASSERT_FALSE(onLine(1).empty());
        // The circle ends where it begins, so the next move starts at the origin whether the arc
        // was drawn or refused.
        ExpectNear(onLine(1)[0]->start, {0, 0, 0});
    }
}

TEST_F(MotionInterpreterTest, NumbersOutOfRangeRefuseTheWholeLine) {
    const std::string longNumber(400, '9');
    // Three ways to leave the range: 400 digits before the point, a plain value that is too large,
    // and 400 zeros after the point. The last is refused although its value is tiny.
    const std::vector<std::string> lines = {
        "G1 X1 F100", "G1 X" + longNumber + " F5", "G1 X2000000000 F5", "G1 Y0." + std::string(400, '0') + "1 F5",
        "G1 X2",
    };
    run(lines);
    EXPECT_EQ(parser.refused_line_count, 3u);
    for (int line = 1; line <= 3; ++line) EXPECT_TRUE(onLine(line).empty());
    const auto last = onLine(4);
    ASSERT_EQ(last.size(), 1u);
    ExpectNear(last[0]->start, {1, 0, 0});
    // The refused lines also carry F5. The speed is still 100, so nothing from such a line is
    // taken, not even its valid words.
    EXPECT_DOUBLE_EQ(last[0]->speed, 100.0);
    EXPECT_NE(parser.refused_lines[0].message.find(MotionInterpreter::kWordMagnitudeMessage), std::string::npos);
}

TEST_F(MotionInterpreterTest, MalformedNumbersReadLikeTheFirmwareWould) {
    struct Case {
        const char* line;
        float x;
    };
    // Reading stops at the first character that does not fit: 1.2.3 gives 1.2, and 1e5 gives 1
    // because the e begins a new word. A sign and a point without digits give 0, and letters may
    // be lower case.
    const Case cases[] = {{"G0 X1.2.3", 1.2f}, {"G0 X.5", 0.5f},  {"G0 X+7", 7.0f},   {"G0 X-.", 0.0f},
                          {"G0 X5.", 5.0f},    {"G0 x-3", -3.0f}, {"g0x4y1", 4.0f},   {"G0 X1e5", 1.0f}};
    for (const Case& c : cases) {
        const auto& segs = run({c.line});
        ASSERT_EQ(segs.size(), 1u) << c.line;
        EXPECT_FLOAT_EQ(segs[0]->end.x, c.x) << c.line;
        EXPECT_TRUE(std::isfinite(segs[0]->end.y));
    }
}

TEST_F(MotionInterpreterTest, HugeRotaryMoveIsRefused) {
    // At 5 degrees a piece, as in the quarter turn above, this move would need 200000 pieces.
    run({"G1 A1000000 F100", "G1 X1"});
    EXPECT_TRUE(onLine(0).empty());
    EXPECT_EQ(parser.refused_line_count, 1u);
    EXPECT_EQ(onLine(1).size(), 1u);
}

TEST_F(MotionInterpreterTest, ProgramBudgetBoundsTheExpansion) {
    // Three circles of 315 pieces make 945 and fit, while a fourth would reach 1260. The refusals
    // therefore start at index 3, and seven of the ten circles are left out.
    parser.extra_piece_budget = 1000;
    std::vector<std::string> lines(10, "G2 X0 Y0 I5 J0 F100");  // 315 pieces each
    lines.push_back("G1 X1");
    parser.update_from_commands(lines, 0.1, false);
    EXPECT_EQ(onLine(0).size(), 315u);
    EXPECT_EQ(onLine(2).size(), 315u);
    EXPECT_TRUE(onLine(3).empty());
    EXPECT_EQ(parser.refused_line_count, 7u);
    EXPECT_EQ(parser.refused_lines[0].message,
              std::string("Line 4: ") + MotionInterpreter::kExtraPiecesMessage + "1000; left out of the run-time estimate");
    // Linear moves without A change cost nothing from the budget.
    EXPECT_EQ(onLine(10).size(), 1u);
    EXPECT_EQ(parser.segments.size(), 3u * 315u + 1u);
}

TEST_F(MotionInterpreterTest, RefusalsAreRecordedUpToTheLimitAndCountedBeyond) {
    // P-1 is refused for each line, and 20 lines more than the list holds show that the count goes
    // on while the list stays at its limit.
    std::vector<std::string> lines(MotionInterpreter::kMaxRecordedRefusals + 20, "G2 X0 Y0 I1 J0 P-1");
    run(lines);
    EXPECT_EQ(parser.refused_line_count, lines.size());
    EXPECT_EQ(parser.refused_lines.size(), MotionInterpreter::kMaxRecordedRefusals);
    EXPECT_TRUE(parser.segments.empty());
}

// Point on a quadratic or cubic Bezier curve in X and Y.
Vec3 Bezier(const std::vector<Vec3>& c, double t) {
    // A copy, because the points are overwritten in place while the curve is evaluated.
    std::vector<Vec3> p = c;
    // Each pass replaces neighbouring points by the point at t between them, until one is left.
    // For (0,0), (5,5), (10,0) and t = 0.5 the first pass gives (2.5,2.5) and (7.5,2.5), the
    // second (5,2.5). Going upwards in i keeps p[i + 1] at its old value until it has been used.
    for (std::size_t n = p.size(); n > 1; --n) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            p[i] = {static_cast<float>(p[i].x + (p[i + 1].x - p[i].x) * t),
                    static_cast<float>(p[i].y + (p[i + 1].y - p[i].y) * t), 0};
        }
    }
    return p[0];
}

// Smallest XY distance from `q` to the curve, by dense sampling.
double DistanceToCurve(const std::vector<Vec3>& c, Vec3 q) {
    // Apart from rounding, sampling can only overstate the distance, so a small result also holds
    // for the true curve.
    double best = 1e30;
    for (int i = 0; i <= 20000; ++i) {
        const Vec3 p = Bezier(c, i / 20000.0);
        best = std::min(best, std::hypot(static_cast<double>(p.x) - q.x, static_cast<double>(p.y) - q.y));
    }
    return best;
}

TEST_F(MotionInterpreterTest, SplinesFollowTheirCurveAndEndAtTheTarget) {
    struct Case {
        const char* line;
        std::vector<Vec3> controls;
    };
    const Case cases[] = {
        {"G5.1 X10 Y0 I5 J5", {{0, 0, 0}, {5, 5, 0}, {10, 0, 0}}},
        {"G5 X10 Y0 I0 J5 P0 Q5", {{0, 0, 0}, {0, 5, 0}, {10, 5, 0}, {10, 0, 0}}},
        {"G5 X100 Y0 I0 J300 P0 Q300", {{0, 0, 0}, {0, 300, 0}, {100, 300, 0}, {100, 0, 0}}},
    };
    for (const Case& c : cases) {
        // The F200 comes on its own line first, so the spline has to take its speed from the modal
        // feed.
        run({"G1 F200", c.line});
        const auto segs = onLine(1);
        ASSERT_GE(segs.size(), 2u) << c.line;
        // The piece count is capped, so the large third curve may not grow without bound, and it
        // must still stay within 0.01 of its shape.
        EXPECT_LE(segs.size(), 1002u) << c.line;
        EXPECT_EQ(segs.back()->end, c.controls.back()) << c.line;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            EXPECT_LT(DistanceToCurve(c.controls, segs[i]->end), 0.01) << c.line << " piece " << i;
            EXPECT_NE(segs[i]->flags & preview::kSegmentSpline, 0);
            EXPECT_DOUBLE_EQ(segs[i]->speed, 200.0);
            // The first piece has no predecessor on this line to join up with.
            if (i == 0) continue;
            EXPECT_EQ(segs[i]->start, segs[i - 1]->end);
            EXPECT_EQ(segs[i]->ordinal, segs[i - 1]->ordinal + 1);
        }
    }
}

TEST_F(MotionInterpreterTest, CubicSplineReflectsThePreviousControlPoint) {
    const auto pts = points({"G5 X10 Y0 I0 J5 P-2 Q3", "G5 X20 Y0 P0 Q4", "G5.1 X30 Y0 I1 J2"});
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_TRUE(pts[0].cubic);
    EXPECT_EQ(pts[0].control1, (Vec3{0, 5, 0}));
    // The target (10, 0) plus P-2 and Q3.
    EXPECT_EQ(pts[0].control2, (Vec3{8, 3, 0}));
    EXPECT_EQ(pts[1].control1, (Vec3{12, -3, 0}));
    EXPECT_EQ(pts[1].control2, (Vec3{20, 4, 0}));
    EXPECT_FALSE(pts[2].cubic);
    EXPECT_TRUE(pts[2].spline);
    EXPECT_EQ(pts[2].control1, (Vec3{21, 2, 0}));
    // Without stored values and without I/J the curve starts at the current point.
    const auto fresh = points({"G5 X10 Y0 P0 Q4"});
    // points() resets the parser, so the P and Q of the first program are gone and their
    // reflection is zero.
    EXPECT_EQ(fresh[0].control1, (Vec3{0, 0, 0}));
}

TEST_F(MotionInterpreterTest, ArcPointSegmentsCarryCentreRadiusAndTurns) {
    const auto pts = points({"G1 X10 Y0 F300 S9000", "G90.1", "G3 X0 Y10 I0 J0", "G91.1 G2 X10 Y0 I0 J-10 P3",
                             "G20 G3 X0 Y0 R0.5"});
    // Five lines give four points, since the line with G90.1 alone changes a mode and moves
    // nothing.
    ASSERT_EQ(pts.size(), 4u);
    // Under G90.1, I0 J0 is the centre itself and not an offset from the start (10, 0).
    EXPECT_EQ(pts[1].center, (Vec3{0, 0, 0}));
    EXPECT_DOUBLE_EQ(pts[1].radius, 10.0);
    EXPECT_TRUE(pts[1].arc);
    EXPECT_FALSE(pts[1].clockwise);
    EXPECT_EQ(pts[1].turns, 1);
    EXPECT_DOUBLE_EQ(pts[1].speed, 300.0);
    EXPECT_DOUBLE_EQ(pts[1].spindle, 9000.0);
    // Back under G91.1 the centre is an offset: the start (0, 10) plus J-10 gives (0, 0) again.
    EXPECT_EQ(pts[2].center, (Vec3{0, 0, 0}));
    EXPECT_TRUE(pts[2].clockwise);
    EXPECT_EQ(pts[2].turns, 3);
    // R is converted like a coordinate: 0.5 inch is 12.7 mm.
    EXPECT_NEAR(pts[3].radius, 12.7, 1e-9);
    EXPECT_FALSE(pts[3].metric);
    EXPECT_EQ(pts[3].number, 3);
}

TEST_F(MotionInterpreterTest, ZOnlyFlagNeedsEveryOtherAxisUnchanged) {
    const auto& segs = run({"G0 Z5", "G0 Z5", "G0 X1 Z2", "G1 Z0 F100", "G1 A10 Z1"});
    // A lower bound, because the last line turns A and may be cut into several pieces.
    ASSERT_GE(segs.size(), 5u);
    EXPECT_NE(onLine(0)[0]->flags & preview::kSegmentZOnly, 0);
    EXPECT_EQ(onLine(1)[0]->flags & preview::kSegmentZOnly, 0);  // no change at all
    EXPECT_EQ(onLine(2)[0]->flags & preview::kSegmentZOnly, 0);
    EXPECT_NE(onLine(3)[0]->flags & preview::kSegmentZOnly, 0);
    // Z changes here too, but the turn of A is enough to clear the flag.
    EXPECT_EQ(onLine(4)[0]->flags & preview::kSegmentZOnly, 0);
}

TEST_F(MotionInterpreterTest, SeveralMotionWordsOnOneLineMakeSeveralSegments) {
    const auto& segs = run({"G0 G1 X5 F100"});
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_NE(segs[0]->flags & preview::kSegmentRapid, 0);
    // The coordinates belong to the whole line, so G0 already reaches X5 although X is written
    // after G1. The G1 segment then starts and ends there with length 0.
    ExpectNear(segs[0]->end, {5, 0, 0});
    EXPECT_EQ(segs[1]->flags & preview::kSegmentRapid, 0);
    ExpectNear(segs[1]->start, {5, 0, 0});
    EXPECT_EQ(parser.last_motion, 1.0);
}

TEST_F(MotionInterpreterTest, ResetRestoresTheInitialStateButKeepsRapidSpeed) {
    parser.rapid_speed = 5000;
    // These lines move the modes, the plane, the feed, the spindle, A and the stored spline values
    // off their initial state, so the checks below cannot pass by chance.
    run({"G20 G91 G18 G90.1", "G1 X1 A5 F10 S100", "G5 X2 P1 Q1"});
    ASSERT_FALSE(parser.segments.empty());
    parser.reset();
    EXPECT_TRUE(parser.segments.empty());
    EXPECT_TRUE(parser.motion_ordinals.empty());
    EXPECT_TRUE(parser.absolute_mode);
    EXPECT_FALSE(parser.absolute_ijk);
    EXPECT_TRUE(parser.metric);
    // A value of -1 means that no motion has been given yet, which differs from 0 for G0.
    EXPECT_EQ(parser.last_motion, -1);
    EXPECT_EQ(parser.feed, 0);
    EXPECT_EQ(parser.spindle, 0);
    EXPECT_EQ(parser.current, (Vec3{}));
    EXPECT_EQ(parser.current_abc, (Vec3{}));
    EXPECT_EQ(parser.spline_p, 0.0f);
    EXPECT_EQ(parser.spline_q, 0.0f);
    EXPECT_EQ(parser.plane, 0u);
    EXPECT_EQ(parser.point_count, 0);
    EXPECT_EQ(parser.rapid_speed, 5000);
    run({"G0 X1"});
    // run() has reset the parser once more, and the rapid speed is still the one set at the top.
    EXPECT_EQ(parser.segments[0].speed, 5000);
}

TEST_F(MotionInterpreterTest, ExpandSegmentsStartsFromTheFirstPointSegment) {
    auto pts = points({"G0 X5", "G1 X10 F100"});
    MotionInterpreter::PointSegment origin;
    origin.point = {1, 1, 0};
    // The first entry supplies the start position and makes no segment itself, so three points
    // give two segments.
    pts.insert(pts.begin(), origin);
    parser.expand_segments(pts, 0.1, false);
    ASSERT_EQ(parser.segments.size(), 2u);
    ExpectNear(parser.segments[0].start, {1, 1, 0});
    ExpectNear(parser.segments[1].end, {10, 0, 0});
    parser.clear_segments();
    EXPECT_TRUE(parser.segments.empty());
    // clear_segments() drops the expansion but not the count from reading the lines. The inserted
    // origin was never read from a line and is not counted.
    EXPECT_EQ(parser.point_count, 2);
}

TEST_F(MotionInterpreterTest, NumbersAreReadInTheClassicLocale) {
    // German writes the decimal mark as a comma, so a locale-dependent read would stop at the
    // point and turn 1.5 into 1.
    palvorin::test::ScopedLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.active()) << "locale de_DE.UTF-8 is missing: `make test` installs it";
    const auto& segs = run({"G1 X1.5 Y-2.25 F1500.5"});
    ASSERT_EQ(segs.size(), 1u);
    // Both values are exact in binary, so they can be compared without a tolerance.
    EXPECT_EQ(segs[0]->end, (Vec3{1.5f, -2.25f, 0}));
    EXPECT_DOUBLE_EQ(segs[0]->speed, 1500.5);
}

TEST(PreviewGeometryTest, RotationAndTransform) {
    Mat4 m;
    m.rotate(90.0f, {2, 0, 0});  // axis is normalised
    ExpectNear(m.transform({0, 1, 0}), {0, 0, 1}, 1e-6f);
    // Rotations accumulate in the matrix, so this one undoes the first, and points come back
    // unchanged up to rounding.
    m.rotate(-90.0f, {1, 0, 0});
    ExpectNear(m.transform({1, 2, 3}), {1, 2, 3}, 1e-5f);

    Mat4 z;
    z.rotate(90.0f, {0, 0, 1});
    ExpectNear(z.transform({1, 0, 0}), {0, 1, 0}, 1e-6f);

    Mat4 zero;
    // An axis of length 0 has no direction to normalise. The matrix then maps points to the origin
    // and does not yield NaN.
    zero.rotate(30.0f, {0, 0, 0});
    EXPECT_EQ(zero.transform({1, 2, 3}), (Vec3{0, 0, 0}));

    Mat4 projective;
    projective.m[15] = 0.0f;  // w of 0 counts as 1
    EXPECT_EQ(projective.transform({1, 2, 3}), (Vec3{1, 2, 3}));
    projective.m[15] = 2.0f;
    // The result is divided by w, here 2, so (2, 4, 6) becomes (1, 2, 3).
    EXPECT_EQ(projective.transform({2, 4, 6}), (Vec3{1, 2, 3}));
}

// Collects what a streamed expansion hands out.
class CollectedSegments final : public preview::SegmentSink {
public:
    void take(const LineSegment& segment) override { segments.push_back(segment); }
    std::vector<LineSegment> segments;
};

// Compares values exactly but treats NaN as equal to NaN, since an unset end point is NaN and
// would otherwise differ from itself.
bool SameSegment(const LineSegment& a, const LineSegment& b) {
    const auto same = [](Vec3 p, Vec3 q) {
        return (p.x == q.x || (std::isnan(p.x) && std::isnan(q.x))) &&
               (p.y == q.y || (std::isnan(p.y) && std::isnan(q.y))) &&
               (p.z == q.z || (std::isnan(p.z) && std::isnan(q.z)));
    };
    return a.flags == b.flags && a.speed == b.speed && a.spindle == b.spindle && same(a.start, b.start) &&
           same(a.end, b.end) && a.ordinal == b.ordinal && a.line_index == b.line_index &&
           a.point_number == b.point_number && a.plane == b.plane;
}

// The kept list grows with the program however its lines are spread: many
// short moves first and the long arcs only at the end (the first lines
// promise far fewer segments than come), or the arcs first. Every segment is
// kept, in order, as the streamed expansion hands them out.
TEST(MotionInterpreterList, KeepsEverySegmentWhereverTheLongMovesAre) {
    std::vector<std::string> moves_then_arcs;
    for (int i = 0; i < 6000; ++i) moves_then_arcs.push_back("G1 X" + std::to_string(i % 97) + " Y1 F100");
    for (int i = 0; i < 40; ++i) moves_then_arcs.push_back("G2 X" + std::to_string(i % 97) + " Y1 I5 J0");
    std::vector<std::string> arcs_then_moves(moves_then_arcs.rbegin(), moves_then_arcs.rend());
    // The reversed program starts with arcs that carry no F word, so this line sets the feed they
    // run at.
    arcs_then_moves.insert(arcs_then_moves.begin(), "G1 F100");

    for (const auto* program : {&moves_then_arcs, &arcs_then_moves}) {
        MotionInterpreter kept;
        kept.update_from_commands(*program, 0.1, false);
        // A second parser, so that neither expansion starts from the state the other one left.
        MotionInterpreter streamed;
        CollectedSegments expected;
        streamed.stream_commands(
            program->size(), [program](std::size_t i) { return std::string_view((*program)[i]); }, 0.1, false,
            expected);
        // Guards the test itself: with fewer than 300 chords per arc on average, the list would
        // not have to grow far beyond what the line count suggests.
        ASSERT_GT(expected.segments.size(), 6000u + 40u * 300u) << "the arcs are cut into many chords";
        // The sizes must match before the loop indexes both lists side by side.
        ASSERT_EQ(kept.segments.size(), expected.segments.size());
        for (std::size_t i = 0; i < expected.segments.size(); ++i) {
            ASSERT_TRUE(SameSegment(kept.segments[i], expected.segments[i])) << "segment " << i;
        }
    }
}

TEST(PreviewGeometryTest, LineSegmentConstructors) {
    const LineSegment blank;
    EXPECT_EQ(blank.flags, 0);
    EXPECT_EQ(blank.speed, 0.0);
    EXPECT_EQ(blank.start, (Vec3{}));
    // NaN never equals itself, so the unset end has to be tested with isnan, not by comparison.
    EXPECT_TRUE(std::isnan(blank.end.x) && std::isnan(blank.end.y) && std::isnan(blank.end.z));
    EXPECT_EQ(blank.ordinal, -1);
    EXPECT_EQ(blank.line_index, -1);
    EXPECT_EQ(blank.point_number, -1);
    EXPECT_EQ(blank.plane, 0);
    const LineSegment made({1, 2, 3}, {4, 5, 6}, 7);
    EXPECT_EQ(made.start, (Vec3{1, 2, 3}));
    EXPECT_EQ(made.end, (Vec3{4, 5, 6}));
    EXPECT_EQ(made.line_index, 7);
    // This constructor fills in the two points and the line index; the numbering stays at -1 until
    // something sets it.
    EXPECT_EQ(made.ordinal, -1);
    EXPECT_EQ(made.point_number, -1);
}

}  // namespace

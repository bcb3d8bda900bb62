/*
 * Feeds literal controller lines to GrblStatusParser and compares the GrblState that results.
 * IsStatusReport is tested for the shape of a line alone, Apply for what it writes. Much of the
 * behaviour lies in what outlives a report: positions, offset, feed and tool-change activity stay
 * until a later report replaces them, while position_source, reported_axes, feed_reported and
 * tool_change_reported speak for the latest report only. Several tests therefore run one GrblState
 * through an ordered list of lines, and reordering those steps changes the expected values.
 */
#include "controller/grbl_status_parser.hpp"
#include "support/scoped_locale.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Taking the array by reference keeps its length in the type, so a pointer or an array of another
// size does not compile. EXPECT_FLOAT_EQ allows a few units of float rounding and does not end the
// test, so a mismatch on X still lets Y and Z be compared.
void ExpectTriple(const float (&actual)[3], float x, float y, float z, const char* what) {
    EXPECT_FLOAT_EQ(actual[0], x) << what;
    EXPECT_FLOAT_EQ(actual[1], y) << what;
    EXPECT_FLOAT_EQ(actual[2], z) << what;
}

// The line must start with '<', end with '>', hold neither bracket in between and have a non-empty
// state before the first '|'. Line endings have to be gone by then: a trailing '\r' or an embedded
// '\n' is enough to turn the line down.
TEST(GrblStatusShape, AcceptsOnlyOneBracketedReport) {
    const struct {
        const char* line;
        bool report;
    } cases[] = {
        {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>", true},
        {"<Idle>", true},
        {"<I>", true},
        {"<>", false},
        {"<|MPos:0,0,0>", false},
        {"Idle|MPos:0,0,0>", false},
        {"<Idle|MPos:0,0,0", false},
        {"<Idle|<MPos:0,0,0>", false},
        {"<Idle|MPos:0>0,0>", false},
        {"<Idle|MPos:0,0,0>\r", false},
        {"<Idle\n|MPos:0,0,0>", false},
        {"ok", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GrblStatusParser::IsStatusReport(c.line), c.report) << c.line;
}

// One report and the state expected after applying it to a new GrblState. Where the report lacks a
// field, the row holds the default that a new state keeps, such as overrides of 100 or a zero
// offset.
struct RealReport {
    const char* line;
    const char* state;
    float mpos[3];
    float wpos[3];
    float wco[3];
    int feed, spindle;
    // In the order of the Ov field: feed, rapid, spindle. Ov:120,50,90 must give a rapid override
    // of 50.
    int overrides[3];
    const char* source;
    // The numbers of the position field named by source, read as doubles. A four-axis report gives
    // four entries, {10, 20, -5, 90}, while the float triples hold the first three.
    std::vector<double> axes;
    bool tc_reported, tc_active;
};

// Reports as a GRBL 1.1 board sends them (the vendor firmware adds "TC:").
const RealReport kRealReports[] = {
    {"<Idle|MPos:0.000,0.000,0.000|FS:0,0|Pn:XYZ|WCO:0.000,0.000,0.000>", "Idle", {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
     0, 0, {100, 100, 100}, "MPos", {0, 0, 0}, false, false},
    {"<Run|MPos:1.000,2.000,3.000|FS:500,0|Ov:100,100,100>", "Run", {1, 2, 3}, {1, 2, 3}, {0, 0, 0}, 500, 0,
     {100, 100, 100}, "MPos", {1, 2, 3}, false, false},
    {"<Run|MPos:12.500,-4.250,-1.000|Bf:12,96|FS:1200,8000|WCO:2.500,0.750,-10.000|Ov:120,50,90>", "Run",
     {12.5f, -4.25f, -1}, {10, -5, 9}, {2.5f, 0.75f, -10}, 1200, 8000, {120, 50, 90}, "MPos", {12.5, -4.25, -1},
     false, false},
    {"<Hold:0|MPos:5.000,5.000,0.000|Bf:15,128|FS:0,0|TC:0>", "Hold:0", {5, 5, 0}, {5, 5, 0}, {0, 0, 0}, 0, 0,
     {100, 100, 100}, "MPos", {5, 5, 0}, true, false},
    {"<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:1>", "Idle", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0, {100, 100, 100},
     "MPos", {0, 0, 0}, true, true},
    {"<Jog|WPos:1.500,-2.000,0.250|Bf:14,120|FS:1000,0>", "Jog", {1.5f, -2, 0.25f}, {1.5f, -2, 0.25f}, {0, 0, 0},
     1000, 0, {100, 100, 100}, "WPos", {1.5, -2, 0.25}, false, false},
    {"<Door:1|MPos:0.000,0.000,0.000|F:300>", "Door:1", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 300, 0, {100, 100, 100},
     "MPos", {0, 0, 0}, false, false},
    {"<Idle|MPos:10.000,20.000,-5.000,90.000|FS:0,0>", "Idle", {10, 20, -5}, {10, 20, -5}, {0, 0, 0}, 0, 0,
     {100, 100, 100}, "MPos", {10, 20, -5, 90}, false, false},
    {"<Alarm|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|Pn:P|A:SF>", "Alarm", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 0,
     {100, 100, 100}, "MPos", {0, 0, 0}, false, false},
};

// A new state for each row keeps the offset of one report out of the next one's wpos. Work
// position is machine position minus offset: in the third row X is 12.5 - 2.5 = 10, Y is -4.25 -
// 0.75 = -5 and Z is -1 + 10 = 9.
TEST(GrblStatusApply, RealReportsFromAFreshState) {
    for (const RealReport& c : kRealReports) {
        SCOPED_TRACE(c.line);
        GrblState state;
        ASSERT_TRUE(GrblStatusParser::Apply(c.line, state));
        EXPECT_EQ(state.state, c.state);
        ExpectTriple(state.mpos, c.mpos[0], c.mpos[1], c.mpos[2], "mpos");
        ExpectTriple(state.wpos, c.wpos[0], c.wpos[1], c.wpos[2], "wpos");
        ExpectTriple(state.wco, c.wco[0], c.wco[1], c.wco[2], "wco");
        EXPECT_EQ(state.feed, c.feed);
        EXPECT_EQ(state.spindle, c.spindle);
        EXPECT_EQ(state.feed_override, c.overrides[0]);
        EXPECT_EQ(state.rapid_override, c.overrides[1]);
        EXPECT_EQ(state.spindle_override, c.overrides[2]);
        EXPECT_EQ(state.position_source, c.source);
        EXPECT_EQ(state.reported_axes, c.axes);
        EXPECT_EQ(state.tool_change_reported, c.tc_reported);
        EXPECT_EQ(state.tool_change_active, c.tc_active);
    }
}

TEST(GrblStatusApply, PositionsFollowTheOffsetOfEarlierReports) {
    GrblState state;
    ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1.000,2.000,3.000|FS:0,0|WCO:0.500,0.500,0.500>", state));
    ExpectTriple(state.wpos, 0.5f, 1.5f, 2.5f, "MPos minus WCO");

    // An offset without a position still moves wpos, which is worked out again from the stored
    // mpos: X becomes 1 - 10 = -9.
    ASSERT_TRUE(GrblStatusParser::Apply("<Idle|WCO:10.000,0.000,0.000>", state));
    ExpectTriple(state.mpos, 1, 2, 3, "MPos kept");
    ExpectTriple(state.wpos, -9, 2, 3, "WPos from the previous MPos and the new WCO");

    // Here the sum runs the other way, mpos = wpos + wco, with the offset stored in the step
    // before: X is 1 + 10 = 11. position_source names the field that was received, not the one
    // derived from it.
    ASSERT_TRUE(GrblStatusParser::Apply("<Run|WPos:1.000,2.000,3.000|FS:100,0>", state));
    ExpectTriple(state.mpos, 11, 2, 3, "WPos plus the earlier WCO");
    EXPECT_EQ(state.position_source, "WPos");
}

// Just a single field of exactly "0" or "1" counts. With TC:2, TC:10, an empty value or a repeated
// field, tool_change_reported is false and tool_change_active keeps its value, so a damaged TC:0
// cannot end a tool change that is still active.
TEST(GrblStatusApply, ToolChangeFieldSequence) {
    const struct {
        const char* line;
        bool reported;
        bool active;
    } steps[] = {
        {"<Idle|MPos:0,0,0|TC:1>", true, true},
        {"<Idle|MPos:0,0,0>", false, true},
        {"<Idle|MPos:0,0,0|TC:2>", false, true},
        {"<Idle|MPos:0,0,0|TC:10>", false, true},
        {"<Idle|MPos:0,0,0|TC:>", false, true},
        {"<Idle|MPos:0,0,0|TC:0|TC:0>", false, true},
        {"<Idle|MPos:0,0,0|TC:0>", true, false},
        {"<Idle|MPos:0,0,0|TC:1>\r", false, false},
    };
    GrblState state;
    for (const auto& step : steps) {
        // The result is not checked, because the last step ends in '\r' and is no report. It must
        // still clear tool_change_reported.
        GrblStatusParser::Apply(step.line, state);
        EXPECT_EQ(state.tool_change_reported, step.reported) << step.line;
        EXPECT_EQ(state.tool_change_active, step.active) << step.line;
    }
}

// Whether the report itself gave a feed: the feed of an earlier report is
// kept, but it is not this report's word.
TEST(GrblStatusApply, FeedReportedFollowsTheFeedFields) {
    // The steps build on each other. FS:x,0 yields no number, so the 1200 of the step before stays
    // and feed_reported is false. The last line repeats a good report with a '\r' added: the flag
    // falls, the feed of 600 remains.
    const struct {
        const char* line;
        bool reported;
        int feed;
    } steps[] = {
        {"<Jog|MPos:0,0,0|FS:3000,0>", true, 3000},
        {"<Jog|MPos:1,0,0>", false, 3000},
        {"<Jog|MPos:1,0,0|F:1200>", true, 1200},
        {"<Jog|MPos:1,0,0|FS:x,0>", false, 1200},
        {"<Jog>", false, 1200},
        {"<Hold:1|MPos:1,0,0|FS:600,0>", true, 600},
        {"<Hold:1|MPos:1,0,0|FS:600,0>\r", false, 600},
    };
    GrblState state;
    for (const auto& step : steps) {
        GrblStatusParser::Apply(step.line, state);
        EXPECT_EQ(state.feed_reported, step.reported) << step.line;
        EXPECT_EQ(state.feed, step.feed) << step.line;
    }
}

// GRBL sends "Pn:" only while a pin is triggered: a full report without it
// means every pin is clear; a report with nothing but the state says nothing.
TEST(GrblStatusApply, InputPinsFollowThePnField) {
    // Of two Pn fields the first one counts, so Pn:Y followed by Pn:Z gives "Y". The step after it
    // has fields but no Pn and must empty the pins, whereas the bare <Idle> keeps the "X" of the
    // step before.
    const struct {
        const char* line;
        const char* pins;
    } steps[] = {
        {"<Alarm|MPos:0.000,0.000,0.000|FS:0,0|Pn:X|WCO:0.000,0.000,0.000>", "X"},
        {"<Idle>", "X"},
        {"<Idle|MPos:0,0,0|Bf:15,127|FS:0,0|Pn:PZ>", "PZ"},
        {"<Idle|MPos:0,0,0|FS:0,0|Pn:P|TC:0>", "P"},
        {"<Idle|MPos:0,0,0|FS:0,0|Pn:Y|Pn:Z>", "Y"},
        {"<Idle|MPos:0,0,0|FS:0,0>", ""},
        {"<Idle|MPos:0,0,0|Pn:X", ""},  // not a report
    };
    GrblState state;
    for (const auto& step : steps) {
        GrblStatusParser::Apply(step.line, state);
        EXPECT_EQ(state.input_pins, step.pins) << step.line;
    }
}

TEST(GrblStatusApply, StrictAndLenientReadingsOfMalformedPositions) {
    // Each position is read twice. The lenient reading fills mpos number by number and stops at
    // the first bad one, so "1,2" leaves the old 9 in Z. The strict reading sets position_source
    // and reported_axes together or not at all: it needs three finite numbers and a field that is
    // not repeated, but allows blanks, a plus sign and one trailing comma. "0x10" shows the
    // difference: the lenient scan takes the 0 and stops at the x, the strict one refuses the
    // field.
    const struct {
        const char* line;
        float mpos[3];
        const char* source;
        std::vector<double> axes;
    } cases[] = {
        // Previous position is (7, 8, 9) in every case.
        {"<Idle|MPos:1,2,3|MPos:4,5,6>", {1, 2, 3}, "", {}},
        {"<Idle|MPos:1,2>", {1, 2, 9}, "", {}},
        {"<Idle|MPos:1,2,3,>", {1, 2, 3}, "MPos", {1, 2, 3}},
        {"<Idle|MPos:1,,3>", {1, 8, 9}, "", {}},
        {"<Idle|MPos: 1 , +2,\t3>", {1, 8, 9}, "MPos", {1, 2, 3}},
        {"<Idle|MPos:1,2,3,|WPos:4,5,6>", {1, 2, 3}, "MPos", {1, 2, 3}},
        {"<Idle|MPos:1,2,x|WPos:4,5,6>", {1, 2, 9}, "WPos", {4, 5, 6}},
        {"<Idle|MPos:nan,2,3>", {7, 8, 9}, "", {}},
        {"<Idle|MPos:1,inf,3>", {1, 8, 9}, "", {}},
        {"<Idle|MPos:0x10,2,3>", {0, 8, 9}, "", {}},
        // Finite as a double (strict reading), beyond float range (lenient one).
        {"<Idle|MPos:1e39,2,3>", {7, 8, 9}, "MPos", {1e39, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        GrblState state;
        state.mpos[0] = 7;
        state.mpos[1] = 8;
        state.mpos[2] = 9;
        // Apply returns true even when both readings fail, so its result says that the line has
        // the shape of a report, not that a position was found.
        ASSERT_TRUE(GrblStatusParser::Apply(c.line, state));
        ExpectTriple(state.mpos, c.mpos[0], c.mpos[1], c.mpos[2], "mpos");
        EXPECT_EQ(state.position_source, c.source);
        EXPECT_EQ(state.reported_axes, c.axes);
    }
}

TEST(GrblStatusApply, NonNumbersNeverReachTheState) {
    GrblState state;
    ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1,2,3|FS:100,200|WCO:1,1,1|Ov:90,80,70>", state));
    // The first number of each of these fields is unusable: nan, inf, or an override too large for
    // an int. The values of the report before must stay.
    ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1,2,3|FS:nan,inf|WCO:inf,nan,0x1p3|Ov:99999999999,80,70>", state));
    ExpectTriple(state.wco, 1, 1, 1, "wco kept");
    EXPECT_EQ(state.feed, 100);
    EXPECT_EQ(state.spindle, 200);
    EXPECT_EQ(state.feed_override, 90);

    // An offset that would make the work position overflow keeps it.
    ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:3e38,0,0|WCO:-3e38,0,0>", state));
    // 3e38 minus -3e38 is 6e38, above the float maximum of about 3.4e38. Work X therefore keeps
    // the 0 that came from 1 - 1.
    EXPECT_FLOAT_EQ(state.wpos[0], 0.0f);
}

TEST(GrblStatusApply, PartialScansKeepTheRest) {
    GrblState state;
    state.spindle = 42;
    // Feed and overrides are read as integers from left to right. "1200.5" gives 1200, then a '.'
    // stands where the comma should be, so the 300 is not reached. In "110,x,70" the x likewise
    // stops the scan before the good 70.
    ASSERT_TRUE(GrblStatusParser::Apply("<Run|MPos:0,0,0|FS:1200.5,300|Ov:110,x,70>", state));
    EXPECT_EQ(state.feed, 1200);
    EXPECT_EQ(state.spindle, 42);
    EXPECT_EQ(state.feed_override, 110);
    EXPECT_EQ(state.rapid_override, 100);
    EXPECT_EQ(state.spindle_override, 100);
}

TEST(GrblStatusApply, NotAReport) {
    GrblState state;
    ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1,2,3|TC:0>", state));
    ASSERT_TRUE(state.tool_change_reported);

    // Lines not beginning with '<' change nothing at all.
    for (const char* line : {"", "ok", "[MSG:Reset to continue]"}) {
        EXPECT_FALSE(GrblStatusParser::Apply(line, state)) << line;
        EXPECT_TRUE(state.tool_change_reported) << line;
        EXPECT_EQ(state.position_source, "MPos") << line;
    }
    // A malformed report clears the per-report fields but nothing else.
    for (const char* line : {"<Run|MPos:9,9,9|<TC:0>", "<Run|MPos:9>9,9|TC:0>", "<Run|MPos:9,9,9|TC:0>\r"}) {
        // The good report is applied again in each round. Without it the second malformed line
        // would find the per-report fields already empty, and the checks below would prove
        // nothing.
        ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1,2,3|TC:0>", state));
        EXPECT_FALSE(GrblStatusParser::Apply(line, state)) << line;
        EXPECT_FALSE(state.tool_change_reported) << line;
        EXPECT_TRUE(state.position_source.empty()) << line;
        EXPECT_TRUE(state.reported_axes.empty()) << line;
        EXPECT_EQ(state.state, "Idle") << line;
        ExpectTriple(state.mpos, 1, 2, 3, line);
    }
}

// A report with the state alone is accepted, yet the state text is not taken over: it stays "Run"
// after <Idle>. The exception to keeping is position_source, which is cleared because this report
// gave no position.
TEST(GrblStatusApply, StateOnlyReportKeepsEverything) {
    GrblState state;
    ASSERT_TRUE(GrblStatusParser::Apply("<Run|MPos:1,2,3|FS:10,20>", state));
    EXPECT_TRUE(GrblStatusParser::Apply("<Idle>", state));
    EXPECT_EQ(state.state, "Run");
    ExpectTriple(state.mpos, 1, 2, 3, "mpos");
    EXPECT_EQ(state.feed, 10);
    EXPECT_TRUE(state.position_source.empty());
}

TEST(GrblStatusApply, NumbersIgnoreACommaDecimalProcessLocale) {
    // In this locale the C library's own number functions expect a comma, so they would read
    // "1.250" as 1 and stop at the point. The next line makes a missing locale fail the test,
    // since without it the test would pass without having tried anything.
    const palvorin::test::ScopedLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.active()) << "locale de_DE.UTF-8 is missing";
    GrblState state;
    const bool applied = GrblStatusParser::Apply("<Idle|MPos:1.250,2.500,-0.750|FS:0,0>", state);
    ASSERT_TRUE(applied);
    ExpectTriple(state.mpos, 1.25f, 2.5f, -0.75f, "mpos");
    EXPECT_EQ(state.reported_axes, (std::vector<double>{1.25, 2.5, -0.75}));
}

}  // namespace

// What the board is doing, read from its reports and the lines it has not
// answered: one table with every case the stop has had to learn, so that a
// new row cannot quietly undo an old one.

#include "controller/board_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/grbl_status_parser.hpp"

namespace palvorin::test {
namespace {

// A status report as the board sends it, read by the controller's parser.
GrblState Read(const std::string& line) {
    GrblState state;
    EXPECT_TRUE(GrblStatusParser::Apply(line, state)) << line;
    return state;
}

// A homing line: the driver writes one alone and at rest.
const UnansweredLine kHomingLine{true};

// A move or any other line that is not homing.
const UnansweredLine kMoveLine{false};

struct ActivityCase {
    const char* name;
    // Reports in the order the board sent them (the last one counts, the
    // one before it is what a change is measured against).
    std::vector<std::string> reports;
    // The board answered a homing line after the last report.
    bool homing_answered = false;
    // The board said "ALARM:n" after the last report.
    bool alarm_line = false;
    std::optional<UnansweredLine> oldest;
    BoardActivity expected;
};

void PrintTo(const ActivityCase& c, std::ostream* os) { *os << c.name; }

class BoardWatchActivity : public ::testing::TestWithParam<ActivityCase> {};

TEST_P(BoardWatchActivity, IsReadFromTheReportsAndTheLinesInFlight) {
    const ActivityCase& c = GetParam();
    BoardWatch watch;
    for (const std::string& report : c.reports) watch.Report(Read(report));
    if (c.homing_answered) watch.HomingAnswered();
    if (c.alarm_line) watch.Alarm();
    EXPECT_EQ(BoardActivityName(watch.Activity(c.oldest)), std::string(BoardActivityName(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardWatchActivity,
    ::testing::Values(
        ActivityCase{"NothingReported", {}, false, false, std::nullopt, BoardActivity::Unknown},
        ActivityCase{"Idle", {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false, std::nullopt,
                     BoardActivity::Idle},
        // A running program, and a board that ran on after a hold lost on
        // the link or ignored: Run.
        ActivityCase{"Run", {"<Run|MPos:1.000,0.000,0.000|FS:600,0>", "<Run|MPos:3.000,0.000,0.000|FS:600,0>"},
                     false, false, kMoveLine, BoardActivity::Moving},
        // A hold taking effect: GRBL slows the machine down at its
        // accelerations, for seconds when they are low.
        ActivityCase{"HoldSlowingDown",
                     {"<Hold:1|MPos:3.000,0.000,0.000|FS:400,0>", "<Hold:1|MPos:4.000,0.000,0.000|FS:400,0>"}, false,
                     false, kMoveLine, BoardActivity::SlowingDown},
        ActivityCase{"HoldFeedFalling",
                     {"<Hold:1|MPos:4.000,0.000,0.000|FS:400,0>", "<Hold:1|MPos:4.000,0.000,0.000|FS:200,0>"}, false,
                     false, kMoveLine, BoardActivity::SlowingDown},
        // A stuck hold: Hold:1 with nothing changing.
        ActivityCase{"HoldStuck",
                     {"<Hold:1|MPos:4.000,0.000,0.000|FS:0,0>", "<Hold:1|MPos:4.000,0.000,0.000|FS:0,0>"}, false, false,
                     kMoveLine, BoardActivity::Stalled},
        ActivityCase{"HoldComplete", {"<Hold:1|MPos:4.000,0.000,0.000|FS:100,0>", "<Hold:0|MPos:4.100,0.000,0.000|FS:0,0>"},
                     false, false, kMoveLine, BoardActivity::Held},
        // GRBL reports Jog while a held or cancelled jog slows down, its
        // feed falling; a jog whose hold was lost runs on at its feed.
        ActivityCase{"JogFeedFalls", {"<Jog|MPos:0.000,0.000,0.000|FS:3000,0>", "<Jog|MPos:20.000,0.000,0.000|FS:2000,0>"},
                     false, false, std::nullopt, BoardActivity::JogSlowingDown},
        ActivityCase{"JogFullFeed", {"<Jog|MPos:0.000,0.000,0.000|FS:3000,0>", "<Jog|MPos:25.000,0.000,0.000|FS:3000,0>"},
                     false, false, std::nullopt, BoardActivity::Jogging},
        // The jog's first report: the machine stood before, no feed to
        // compare with (a jog held as it began may already slow down).
        ActivityCase{"JogBegun", {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>", "<Jog|MPos:2.000,0.000,0.000|FS:450,0>"},
                     false, false, std::nullopt, BoardActivity::JogBegun},
        ActivityCase{"JogFeedRises", {"<Jog|MPos:0.000,0.000,0.000|FS:2000,0>", "<Jog|MPos:15.000,0.000,0.000|FS:3000,0>"},
                     false, false, std::nullopt, BoardActivity::Jogging},
        // A board that reports no feed: a moving jog may be slowing down.
        ActivityCase{"JogWithoutFeedMoving", {"<Jog|MPos:0.000,0.000,0.000>", "<Jog|MPos:20.000,0.000,0.000>"}, false,
                     false, std::nullopt, BoardActivity::JogSlowingDown},
        ActivityCase{"JogWithoutFeedStanding", {"<Jog|MPos:20.000,0.000,0.000>", "<Jog|MPos:20.000,0.000,0.000>"},
                     false, false, std::nullopt, BoardActivity::Stalled},
        // Homing: the board reports Home for a cycle it has not answered.
        ActivityCase{"HomeReported", {"<Home|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false, kHomingLine,
                     BoardActivity::Homing},
        ActivityCase{"HomeReportedByABoardHomingOnItsOwn", {"<Home|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false,
                     std::nullopt, BoardActivity::Homing},
        // GRBL's last report before its "ok" to "$H" says Home: once the
        // line is answered, that Home tells of a cycle that has ended.
        ActivityCase{"HomeReportedBeforeTheAnswer", {"<Home|MPos:0.000,0.000,0.000|FS:0,0>"}, true, false,
                     std::nullopt, BoardActivity::Idle},
        // GRBL answers no status request while it homes: a "$H" the driver
        // wrote alone and at rest is homing until the board answers it,
        // whatever the report before it said.
        ActivityCase{"HomingLineWrittenAtRest", {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false, kHomingLine,
                     BoardActivity::Homing},
        ActivityCase{"HomingLineWrittenInAlarm", {"<Alarm|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false,
                     kHomingLine, BoardActivity::Homing},
        ActivityCase{"HomingLineBeforeAnyReport", {}, false, false, kHomingLine, BoardActivity::Homing},
        // The oldest line is a move: the board does what its reports show.
        ActivityCase{"MoveLineOldest", {"<Run|MPos:5.000,0.000,0.000|FS:600,0>"}, false, false, kMoveLine,
                     BoardActivity::Moving},
        ActivityCase{"MoveLineOldestBeforeAnyReport", {}, false, false, kMoveLine, BoardActivity::Unknown},
        // The tool magazine changes a tool on its own and takes no hold:
        // moving, or standing paused inside its change (Idle with TC:1),
        // the change is under way until TC:0.
        ActivityCase{"ToolChangeMoving",
                     {"<Run|MPos:0.000,0.000,0.000|FS:1200,0|TC:1>", "<Run|MPos:8.000,0.000,0.000|FS:1200,0|TC:1>"},
                     false, false, std::nullopt, BoardActivity::ChangingTool},
        ActivityCase{"ToolChangeRunStanding",
                     {"<Run|MPos:8.000,0.000,0.000|FS:0,0|TC:1>", "<Run|MPos:8.000,0.000,0.000|FS:0,0|TC:1>"}, false,
                     false, std::nullopt, BoardActivity::ChangingTool},
        ActivityCase{"ToolChangePaused",
                     {"<Run|MPos:8.000,0.000,0.000|FS:1200,0|TC:1>", "<Idle|MPos:8.000,0.000,0.000|FS:0,0|TC:1>"},
                     false, false, std::nullopt, BoardActivity::ToolChangePaused},
        // A board that took a hold inside the change stands held and cannot
        // finish it.
        ActivityCase{"ToolChangeHeld", {"<Hold:0|MPos:8.000,0.000,0.000|FS:0,0|TC:1>"}, false, false, std::nullopt,
                     BoardActivity::Held},
        ActivityCase{"ToolChangeOver",
                     {"<Idle|MPos:8.000,0.000,0.000|FS:0,0|TC:1>", "<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:0>"},
                     false, false, std::nullopt, BoardActivity::Idle},
        ActivityCase{"AlarmInsideAToolChange", {"<Alarm|MPos:8.000,0.000,0.000|FS:0,0|TC:1>"}, false, false,
                     std::nullopt, BoardActivity::Alarm},
        // A door: parking as it opens, at rest, restoring as it closes.
        ActivityCase{"DoorParking", {"<Door:2|MPos:1.000,0.000,5.000|FS:500,0>", "<Door:2|MPos:1.000,0.000,9.000|FS:500,0>"},
                     false, false, kMoveLine, BoardActivity::SlowingDown},
        ActivityCase{"DoorAjar", {"<Door:1|MPos:1.000,0.000,9.000|FS:0,0>"}, false, false, kMoveLine,
                     BoardActivity::Held},
        ActivityCase{"DoorClosedReady", {"<Door:0|MPos:1.000,0.000,9.000|FS:0,0>"}, false, false, kMoveLine,
                     BoardActivity::Held},
        ActivityCase{"DoorRestoring", {"<Door:3|MPos:1.000,0.000,9.000|FS:500,0>", "<Door:3|MPos:1.000,0.000,6.000|FS:500,0>"},
                     false, false, kMoveLine, BoardActivity::SlowingDown},
        // Alarm, from a report or from the board's "ALARM:n" line, which
        // also ends a homing cycle.
        ActivityCase{"AlarmReported", {"<Alarm|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false, std::nullopt,
                     BoardActivity::Alarm},
        ActivityCase{"AlarmLineWhileRunning", {"<Run|MPos:5.000,0.000,0.000|FS:600,0>"}, false, true, kMoveLine,
                     BoardActivity::Alarm},
        ActivityCase{"Sleep", {"<Sleep|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false, std::nullopt,
                     BoardActivity::Sleeping},
        ActivityCase{"Check", {"<Check|MPos:0.000,0.000,0.000|FS:0,0>"}, false, false, kMoveLine,
                     BoardActivity::Checking}),
    [](const ::testing::TestParamInfo<ActivityCase>& info) { return std::string(info.param.name); });

// The board's word counts until it resets: then nothing is known until its
// next report, whatever it said before.
TEST(BoardWatch, AResetForgetsWhatTheBoardShowed) {
    BoardWatch watch;
    watch.Report(Read("<Home|MPos:0.000,0.000,0.000|FS:0,0>"));
    ASSERT_EQ(watch.Activity(std::nullopt), BoardActivity::Homing);
    watch.Forget();
    EXPECT_EQ(watch.Activity(std::nullopt), BoardActivity::Unknown);
    EXPECT_FALSE(watch.LastReport().has_value());
    watch.Report(Read("<Idle|MPos:0.000,0.000,0.000|FS:0,0>"));
    EXPECT_EQ(watch.Activity(std::nullopt), BoardActivity::Idle);
}

// A homing answered, then a new report of Home: a cycle the board runs on
// its own again.
TEST(BoardWatch, AHomeReportAfterTheAnswerIsHomingAgain) {
    BoardWatch watch;
    watch.Report(Read("<Home|MPos:0.000,0.000,0.000|FS:0,0>"));
    watch.HomingAnswered();
    ASSERT_EQ(watch.Activity(std::nullopt), BoardActivity::Idle);
    watch.Report(Read("<Home|MPos:0.000,0.000,0.000|FS:0,0>"));
    EXPECT_EQ(watch.Activity(std::nullopt), BoardActivity::Homing);
}

// What the stop and the command line make of each activity.
TEST(BoardActivity, WhatEachActivityMeansForAStop) {
    struct Row {
        BoardActivity activity;
        bool stands;
        bool ignores_hold;
        bool progress;
        bool runs_on;
        bool holds_work;
    };
    const Row rows[] = {
        {BoardActivity::Unknown, false, false, false, false, false},
        {BoardActivity::Idle, true, false, false, false, false},
        {BoardActivity::Held, true, false, false, false, true},
        {BoardActivity::Moving, false, false, false, true, true},
        {BoardActivity::SlowingDown, false, false, true, false, true},
        {BoardActivity::Stalled, false, false, false, false, true},
        {BoardActivity::Jogging, false, false, false, true, true},
        {BoardActivity::JogSlowingDown, false, false, true, false, true},
        {BoardActivity::JogBegun, false, false, false, false, true},
        {BoardActivity::Homing, false, true, false, false, true},
        {BoardActivity::ChangingTool, false, false, true, false, true},
        {BoardActivity::ToolChangePaused, false, false, true, false, true},
        {BoardActivity::Alarm, true, true, false, false, false},
        {BoardActivity::Sleeping, true, true, false, false, false},
        {BoardActivity::Checking, true, true, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(BoardActivityName(row.activity));
        EXPECT_EQ(Stands(row.activity), row.stands);
        EXPECT_EQ(IgnoresFeedHold(row.activity), row.ignores_hold);
        EXPECT_EQ(ShowsProgress(row.activity), row.progress);
        EXPECT_EQ(RunsOn(row.activity), row.runs_on);
        EXPECT_EQ(HoldsWork(row.activity), row.holds_work);
    }
}

}  // namespace
}  // namespace palvorin::test

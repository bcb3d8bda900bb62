// The stop's wait for a held machine to stand: progress between reports,
// the stall limit, and the bound that follows the board's settings.

#include "controller/stop_hold_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = StopHoldWait::TimePoint;

constexpr std::chrono::milliseconds kStall{2000};
constexpr std::chrono::milliseconds kCap{20000};

using A = BoardActivity;

struct BoundCase {
    const char* name;
    std::vector<GrblMachineSetting> settings;
    int feed_at_hold;
    std::optional<int> feed_after;  // a report after the hold
    std::chrono::milliseconds bound;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class StopHoldBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(StopHoldBound, FollowsTheFastestFeedAndTheSlowestAcceleration) {
    const BoundCase& c = GetParam();
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : c.settings) wait.LearnSetting(setting);
    const TimePoint start{};
    wait.Begin(start, A::Moving, c.feed_at_hold, kStall, kCap);
    if (c.feed_after) wait.Observe(start + 200ms, A::SlowingDown, *c.feed_after, true);
    EXPECT_EQ(wait.Bound(0ms), c.bound);
    // The report that shows the machine standing has to be asked for and
    // come back over the link: two of its round trips are added, beyond the
    // cap too (it bounds what the machine needs, not the link's way).
    EXPECT_EQ(wait.Bound(1500ms), c.bound + 3000ms);
    EXPECT_EQ(wait.Bound(6000ms), c.bound + 12000ms);
}
const std::vector<GrblMachineSetting> kMm10 = {{13, "0"}, {120, "200.000"}, {121, "100.000"}, {122, "10.000"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, StopHoldBound,
    ::testing::Values(
        // 3000 mm/min = 50 mm/s at 10 mm/s²: 5 s to stop, twice that and 1 s.
        BoundCase{"SlowestAxis", kMm10, 3000, std::nullopt, 11000ms},
        // The highest feed reported at or after the hold.
        BoundCase{"HigherFeedAfterTheHold", kMm10, 600, 1200, 5000ms},
        BoundCase{"FallingFeedAfterTheHold", kMm10, 1200, 600, 5000ms},
        BoundCase{"Standing", kMm10, 0, std::nullopt, 1000ms},
        // $13=1: 100 in/min = 2540 mm/min.
        BoundCase{"InchReports", {{13, "1"}, {120, "100"}, {121, "100"}, {122, "100"}}, 100, std::nullopt, 1847ms},
        // $13 unknown (only the accelerations were written): taken as inches.
        BoundCase{"UnitsUnknown", {{120, "100"}, {121, "100"}, {122, "100"}}, 100, std::nullopt, 1847ms},
        // An acceleration missing or not positive: the cap.
        BoundCase{"AxisUnknown", {{13, "0"}, {120, "10"}, {121, "10"}}, 600, std::nullopt, kCap},
        BoundCase{"AxisZero", {{13, "0"}, {120, "10"}, {121, "10"}, {122, "0"}}, 600, std::nullopt, kCap},
        BoundCase{"NothingKnown", {}, 600, std::nullopt, kCap},
        // The cap bounds what the settings give.
        BoundCase{"BeyondTheCap", {{13, "0"}, {120, "1"}, {121, "1"}, {122, "1"}}, 6000, std::nullopt, kCap},
        // Other settings change nothing.
        BoundCase{"OtherSettings", {{13, "0"}, {120, "10"}, {121, "10"}, {122, "10"}, {110, "1"}}, 600, std::nullopt,
                  3000ms},
        // A value that cannot be read leaves its setting unknown: the cap,
        // or inches for the units.
        BoundCase{"UnreadableValue", {{13, "0"}, {120, "10"}, {121, "10"}, {122, "10"}, {122, "fast"}}, 600,
                  std::nullopt, kCap},
        BoundCase{"UnreadableUnits", {{13, "0"}, {120, "100"}, {121, "100"}, {122, "100"}, {13, "?"}}, 100,
                  std::nullopt, 1847ms}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(StopHoldWait, ForgottenSettingsLeaveTheCap) {
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    wait.ForgetSettings();
    wait.Begin(TimePoint{}, A::Moving, 600, kStall, kCap);
    EXPECT_EQ(wait.Bound(0ms), kCap);
}

// Two reports in a row asked for after the hold that show no progress, and
// the stall limit (with the link's round trip) since the first of them: a
// report that shows progress starts the count again.
TEST(StopHoldWait, TheStallLimitCountsFromTheFirstOfTwoReportsWithoutProgress) {
    StopHoldWait wait;
    const TimePoint start{};
    wait.Begin(start, A::Moving, 600, kStall, kCap);
    wait.Observe(start + 200ms, A::SlowingDown, 400, true);
    wait.Observe(start + 400ms, A::Stalled, 300, true);
    EXPECT_FALSE(wait.GivesUp(start + 400ms + kStall, 0ms)) << "one report without progress";
    wait.Observe(start + 600ms, A::SlowingDown, 200, true);
    wait.Observe(start + 800ms, A::Stalled, 200, true);
    wait.Observe(start + 1000ms, A::Stalled, 200, true);
    EXPECT_FALSE(wait.GivesUp(start + 800ms + kStall - 1ms, 0ms));
    EXPECT_TRUE(wait.GivesUp(start + 800ms + kStall, 0ms));
    EXPECT_TRUE(wait.Stalled(start + 800ms + kStall, 0ms));
    EXPECT_FALSE(wait.BoundReached(start + 800ms + kStall, 0ms)) << "stalled, not bounded";
    // On a link whose answers take 1.5 s, that much longer.
    EXPECT_FALSE(wait.GivesUp(start + 800ms + kStall + 1499ms, 1500ms));
    EXPECT_TRUE(wait.GivesUp(start + 800ms + kStall + 1500ms, 1500ms));
    EXPECT_EQ(wait.Waited(start + 3333ms), 3333ms);
}

// Reports made before the hold (answers to requests written before it) show
// nothing of it, and no report at all is no stall: only the bound ends the
// wait then (a board that answers nothing is the controller's to judge, by
// the requests it loses).
TEST(StopHoldWait, OnlyReportsAskedForAfterTheHoldShowAStall) {
    StopHoldWait wait;
    const TimePoint start{};
    wait.Begin(start, A::Moving, 600, kStall, kCap);
    for (auto at = 200ms; at <= 5000ms; at += 200ms) wait.Observe(start + at, A::Moving, 600, false);
    EXPECT_FALSE(wait.GivesUp(start + kCap - 1ms, 0ms));
    EXPECT_TRUE(wait.GivesUp(start + kCap, 0ms));

    StopHoldWait silent;
    silent.Begin(start, A::Idle, 0, kStall, kCap);
    EXPECT_FALSE(silent.GivesUp(start + kCap - 1ms, 0ms));
    EXPECT_TRUE(silent.BoundReached(start + kCap, 0ms));
}

// One report after the hold: whether what the board does shows progress
// (two such reports then end nothing) and whether it shows a board that did
// not take the hold. What the board does is read elsewhere
// (board_watch_test.cpp).
struct ReportCase {
    A activity;
    bool progress;
    bool not_taken;
};

TEST(StopHoldWait, ProgressAndAHoldNotTakenFollowWhatTheBoardDoes) {
    const ReportCase cases[] = {
        {A::SlowingDown, true, false},   {A::JogSlowingDown, true, false}, {A::ChangingTool, true, false},
        {A::ToolChangePaused, true, false}, {A::Moving, false, true},     {A::Jogging, false, true},
        {A::Stalled, false, false},      {A::Held, false, false},          {A::Idle, false, false},
        {A::Homing, false, false},       {A::Alarm, false, false},         {A::Unknown, false, false},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(BoardActivityName(c.activity));
        StopHoldWait wait;
        const TimePoint start{};
        wait.Begin(start, A::Moving, 600, kStall, kCap);
        wait.Observe(start + 500ms, c.activity, 300, true);
        wait.Observe(start + 700ms, c.activity, 300, true);
        EXPECT_EQ(wait.Stalled(start + 500ms + kStall, 0ms), !c.progress);
        EXPECT_EQ(wait.HoldNotTaken(), c.not_taken);
    }
}

// While the magazine changes a tool the wait may last the cap, whatever the
// machine's feed: the change is the board's own, and the stop resets once
// it has ended and the machine stands.
TEST(StopHoldWait, AToolChangeIsBoundByTheCap) {
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    const TimePoint start{};
    wait.Begin(start, A::Moving, 600, kStall, kCap);  // 1 s to stop: 3 s
    EXPECT_EQ(wait.Bound(0ms), 3000ms);
    for (auto at = 200ms; at <= 6000ms; at += 200ms) {
        // Moving, then paused inside the change.
        wait.Observe(start + at, at < 3000ms ? A::ChangingTool : A::ToolChangePaused, at < 3000ms ? 600 : 0, true);
        EXPECT_FALSE(wait.GivesUp(start + at, 0ms)) << at.count();
    }
    EXPECT_EQ(wait.Bound(0ms), kCap);
    EXPECT_FALSE(wait.BoundReached(start + kCap - 1ms, 0ms));
    EXPECT_TRUE(wait.BoundReached(start + kCap, 0ms));
    wait.Observe(start + 6200ms, A::Idle, 0, true);
    EXPECT_EQ(wait.Bound(0ms), 3000ms);
}

// A machine that moves on while the board reports Run has not taken the
// hold: however far it goes, that is no progress. Once the board slows it
// down, that is progress.
TEST(StopHoldWait, MotionOutsideAHoldIsNoProgress) {
    StopHoldWait wait;
    const TimePoint start{};
    wait.Begin(start, A::Moving, 600, kStall, kCap);
    for (auto at = 200ms; at <= 1800ms; at += 200ms) wait.Observe(start + at, A::Moving, 600, true);
    EXPECT_TRUE(wait.HoldNotTaken());
    EXPECT_FALSE(wait.GivesUp(start + 200ms + kStall - 1ms, 0ms));
    EXPECT_TRUE(wait.GivesUp(start + 200ms + kStall, 0ms));

    StopHoldWait taken;
    taken.Begin(start, A::Moving, 600, kStall, kCap);
    taken.Observe(start + 200ms, A::Moving, 600, true);
    taken.HoldSentAgain(start + 200ms);
    taken.Observe(start + 400ms, A::SlowingDown, 400, true);
    taken.Observe(start + 600ms, A::SlowingDown, 300, true);
    EXPECT_FALSE(taken.HoldNotTaken());
    EXPECT_FALSE(taken.GivesUp(start + 200ms + kStall, 0ms));
}

// A hold sent again: the machine's own bound counts from it, the cap still
// from the first one.
TEST(StopHoldWait, TheBoundCountsFromTheLastHoldWithinTheCap) {
    const TimePoint start{};
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    wait.Begin(start, A::Moving, 600, kStall, kCap);  // 1 s to stop: 3 s
    wait.HoldSentAgain(start + 400ms);
    EXPECT_EQ(wait.Bound(0ms), 3400ms);

    StopHoldWait slow;
    for (const GrblMachineSetting& setting : kMm10) slow.LearnSetting(setting);
    slow.Begin(start, A::Moving, 3000, kStall, kCap);  // 5 s to stop: 11 s
    slow.HoldSentAgain(start + 9500ms);
    EXPECT_EQ(slow.Bound(0ms), kCap);
}

// A machine that keeps moving is waited for up to its bound, then no longer.
TEST(StopHoldWait, ProgressIsWaitedForUpToTheBound) {
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    const TimePoint start{};
    wait.Begin(start, A::SlowingDown, 600, kStall, kCap);  // 1 s to stop: 3 s
    for (auto at = 200ms; at < 3000ms; at += 200ms) {
        wait.Observe(start + at, A::SlowingDown, 500, true);
        EXPECT_FALSE(wait.GivesUp(start + at, 0ms)) << at.count();
    }
    wait.Observe(start + 3000ms, A::SlowingDown, 500, true);
    EXPECT_TRUE(wait.BoundReached(start + 3000ms, 0ms));
    EXPECT_TRUE(wait.GivesUp(start + 3000ms, 0ms));
    EXPECT_FALSE(wait.GivesUp(start + 3000ms, 400ms)) << "the round trip is added";
    EXPECT_FALSE(wait.GivesUp(start + 3799ms, 400ms));
    EXPECT_TRUE(wait.GivesUp(start + 3800ms, 400ms)) << "twice";
}

}  // namespace
}  // namespace palvorin::test

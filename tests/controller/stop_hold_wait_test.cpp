// The stop's wait for a held machine to stand: progress between reports,
// the stall limit, and the bound that follows the board's settings.

#include "controller/stop_hold_wait.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = StopHoldWait::TimePoint;

constexpr std::chrono::milliseconds kStall{2000};
constexpr std::chrono::milliseconds kCap{20000};

GrblState Report(float x, int feed, const char* word = "Hold:1") {
    GrblState state;
    state.state = word;
    state.mpos[0] = x;
    state.feed = feed;
    return state;
}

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
    wait.Begin(start, Report(0.0f, c.feed_at_hold), kStall, kCap);
    if (c.feed_after) wait.Observe(start + 200ms, Report(1.0f, *c.feed_after));
    EXPECT_EQ(wait.Bound(), c.bound);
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
    wait.Begin(TimePoint{}, Report(0.0f, 600), kStall, kCap);
    EXPECT_EQ(wait.Bound(), kCap);
}

// Each report that moved or changed its feed restarts the stall limit; the
// wait is over once it has passed since the last progress.
TEST(StopHoldWait, TheStallLimitCountsFromTheLastProgress) {
    StopHoldWait wait;
    const TimePoint start{};
    wait.Begin(start, Report(0.0f, 600), kStall, kCap);
    EXPECT_EQ(wait.GiveUpAfter(), kStall);
    wait.Observe(start + 200ms, Report(1.0f, 400));   // moved
    wait.Observe(start + 400ms, Report(1.0f, 300));   // feed changed
    wait.Observe(start + 600ms, Report(1.0f, 300));   // nothing changed
    wait.Observe(start + 800ms, Report(1.0f, 300));
    EXPECT_EQ(wait.GiveUpAfter(), 400ms + kStall);
    EXPECT_FALSE(wait.GivesUp(start + 400ms + kStall - 1ms));
    EXPECT_TRUE(wait.GivesUp(start + 400ms + kStall));

    // No report at all after the hold: the stall limit from the hold.
    StopHoldWait silent;
    silent.Begin(start, Report(5.0f, 0), kStall, kCap);
    EXPECT_FALSE(silent.GivesUp(start + kStall - 1ms));
    EXPECT_TRUE(silent.GivesUp(start + kStall));
}

// The states in which GRBL slows a held machine down.
TEST(StopHoldWait, TheStatesOfAHeldMachine) {
    const struct {
        const char* state;
        bool slowing;
    } cases[] = {
        {"Hold:1", true},  {"Jog", true},     {"Door:2", true}, {"Door:3", true}, {"Hold:0", false},
        {"Door:0", false}, {"Door:1", false}, {"Idle", false},  {"Alarm", false}, {"Run", false},
        {"Home", false},   {"Check", false},  {"Sleep", false}, {"Runner", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StopHoldWait::Slowing(c.state), c.slowing) << c.state;
}

// One report after another: whether it shows the machine slowing down
// (progress restarts the stall limit) and whether it shows a board that did
// not take the hold.
struct ReportCase {
    const char* name;
    GrblState before;
    GrblState after;
    bool progress;
    bool not_taken;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

GrblState WithFeed(GrblState state) {
    state.feed_reported = true;
    return state;
}

GrblState WithToolChange(GrblState state) {
    state.tool_change_reported = true;
    state.tool_change_active = true;
    return state;
}

class StopHoldReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(StopHoldReport, ShowsProgressOrAHoldNotTaken) {
    const ReportCase& c = GetParam();
    StopHoldWait wait;
    const TimePoint start{};
    wait.Begin(start, c.before, kStall, kCap);
    wait.Observe(start + 500ms, c.after);
    EXPECT_EQ(wait.GiveUpAfter(), c.progress ? 500ms + kStall : kStall);
    EXPECT_EQ(wait.HoldNotTaken(), c.not_taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopHoldReport,
    ::testing::Values(
        ReportCase{"HoldMoving", WithFeed(Report(0, 600, "Run")), WithFeed(Report(2, 300)), true, false},
        ReportCase{"HoldStanding", WithFeed(Report(2, 0)), WithFeed(Report(2, 0)), false, false},
        ReportCase{"RunMoving", WithFeed(Report(0, 600, "Run")), WithFeed(Report(5, 600, "Run")), false, true},
        // GRBL cancels a held jog and reports Jog while it slows down: only
        // a falling feed tells that from a jog that never saw the hold.
        ReportCase{"JogFeedFalls", WithFeed(Report(0, 3000, "Jog")), WithFeed(Report(20, 2000, "Jog")), true, false},
        ReportCase{"JogFullFeed", WithFeed(Report(0, 3000, "Jog")), WithFeed(Report(25, 3000, "Jog")), false, true},
        ReportCase{"JogFeedRises", WithFeed(Report(0, 2000, "Jog")), WithFeed(Report(15, 3000, "Jog")), false, true},
        // A board that reports no feed: motion in Jog counts, as in Hold:1.
        ReportCase{"JogWithoutFeed", Report(0, 3000, "Jog"), Report(20, 3000, "Jog"), true, false},
        ReportCase{"JogWithoutFeedStanding", Report(20, 3000, "Jog"), Report(20, 3000, "Jog"), false, false},
        // The magazine changes a tool on its own and takes no hold: its
        // sequence is waited for, moving or not.
        ReportCase{"ToolChangeMoving", WithToolChange(WithFeed(Report(0, 1200, "Run"))),
                   WithToolChange(WithFeed(Report(8, 1200, "Run"))), true, false},
        ReportCase{"ToolChangeStanding", WithToolChange(WithFeed(Report(8, 0, "Run"))),
                   WithToolChange(WithFeed(Report(8, 0, "Run"))), true, false},
        // Homing ignores a hold; the controller resets it at once.
        ReportCase{"HomeMoving", WithFeed(Report(0, 0, "Home")), WithFeed(Report(5, 0, "Home")), false, false},
        ReportCase{"Idle", WithFeed(Report(2, 300)), WithFeed(Report(2, 0, "Idle")), false, false}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// While the magazine changes a tool the wait may last the cap, whatever the
// machine's feed: the change is the board's own, and the stop resets once
// it has ended and the machine stands.
TEST(StopHoldWait, AToolChangeIsBoundByTheCap) {
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    const TimePoint start{};
    wait.Begin(start, WithFeed(Report(0.0f, 600, "Run")), kStall, kCap);  // 1 s to stop: 3 s
    EXPECT_EQ(wait.Bound(), 3000ms);
    float x = 0.0f;
    for (auto at = 200ms; at <= 6000ms; at += 200ms) {
        wait.Observe(start + at, WithToolChange(WithFeed(Report(x += 1.0f, 600, "Run"))));
        EXPECT_FALSE(wait.GivesUp(start + at)) << at.count();
    }
    EXPECT_EQ(wait.Bound(), kCap);
    wait.Observe(start + 6200ms, WithFeed(Report(x, 0, "Idle")));
    EXPECT_EQ(wait.Bound(), 3000ms);
}

// A machine that moves on while the board reports Run has not taken the
// hold: however far it goes, the stall limit runs from the hold. Once the
// board slows it down, that is progress.
TEST(StopHoldWait, MotionOutsideAHoldIsNoProgress) {
    StopHoldWait wait;
    const TimePoint start{};
    wait.Begin(start, Report(0.0f, 600, "Run"), kStall, kCap);
    float x = 0.0f;
    for (auto at = 200ms; at <= 1800ms; at += 200ms) wait.Observe(start + at, Report(x += 5.0f, 600, "Run"));
    wait.Observe(start + 1900ms, Report(x + 5.0f, 600, "Home"));
    EXPECT_EQ(wait.GiveUpAfter(), kStall);
    EXPECT_TRUE(wait.GivesUp(start + kStall));

    StopHoldWait taken;
    taken.Begin(start, Report(0.0f, 600, "Run"), kStall, kCap);
    taken.Observe(start + 200ms, Report(5.0f, 600, "Run"));
    taken.HoldSentAgain(start + 200ms);
    taken.Observe(start + 400ms, Report(8.0f, 400, "Hold:1"));
    EXPECT_EQ(taken.GiveUpAfter(), 400ms + kStall);
}

// A hold sent again: the machine's own bound counts from it, the cap still
// from the first one.
TEST(StopHoldWait, TheBoundCountsFromTheLastHoldWithinTheCap) {
    const TimePoint start{};
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    wait.Begin(start, Report(0.0f, 600, "Run"), kStall, kCap);  // 1 s to stop: 3 s
    wait.HoldSentAgain(start + 400ms);
    EXPECT_EQ(wait.Bound(), 3400ms);

    StopHoldWait slow;
    for (const GrblMachineSetting& setting : kMm10) slow.LearnSetting(setting);
    slow.Begin(start, Report(0.0f, 3000, "Run"), kStall, kCap);  // 5 s to stop: 11 s
    slow.HoldSentAgain(start + 9500ms);
    EXPECT_EQ(slow.Bound(), kCap);
}

// A machine that keeps moving is waited for up to its bound, then no longer.
TEST(StopHoldWait, ProgressIsWaitedForUpToTheBound) {
    StopHoldWait wait;
    for (const GrblMachineSetting& setting : kMm10) wait.LearnSetting(setting);
    const TimePoint start{};
    wait.Begin(start, Report(0.0f, 600), kStall, kCap);  // 1 s to stop: 3 s
    float x = 0.0f;
    for (auto at = 200ms; at < 3000ms; at += 200ms) {
        wait.Observe(start + at, Report(x += 1.0f, 500));
        EXPECT_FALSE(wait.GivesUp(start + at)) << at.count();
    }
    wait.Observe(start + 3000ms, Report(x + 1.0f, 500));
    EXPECT_TRUE(wait.GivesUp(start + 3000ms));
    EXPECT_EQ(wait.GiveUpAfter(), 3000ms);
}

}  // namespace
}  // namespace palvorin::test

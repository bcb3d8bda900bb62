// The running stop's own record: its phases, how often it may reset and
// hold again, the bound of its reset phase, and the longest it may still
// take, which grows when it holds again (the board restarted on its own):
// whoever waits for its end reads it anew.

#include "controller/stop_state.hpp"

#include <gtest/gtest.h>

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = StopState::TimePoint;

constexpr std::chrono::milliseconds kCap{20000};
constexpr std::chrono::milliseconds kBanner{2000};

class StopStateTest : public ::testing::Test {
protected:
    void SetUp() override { stop.SetStallLimit(2000ms); }

    // The stop begins at `at` with its feed hold.
    void HoldAt(TimePoint at) {
        stop.Begin();
        stop.HoldSent(at, ReportAfter{1}, 0, BoardActivity::Moving, 600, kCap);
    }

    StopState stop;
    const TimePoint start{};
};

TEST_F(StopStateTest, HoldsResetsAndEndsOnceTheBoardShowsItReset) {
    HoldAt(start);
    EXPECT_EQ(stop.Phase(), StopPhase::Holding);
    EXPECT_TRUE(stop.Running());
    EXPECT_FALSE(stop.AnswersHold(0));
    EXPECT_TRUE(stop.AnswersHold(1));
    stop.ResetSent(start + 3s, ReportAfter{7});
    EXPECT_EQ(stop.Phase(), StopPhase::Resetting);
    EXPECT_EQ(stop.ResetReport(), ReportAfter{7});
    stop.Confirmed();
    EXPECT_EQ(stop.Phase(), StopPhase::Ended);
    EXPECT_FALSE(stop.Status().reset_unconfirmed);
    EXPECT_EQ(stop.Status().number, 1u);
}

// The reset goes out again while the board shows itself held, at most
// kMaxResets times in all; a new stop may reset as often again.
TEST_F(StopStateTest, ResetsAtMostAFewTimes) {
    HoldAt(start);
    for (int reset = 0; reset < StopState::kMaxResets; ++reset) {
        ASSERT_TRUE(reset == 0 || stop.MayResetAgain()) << reset;
        stop.ResetSent(start + std::chrono::seconds(reset), ReportAfter{static_cast<std::uint64_t>(reset + 2)});
    }
    EXPECT_FALSE(stop.MayResetAgain());
    stop.EndUnconfirmed();
    EXPECT_EQ(stop.Phase(), StopPhase::Ended);
    EXPECT_TRUE(stop.Status().reset_unconfirmed);
    HoldAt(start + 10s);
    EXPECT_TRUE(stop.MayResetAgain());
    EXPECT_FALSE(stop.Status().reset_unconfirmed);
    EXPECT_EQ(stop.Status().number, 2u);
}

// A restart of the board's own during the stop: held again, and marked,
// what the last hold found forgotten; after kMaxRestartHolds, no more.
TEST_F(StopStateTest, HoldsAgainAfterARestartAtMostAFewTimes) {
    HoldAt(start);
    stop.MutableStatus().hold_completed = true;
    for (int restart = 0; restart < StopState::kMaxRestartHolds; ++restart) {
        ASSERT_TRUE(stop.RestartHeldAgain()) << restart;
        EXPECT_TRUE(stop.Status().board_restarted);
        EXPECT_FALSE(stop.Status().hold_completed);
    }
    EXPECT_FALSE(stop.RestartHeldAgain());
}

// The reset phase waits for the reset's way and its banner, for the report
// asked for after it (no less than a poll's interval on a fast link, one
// more for every request perhaps answered), and for a lost report asked for
// again: on a slow link, however slow, all of it follows the round trip.
TEST_F(StopStateTest, TheResetPhaseBoundFollowsTheLink) {
    struct Row {
        const char* name;
        StopState::ResetWait wait;
        std::chrono::milliseconds length;
    };
    const Row rows[] = {
        {"a direct link", {kBanner, 2ms, 201ms, 0, 1000ms}, kBanner + 2ms + 201ms + 1000ms + 2ms},
        {"a count two reports behind", {kBanner, 2ms, 201ms, 2, 1000ms}, kBanner + 2ms + 3 * 201ms + 1000ms + 2ms},
        {"a steady link of 6 s", {kBanner, 6000ms, 6000ms, 0, 18000ms}, kBanner + 3 * 6000ms + 18000ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.wait.Length(), row.length);
        HoldAt(start);
        stop.ResetSent(start + 5s, ReportAfter{3});
        EXPECT_EQ(stop.ConfirmBound(row.wait), start + 5s + row.length);
        EXPECT_EQ(stop.TimeLeft(start + 6s, 0ms, row.wait), row.length - 1s);
        EXPECT_EQ(stop.TimeLeft(start + 5s + row.length + 1s, 0ms, row.wait), 0ms);
    }
}

// The longest the stop may still take: the hold's bound (the cap while the
// accelerations are unknown) and the reset phase. It shrinks as time goes,
// and grows again when the stop holds again after a restart: a wait that
// read it once, as the stop began, would end before the stop.
TEST_F(StopStateTest, TheTimeLeftFollowsAStopThatHoldsAgain) {
    HoldAt(start);
    const StopState::ResetWait wait{kBanner, 100ms, 201ms, 0, 1000ms};
    const std::chrono::milliseconds reset_phase = wait.Length();
    // The cap, and the two round trips of the report that shows the machine
    // standing.
    const std::chrono::milliseconds hold = kCap + 200ms;
    EXPECT_EQ(stop.TimeLeft(start, 100ms, wait), hold + reset_phase);
    EXPECT_EQ(stop.TimeLeft(start + 15s, 100ms, wait), hold - 15s + reset_phase);
    ASSERT_TRUE(stop.RestartHeldAgain());
    stop.HoldSent(start + 15s, ReportAfter{9}, 0, BoardActivity::Moving, 600, kCap);
    EXPECT_EQ(stop.TimeLeft(start + 15s, 100ms, wait), hold + reset_phase);
    EXPECT_GT(start + 15s + stop.TimeLeft(start + 15s, 100ms, wait), start + hold + reset_phase);
    stop.Confirmed();
    EXPECT_EQ(stop.TimeLeft(start + 15s, 100ms, wait), 0ms);
}

// Requests lost in a row since the hold: a report placed since counts them
// anew.
TEST_F(StopStateTest, SilentSinceTheHoldCountsTheLossesAfterIt) {
    stop.Begin();
    stop.HoldSent(start, ReportAfter{1}, 2, BoardActivity::Moving, 600, kCap);
    EXPECT_FALSE(stop.SilentSinceTheHold(4, 3));
    EXPECT_TRUE(stop.SilentSinceTheHold(5, 3));
    EXPECT_FALSE(stop.SilentSinceTheHold(0, 3));
    EXPECT_TRUE(stop.SilentSinceTheHold(3, 3));
}

}  // namespace
}  // namespace palvorin::test

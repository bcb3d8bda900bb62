/*
 * Drives the session's tool change barrier with made-up times and status lines, so no test waits
 * on a real clock. before_send() decides whether a command passes, is held or is granted;
 * command_sent(), observe_status(), command_processed() and tick() then move the tracked change
 * forward or fail it. Only one change is tracked at a time, and a failure holds later commands
 * until reset(). Unqualified ToolChangeBarrier is the session's class, while the leading :: names
 * the global one whose messages it passes on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "controller/tool_change_barrier.hpp"
#include "session/tool_change_barrier.hpp"

namespace palvorin::driver {
namespace {

using std::chrono::milliseconds;
using TimePoint = ToolChangeBarrier::TimePoint;

// Counts from two hours after the clock's epoch, so at(0) differs from a default-constructed
// TimePoint.
TimePoint at(long long ms) { return TimePoint{} + std::chrono::hours(2) + milliseconds(ms); }

constexpr const char* kIdleTc0 = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
constexpr const char* kRunTc1 = "<Run|MPos:0.000,0.000,0.000|FS:0,0|TC:1>";
constexpr const char* kTool = "$KNIFE_REPL=#2";

// Drives a tool command up to the grant: Draining while others are in flight,
// WaitingIdle, then stable Idle with TC:0 reported at `from`, +300, +600 ms.
void drive_to_grant(ToolChangeBarrier& adapter, std::uint64_t id, long long from) {
    // The third argument says whether other commands are still in flight: true keeps the barrier
    // Draining, false moves it on to waiting for Idle. Assertions here return only from this
    // helper, so a caller has to check HasFatalFailure() itself.
    ASSERT_EQ(adapter.before_send(id, kTool, true, at(from)), SendDecision::Hold);
    ASSERT_EQ(adapter.phase(), ToolChangePhase::Draining);
    ASSERT_EQ(adapter.before_send(id, kTool, false, at(from)), SendDecision::Hold);
    ASSERT_EQ(adapter.phase(), ToolChangePhase::WaitingIdle);
    // One Idle report is not enough. The reports at 0 and 300 ms still yield Hold; the one at 600
    // ms completes the stable stretch and yields the grant.
    for (const long long offset : {0, 300}) {
        adapter.observe_status(kIdleTc0, at(from + offset));
        ASSERT_EQ(adapter.before_send(id, kTool, false, at(from + offset)), SendDecision::Hold);
    }
    adapter.observe_status(kIdleTc0, at(from + 600));
    ASSERT_EQ(adapter.before_send(id, kTool, false, at(from + 600)), SendDecision::Send);
    ASSERT_EQ(adapter.phase(), ToolChangePhase::ReadyToSend);
}

TEST(ToolChangeAdapterTest, WalksAToolChangeThroughEveryPhaseAndStartsTheNextFromAResetBarrier) {
    ToolChangeBarrier adapter;
    // With nothing tracked, an ordinary command passes even while others are in flight; only a
    // tool command has to drain them first.
    EXPECT_EQ(adapter.before_send(3, "G1 X1 F100", true, at(0)), SendDecision::Pass);
    drive_to_grant(adapter, 4, 0);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(adapter.same_command(4));
    EXPECT_EQ(adapter.tracked_command(), kTool);
    // While the change is tracked, ordinary commands and other tool commands wait.
    EXPECT_EQ(adapter.before_send(5, "G1 X2 F100", false, at(600)), SendDecision::Hold);
    EXPECT_EQ(adapter.before_send(5, "$KNIFE_REPL=#3", false, at(600)), SendDecision::Hold);
    // Same text as the tracked command but another identifier. It is held, so a repeated tool line
    // is not taken for the one already granted.
    EXPECT_EQ(adapter.before_send(5, kTool, false, at(600)), SendDecision::Hold);

    adapter.command_sent(4, at(610));
    EXPECT_EQ(adapter.phase(), ToolChangePhase::WaitingStart);
    EXPECT_TRUE(adapter.awaiting_completion());
    // Leaving Idle with TC:1 is the evidence that the change has begun; until then the barrier
    // stays in WaitingStart.
    adapter.observe_status(kRunTc1, at(700));
    EXPECT_EQ(adapter.phase(), ToolChangePhase::InProgress);
    // The end of the change needs stable Idle as well: the reports at 1000 and 1300 ms leave it
    // InProgress, and the one at 1600 ms, 600 ms after the first, moves it to Confirming.
    adapter.observe_status(kIdleTc0, at(1000));
    adapter.observe_status(kIdleTc0, at(1300));
    EXPECT_EQ(adapter.phase(), ToolChangePhase::InProgress);
    adapter.observe_status(kIdleTc0, at(1600));
    EXPECT_EQ(adapter.phase(), ToolChangePhase::Confirming);
    adapter.command_processed(99, true, at(1650));  // not the tracked id: ignored
    EXPECT_TRUE(adapter.active());
    adapter.command_processed(4, true, at(1700));
    // The acknowledgement finishes the change without altering the phase. Whether a change is
    // still open must be read from active(), not from phase().
    EXPECT_EQ(adapter.phase(), ToolChangePhase::Confirming);
    EXPECT_FALSE(adapter.active());
    EXPECT_FALSE(adapter.awaiting_completion());
    EXPECT_EQ(adapter.before_send(6, "G1 X3 F100", true, at(1800)), SendDecision::Pass);

    // The next change starts from a reset barrier: it waits for a new stable Idle.
    EXPECT_EQ(adapter.before_send(7, "$KNIFE_RELEASE", false, at(1900)), SendDecision::Hold);
    EXPECT_EQ(adapter.phase(), ToolChangePhase::WaitingIdle);
    EXPECT_TRUE(adapter.same_command(7));
}

TEST(ToolChangeAdapterTest, FailuresLatchTheirTextAndHoldEverythingUntilReset) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*provoke)(ToolChangeBarrier&);
        std::string failure;
    };
    const Case cases[] = {
        {"sent before the grant",
         [](ToolChangeBarrier& a) {
             // Held in WaitingIdle and never granted, so reporting it as sent breaks the required
             // order and fails the change.
             a.before_send(1, kTool, false, at(0));
             a.command_sent(1, at(10));
         },
         ToolChangeBarrier::kSentBeforeGrant},
        {"connection lost",
         [](ToolChangeBarrier& a) {
             // The false passed to tick() means the connection is down, which is a failure only
             // because a command is already being tracked.
             a.before_send(1, kTool, false, at(0));
             a.tick(at(10), false);
         },
         ToolChangeBarrier::kConnectionLost},
        {"alarm during the change",
         [](ToolChangeBarrier& a) {
             drive_to_grant(a, 1, 0);
             a.command_sent(1, at(600));
             a.observe_status("<Alarm|MPos:0,0,0|TC:1>", at(700));
         },
         ::ToolChangeBarrier::kAlarmMessage},
        {"rejected",
         [](ToolChangeBarrier& a) {
             drive_to_grant(a, 1, 0);
             a.command_sent(1, at(600));
             a.command_processed(1, false, at(650));
         },
         ::ToolChangeBarrier::kRejectedMessage},
        {"never starts",
         [](ToolChangeBarrier& a) {
             drive_to_grant(a, 1, 0);
             a.command_sent(1, at(600));
             long long t = 600;
             // An Idle report every second keeps status feedback alive, so the missing start is
             // what fails the change. The 60000 ms bound ends the loop even if the barrier never
             // gives up.
             while (a.phase() == ToolChangePhase::WaitingStart && t < 60000) {
                 t += 1000;
                 a.observe_status(kIdleTc0, at(t));
                 a.tick(at(t), true);
             }
         },
         ::ToolChangeBarrier::kStartMessage},
        {"status feedback stops",
         [](ToolChangeBarrier& a) {
             // No status line follows the tool command, so 5001 ms of silence fails the change
             // although tick() says the connection is up.
             a.before_send(1, kTool, false, at(0));
             a.tick(at(5001), true);
         },
         ::ToolChangeBarrier::kStatusFeedbackMessage},
        {"failed by the engine", [](ToolChangeBarrier& a) { a.fail("Firmware ALARM:1"); }, "Firmware ALARM:1"},
    };
    for (const Case& c : cases) {
        ToolChangeBarrier adapter;
        c.provoke(adapter);
        EXPECT_EQ(adapter.phase(), ToolChangePhase::Failed) << c.name;
        EXPECT_TRUE(adapter.failed()) << c.name;
        EXPECT_EQ(adapter.failure(), c.failure) << c.name;
        adapter.fail("second failure");
        // The first failure text is kept, so a later consequence cannot hide the original cause.
        EXPECT_EQ(adapter.failure(), c.failure) << c.name;
        // Ordinary commands are held as well as tool commands, however much time has passed; only
        // the reset below lets the same G0 through.
        EXPECT_EQ(adapter.before_send(9, "G0 X0", false, at(70000)), SendDecision::Hold) << c.name;
        EXPECT_EQ(adapter.before_send(9, kTool, false, at(70000)), SendDecision::Hold) << c.name;
        adapter.reset();
        EXPECT_EQ(adapter.phase(), ToolChangePhase::Idle) << c.name;
        EXPECT_EQ(adapter.failure(), "") << c.name;
        EXPECT_FALSE(adapter.active()) << c.name;
        EXPECT_EQ(adapter.before_send(9, "G0 X0", false, at(70000)), SendDecision::Pass) << c.name;
    }
}

TEST(ToolChangeAdapterTest, StatusLinesAndTicksAreIgnoredWhileNothingIsTracked) {
    ToolChangeBarrier adapter;
    // An alarm, a lost connection and a sent report would each fail or disturb a tracked change.
    // Here they leave the phase Idle.
    adapter.observe_status("<Alarm|MPos:0,0,0>", at(0));
    adapter.tick(at(100000), false);
    adapter.command_sent(0, at(0));
    EXPECT_EQ(adapter.phase(), ToolChangePhase::Idle);
    // The tracked text is trimmed of the line's blanks; the id is the window's.
    EXPECT_EQ(adapter.before_send(0, " $KNIFE_REPL=#2\r\n", false, at(0)), SendDecision::Hold);
    EXPECT_EQ(adapter.tracked_command(), kTool);
    // Zero is a valid identifier, so it must not double as the mark for nothing being tracked.
    EXPECT_TRUE(adapter.same_command(0));
    EXPECT_FALSE(adapter.same_command(1));
}

}  // namespace
}  // namespace palvorin::driver

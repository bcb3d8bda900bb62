// The session's own stream engine fed by hand: a recording transport, lines
// handed to receive() and times chosen by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/machine_controller.hpp"
#include "session/session_state.hpp"
#include "session/stream_engine.hpp"
#include "session/unlock_phase.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

using namespace std::chrono_literals;
using TimePoint = MachineController::TimePoint;
using test::thrown_message;

// Far from the steady clock's present, so that a controller reading the
// clock itself would stand out.
const TimePoint kStart = TimePoint{} + 100000h;
// These lines end in a newline because receive() takes raw bytes from the link and splits them
// into lines itself.
constexpr const char* kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\n";
constexpr const char* kRun = "<Run|MPos:1.000,0.000,0.000|FS:100,0>\n";
constexpr const char* kHold = "<Hold:0|MPos:1.000,0.000,0.000|FS:0,0>\n";

// Reports every byte as written, so a test sees the exact output of the controller in order and
// never meets a partial write.
class RecordingTransport final : public Transport {
public:
    std::size_t write(std::string_view bytes) override {
        written.append(bytes);
        return bytes.size();
    }
    // Counts single-byte commands such as the hold '!', which can stand anywhere between ordinary
    // lines.
    std::size_t count(char byte) const {
        std::size_t n = 0;
        for (const char c : written) n += c == byte ? 1 : 0;
        return n;
    }
    std::string written;
};

// Without the build-info query nothing is sent at start-up, so tests can compare the written bytes
// exactly.
ControllerPolicy quiet_policy() {
    ControllerPolicy policy;
    policy.query_build_info = false;
    return policy;
}

class StreamEngineTest : public ::testing::Test {
protected:
    explicit StreamEngineTest(ControllerPolicy policy = quiet_policy()) : controller(transport, policy, kStart) {}

    // Brings the controller to Ready with a single Idle report, then forgets what was written so
    // far, so that later checks see only the bytes their own test caused.
    void ready(TimePoint at = kStart) {
        controller.begin_session(at);
        controller.receive(kIdle, at);
        ASSERT_EQ(controller.snapshot().session, session_state::Ready);
        transport.written.clear();
    }

    // Draining takes the events away from the controller, so all of them are kept in seen. Without
    // that, asking for one kind would lose the others for a later call. Results therefore cover
    // the whole test so far, not just the time since the last call.
    std::vector<MachineEvent> events(const std::string& kind) {
        for (MachineEvent& event : controller.drain_events()) seen.push_back(std::move(event));
        std::vector<MachineEvent> found;
        for (const MachineEvent& event : seen) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }

    // Declared before the controller that writes to it, because members are built in this order
    // and destroyed in reverse.
    RecordingTransport transport;
    MachineController controller;
    std::vector<MachineEvent> seen;
};

TEST_F(StreamEngineTest, OnlyALineBeginningWithTheFirmwareNameIsTheStartupBanner) {
    struct Case {
        std::string line;
        bool banner;
    };
    // Letter case does not matter, and unprintable bytes in front of the name are skipped. That
    // entry passes an explicit length because its first byte is NUL. Printable text before the
    // name, such as "[MSG:" or "error:", rules the line out.
    const std::vector<Case> cases = {
        {"Grbl 1.1h ['$' for help]", true},
        {"GRBL 1.1f", true},
        {std::string("\x00\xff\x7f Grbl 1.1h ['$' for help]", 24), true},
        {"[MSG:Grbl settings restored]", false},
        {"[VER:1.1h GRBL vendor build:]", false},
        {"error:Grbl", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_startup_banner(c.line), c.banner);
    }
    // Mid-job, a message naming the firmware leaves the job alone.
    ready();
    controller.execute({"G1 X1 F100", "G1 X2 F100"}, kStart);
    controller.receive("[MSG:Grbl settings restored]\n", kStart);
    EXPECT_EQ(controller.snapshot().job, JobState::Running);
    EXPECT_EQ(controller.snapshot().session, session_state::Ready);
    EXPECT_TRUE(events("startup").empty());
    // The real banner means that the board restarted and lost its queue, so the job ends as
    // Stopped and the session goes back to Connecting until a new status arrives.
    controller.receive("Grbl 1.1h ['$' for help]\n", kStart);
    EXPECT_EQ(controller.snapshot().job, JobState::Stopped);
    EXPECT_EQ(controller.snapshot().session, session_state::Connecting);
    EXPECT_EQ(events("startup").size(), 1u);
}

// The interval counts from the time given to begin_session(). The comparison is strict: at exactly
// 200 ms nothing is sent, and at 201 ms one query goes out.
TEST_F(StreamEngineTest, PollsWhenMoreThanTheIntervalPassedSinceTheCallersTime) {
    controller.begin_session(kStart);
    controller.tick(kStart + 200ms);
    EXPECT_EQ(transport.written, "");
    controller.tick(kStart + 201ms);
    EXPECT_EQ(transport.written, "?");
}

// With no command waiting, an "ok" has nothing to acknowledge. It is recorded as an event and must
// not push the acknowledged count past the lines sent.
TEST_F(StreamEngineTest, UnsolicitedOkChangesNoCounter) {
    ready();
    const MachineSnapshot before = controller.snapshot();
    controller.receive("ok\n", kStart);
    EXPECT_EQ(events("unsolicited-reply").size(), 1u);
    EXPECT_EQ(controller.snapshot().acknowledged_lines, before.acknowledged_lines);
    EXPECT_EQ(controller.snapshot().job, before.job);
}

TEST_F(StreamEngineTest, OverlongLineFaultsWithOneHold) {
    ready();
    controller.execute({"G1 X1 F100", "G1 X2 F100"}, kStart);
    // The line is faulted for its length alone, since its content means nothing. A job is running
    // at that point, so the machine is held as well, and only once.
    controller.receive(std::string(4097, 'x') + "\n", kStart);
    EXPECT_EQ(controller.snapshot().session, session_state::Faulted);
    EXPECT_EQ(controller.snapshot().message, "Firmware line exceeds configured limit");
    EXPECT_EQ(transport.count('!'), 1u);
}

// After a job error the fault latch holds: starts, homing and unlocking are
// refused with the reason, and nothing reaches the link until a reset.
TEST_F(StreamEngineTest, LatchedFaultRefusesStartsHomingAndUnlockUntilReset) {
    ready();
    controller.execute({"G1 X1 F100", "G1 X2 F100", "G1 X3 F100"}, kStart);
    // Replies carry no line number, so the error belongs to the oldest unanswered command, which
    // is the first line here.
    controller.receive("error:22\n", kStart);
    ASSERT_EQ(controller.snapshot().job, JobState::Failed);
    EXPECT_EQ(controller.snapshot().message, "error:22 for G1 X1 F100");
    EXPECT_EQ(transport.count('!'), 1u);
    // The two other lines were already sent, and their replies still arrive after the failure.
    // Neither these nor a new status report may lift the latch.
    controller.receive("ok\nok\n<Alarm|MPos:0.000,0.000,0.000|FS:0,0>\n", kStart);
    // Cleared here so that the empty check further down covers all three refused calls.
    transport.written.clear();

    const std::string not_ready = "Machine session is not ready; reset or reconnect after a fault";
    EXPECT_EQ(thrown_message<std::logic_error>([&] { controller.execute({"G0 X1"}, kStart); }), not_ready);
    EXPECT_EQ(thrown_message<std::logic_error>([&] { controller.send_manual("$H", kStart); }), not_ready);
    EXPECT_EQ(thrown_message<std::logic_error>([&] { controller.unlock(kStart); }), not_ready);
    // The refusals leave the first failure in place, so the operator still sees what went wrong
    // and not a follow-up message.
    EXPECT_EQ(controller.snapshot().message, "error:22 for G1 X1 F100");
    EXPECT_EQ(controller.snapshot().job, JobState::Failed);
    EXPECT_EQ(controller.snapshot().unlock_phase, unlock_phase::None);
    EXPECT_EQ(transport.written, "");

    controller.reset(kStart);
    controller.receive("Grbl 1.1h ['$' for help]\n", kStart);
    controller.receive("<Alarm|MPos:0.000,0.000,0.000|FS:0,0>\n", kStart);
    controller.unlock(kStart);
    // The soft reset byte is followed directly by the unlock, with nothing sent on the
    // controller's own account in between.
    EXPECT_EQ(transport.written, std::string("\x18") + "$X\n");
    controller.receive("ok\n", kStart);
    EXPECT_EQ(controller.snapshot().unlock_phase, unlock_phase::Acknowledged);
}

// A controller that falls silent mid-job ends the job by the default status
// time-out instead of holding it for ever.
TEST_F(StreamEngineTest, DefaultPolicyEndsAJobWhoseControllerFellSilent) {
    RecordingTransport link;
    // Uses the untouched default policy instead of the fixture's, since the defaults are what is
    // being tested.
    MachineController defaults(link, ControllerPolicy{}, kStart);
    defaults.begin_session(kStart);
    defaults.receive(kIdle, kStart);
    defaults.execute({"G1 X100 F10"}, kStart);
    defaults.receive(kRun, kStart + 1s);
    // The last report came at 1 s, so at 11 s the silence is exactly 10 s and still allowed. One
    // millisecond more ends the job.
    defaults.tick(kStart + 11s);
    EXPECT_EQ(defaults.snapshot().job, JobState::Running);
    defaults.tick(kStart + 11s + 1ms);
    EXPECT_EQ(defaults.snapshot().job, JobState::Failed);
    EXPECT_EQ(defaults.snapshot().message, "Machine status feedback timed out");
}

// The acknowledgement clock stands still while the job is held: the time
// spent in a feed hold does not count against the command.
TEST_F(StreamEngineTest, AcknowledgementClockStopsWhileHeld) {
    ControllerPolicy policy = quiet_policy();
    policy.ack_timeout = 1000ms;
    // Zero turns the status time-out off. Otherwise the minute without reports would fail the job
    // before the acknowledgement clock could.
    policy.status_timeout = 0ms;
    RecordingTransport link;
    MachineController held(link, policy, kStart);
    held.begin_session(kStart);
    held.receive(kIdle, kStart);
    held.execute({"G4 P30"}, kStart);
    held.receive(kRun, kStart + 100ms);
    ASSERT_TRUE(held.pause());
    held.receive(kHold, kStart + 200ms);
    // Far beyond the limit of 1000 ms, yet the command is not overdue because the job is held.
    held.tick(kStart + 60s);
    EXPECT_EQ(held.snapshot().job, JobState::Paused);
    ASSERT_TRUE(held.resume(kStart + 60s));
    // After the resume at 60 s the command gets its full 1000 ms: it is still in time at 61 s and
    // overdue one millisecond later.
    held.tick(kStart + 61s);
    EXPECT_EQ(held.snapshot().job, JobState::Running);
    held.tick(kStart + 61s + 1ms);
    EXPECT_EQ(held.snapshot().job, JobState::Failed);
    EXPECT_EQ(held.snapshot().message, "Ordinary command acknowledgement timed out");
}

TEST_F(StreamEngineTest, BadScanPlansAreRefusedWithNothingChanged) {
    ready();
    // Rows and columns are left to the helper below, so each plan differs from a valid one only in
    // the values passed to it.
    LevelScanPlan good;
    good.x_step = 1.0;
    good.y_step = 1.0;
    good.safe_height = 5.0;
    good.depth = 10.0;
    good.feed = 100.0;
    const auto with = [&](std::uint64_t rows, std::uint64_t columns, double feed) {
        LevelScanPlan plan = good;
        plan.rows = rows;
        plan.columns = columns;
        plan.feed = feed;
        return plan;
    };
    // The first two plans are too large in total, with 101 x 100 = 10100 and 2 x 5001 = 10002
    // points. The third has a single row, and the last two have a feed that is zero or not a
    // number.
    const std::vector<LevelScanPlan> refused = {with(101, 100, 100.0), with(2, 5001, 100.0), with(1, 50, 100.0),
                                                with(3, 3, 0.0), with(3, 3, std::nan(""))};
    for (const LevelScanPlan& plan : refused) {
        SCOPED_TRACE(std::to_string(plan.rows) + "x" + std::to_string(plan.columns));
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { controller.scan_level(plan, kStart); }),
                  "Invalid bounded leveling scan parameters");
        EXPECT_EQ(controller.snapshot().job, JobState::Idle);
    }
    // Checked after the whole loop, so none of the refused plans may have sent even a first move.
    EXPECT_EQ(transport.written, "");
    // 101 x 99 = 9999 points are accepted, so it was the total that ruled out 101 x 100, not the
    // 101 rows.
    controller.scan_level(with(101, 99, 100.0), kStart);
    EXPECT_EQ(controller.snapshot().job, JobState::Running);
    EXPECT_EQ(controller.snapshot().probe_points, 101u * 99u);
}

// A machine can move without a job, so pause() must still send the hold. There is no job to mark
// as Paused, and the state stays Idle.
TEST_F(StreamEngineTest, PauseWithoutAJobHoldsTheMachineAndLeavesTheJobAlone) {
    ready();
    controller.receive(kRun, kStart);
    ASSERT_TRUE(controller.pause());
    EXPECT_EQ(transport.written, "!");
    EXPECT_EQ(controller.snapshot().job, JobState::Idle);
}

TEST_F(StreamEngineTest, ResumeInIdleWhilePausedWritesNothingAndStreamsOn) {
    // A window that holds one line at a time.
    ControllerPolicy policy = quiet_policy();
    // Each line takes 11 bytes with its newline, so one fits into 12 and a second has to wait for
    // the first "ok".
    policy.receive_window = 12;
    RecordingTransport link;
    MachineController narrow(link, policy, kStart);
    narrow.begin_session(kStart);
    narrow.receive(kIdle, kStart);
    narrow.execute({"G0 X1.0000", "G0 X2.0000", "G0 X3.0000"}, kStart);
    EXPECT_EQ(link.written, "G0 X1.0000\n");
    ASSERT_TRUE(narrow.pause());
    // The reply frees the window, but a paused job must not fill it again: the written bytes still
    // end with the hold.
    narrow.receive("ok\n", kStart);
    narrow.receive(kIdle, kStart);
    EXPECT_EQ(link.written, "G0 X1.0000\n!");
    link.written.clear();
    // The machine came to rest in Idle, not in a hold, so there is nothing to release and the next
    // line is the only thing sent.
    ASSERT_TRUE(narrow.resume(kStart));
    EXPECT_EQ(narrow.snapshot().job, JobState::Running);
    EXPECT_EQ(link.written, "G0 X2.0000\n");
}

TEST_F(StreamEngineTest, ManualUnlockCommandIsTheUnlock) {
    ready();
    controller.receive("<Alarm|MPos:0.000,0.000,0.000|FS:0,0>\n", kStart);
    // Typed by hand, the command must go through the same phases as unlock(), or the snapshot
    // would not show that an unlock is under way. It is accepted here because the alarm was
    // reported without a latched fault.
    controller.send_manual("$X", kStart);
    EXPECT_EQ(controller.snapshot().unlock_phase, unlock_phase::AwaitingAck);
    EXPECT_EQ(transport.written, "$X\n");
    controller.receive("ok\n", kStart);
    EXPECT_EQ(controller.snapshot().unlock_phase, unlock_phase::Acknowledged);
    EXPECT_EQ(events("unlock").back().text, "Unlock acknowledged");
}

TEST_F(StreamEngineTest, InvalidPolicyIsRefused) {
    ControllerPolicy policy;
    // A poll interval of zero leaves no time between status queries, so the constructor throws and
    // no controller comes into being.
    policy.status_poll_interval = 0ms;
    RecordingTransport link;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { MachineController bad(link, policy, kStart); }),
              "Invalid machine controller timeout policy");
}

}  // namespace
}  // namespace palvorin::driver

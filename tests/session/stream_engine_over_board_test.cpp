// The session's own stream engine against the simulated board over a
// recording pty transport: jobs, errors, alarms, reboots, a frozen board,
// stock firmware, tool changes and job control.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/session_state.hpp"
#include "session/unlock_phase.hpp"
#include "stream_session.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::test {
namespace {

using driver::JobState;
using namespace std::chrono_literals;
using Outcome = ToolChangeBehaviour::Outcome;

// Commands refused while a fault is latched throw a logic_error with this text, so comparing it
// also proves that the refusal came from the session check.
constexpr const char* kNotReady = "Machine session is not ready; reset or reconnect after a fault";

// Runs the same 600 lines against both firmware kinds and checks the job from both ends: the
// board's executed lines and receive buffer, and the controller's counters and events.
TEST(StreamEngineOverBoardTest, FullJobRunsEveryLineInsideTheWindow) {
    for (const GrblFirmware firmware : {GrblFirmware::Vendor, GrblFirmware::StockGrbl11h}) {
        SCOPED_TRACE(firmware == GrblFirmware::Vendor ? "vendor" : "stock 1.1h");
        SimulatedGrblOptions options = StreamSession::fast_board();
        options.firmware = firmware;
        StreamSession session(options);
        session.connect();
        // A fatal assertion inside a helper returns only from that helper. This check ends the
        // test here if connect() recorded one, instead of running a job on a session that never
        // came up.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const std::vector<std::string> program = make_stream_program(600);
        session.controller.execute(program, StreamSession::Clock::now());
        ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }, 120s))
            << session.controller.snapshot().message;
        // Comparing whole vectors catches a line lost, doubled or out of order, which a count
        // alone would miss.
        EXPECT_EQ(session.executed_since_connect(), program);
        EXPECT_EQ(session.board.overrun_bytes(), 0u);
        // The highest fill the board saw may reach 127 bytes but not pass it. Together with the
        // overrun count of zero this shows that the sender kept to its window for the whole job.
        EXPECT_LE(session.board.snapshot().max_rx_fill, 127u);
        EXPECT_EQ(session.controller.snapshot().acknowledged_lines, program.size());
        EXPECT_EQ(session.controller.snapshot().pending_bytes, 0u);
        EXPECT_EQ(session.of_kind("tx").size(), program.size() + 1);  // and the start-up "$I"
        EXPECT_TRUE(session.has_event("complete", "All commands acknowledged and fresh physical Idle confirmed"));
        EXPECT_EQ(session.transport.short_writes(), 0u);
    }
}

// The error is tied to the line at index 50, so the 50 lines before it must have run. Lines
// already sent when the error arrives cannot be called back: the bound below is 51 + 127 / 10 = 63
// with integer division, so at most 62 lines may have gone out.
TEST(StreamEngineOverBoardTest, ErrorReplyStopsTheJobAtItsLineWithOneHold) {
    StreamSession session;
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> program = make_stream_program(200);
    session.board.inject_error(LineMatch::text(program[50]), 33);
    session.controller.execute(program, StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
    // The predicate is never true, so this just keeps the session running for 200 ms. A second
    // fault or a second hold would appear in that time and break the counts below; the false
    // result is expected and ignored.
    session.run_until([] { return false; }, 200ms);
    EXPECT_EQ(session.controller.snapshot().message, "error:33 for " + program[50]);
    const auto faults = session.of_kind("fault");
    ASSERT_EQ(faults.size(), 1u);
    // The event carries the zero-based index of the failed line, the same 50 used to pick it from
    // the program.
    EXPECT_EQ(faults[0].value, 50);
    EXPECT_EQ(session.written_count('!'), 1u);
    const std::vector<std::string> executed = session.executed_since_connect();
    // Fatal because the iterators below step 50 places into the vector.
    ASSERT_GE(executed.size(), 50u);
    EXPECT_EQ(std::vector<std::string>(executed.begin(), executed.begin() + 50),
              std::vector<std::string>(program.begin(), program.begin() + 50));
    // Only what was already inside the window went out after the error.
    EXPECT_LT(session.controller.snapshot().sent_lines, 51u + 127u / 10u);
    EXPECT_EQ(session.board.overrun_bytes(), 0u);
}

// Critical and non-critical alarms fail the job; unlocking needs a reset
// first, after which "$X" brings the board back to Idle.
TEST(StreamEngineOverBoardTest, AlarmFailsTheJobAndUnlockNeedsAResetFirst) {
    // Both kinds of alarm must take the same path: the job fails, the fault latches, commands are
    // refused, and only a reset opens the way to an unlock.
    for (const int code : {1, 9}) {
        SCOPED_TRACE(code);
        SimulatedGrblOptions options = StreamSession::fast_board();
        options.time_scale = 0.05;
        StreamSession session(options);
        session.connect();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        session.controller.execute(make_stream_program(300), StreamSession::Clock::now());
        // Waiting for more than 20 acknowledgements out of 300 lines puts the alarm in the middle
        // of a running stream.
        ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().acknowledged_lines > 20; }));
        session.board.raise_alarm(code);
        const std::string message = "Firmware ALARM:" + std::to_string(code);
        ASSERT_TRUE(session.run_until([&] { return session.has_event("fault", message); }));
        EXPECT_EQ(session.job(), JobState::Failed);
        EXPECT_TRUE(session.controller.session_fault_latched());
        // The latch refuses both the unlock and the homing command. Both calls throw, so neither
        // can start a recovery on its own.
        EXPECT_EQ(thrown_message<std::logic_error>([&] { session.controller.unlock(StreamSession::Clock::now()); }),
                  kNotReady);
        EXPECT_EQ(
            thrown_message<std::logic_error>([&] { session.controller.send_manual("$H", StreamSession::Clock::now()); }),
            kNotReady);

        session.controller.reset(StreamSession::Clock::now());
        // The session is Ready again while the board still reports Alarm. Both must hold before
        // unlocking: the controller refuses the call until it is ready, and the Alarm state shows
        // that the reset alone did not clear the lock.
        ASSERT_TRUE(session.run_until([&] {
            return session.controller.snapshot().session == driver::session_state::Ready && session.base_state() == "Alarm";
        }));
        session.controller.unlock(StreamSession::Clock::now());
        // The acknowledgement and the Idle state reach the controller as separate lines, so the
        // wait covers both.
        ASSERT_TRUE(session.run_until([&] {
            return session.controller.snapshot().unlock_phase == driver::unlock_phase::Acknowledged &&
                   session.base_state() == "Idle";
        }));
        EXPECT_TRUE(session.has_event("unlock", "Unlock acknowledged"));
    }
}

TEST(StreamEngineOverBoardTest, RebootMidJobStopsTheJobAndStartsANewSession) {
    StreamSession session;
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> program = make_stream_program(300);
    // The reboot is tied to the line at index 100, well inside the program of 300 lines.
    session.board.inject_reboot(LineMatch::text(program[100]));
    session.controller.execute(program, StreamSession::Clock::now());
    // The wait is for exactly one startup event, so it also relies on none being recorded while
    // connecting. The reboot leaves the job Stopped, not Failed as an error or alarm would.
    ASSERT_TRUE(session.run_until([&] { return session.of_kind("startup").size() == 1; }));
    EXPECT_EQ(session.job(), JobState::Stopped);
    // The restart puts the session back into connecting, so the next job has to wait until it is
    // Ready and the board reports Idle.
    ASSERT_TRUE(session.run_until([&] {
        return session.controller.snapshot().session == driver::session_state::Ready && session.base_state() == "Idle";
    }));
    // The session works again: a new job runs to its end.
    session.controller.execute({"G0 X1", "G0 X2"}, StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }));
    EXPECT_EQ(session.board.overrun_bytes(), 0u);
}

TEST(StreamEngineOverBoardTest, FrozenBoardEndsTheJobByTheStatusTimeOut) {
    driver::ControllerPolicy policy;
    // Much shorter than the default, so that the test need not sit through the usual silence.
    policy.status_timeout = 1500ms;
    SimulatedGrblOptions options = StreamSession::fast_board();
    options.time_scale = 0.05;
    StreamSession session(options, policy);
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    session.controller.execute(make_stream_program(300), StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().acknowledged_lines > 10; }));
    // The board is frozen only once some lines are acknowledged, so the time-out hits a job that
    // was really running.
    session.board.set_frozen(true);
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
    EXPECT_EQ(session.controller.snapshot().message, "Machine status feedback timed out");
    // Silence faults the session as well as the job, so a reset or reconnect is needed before the
    // next start.
    EXPECT_EQ(session.controller.snapshot().session, driver::session_state::Faulted);
    EXPECT_EQ(session.written_count('!'), 1u);
}

TEST(StreamEngineOverBoardTest, PauseResumeAndStop) {
    SimulatedGrblOptions options = StreamSession::fast_board();
    options.time_scale = 0.05;
    StreamSession session(options);
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> program = make_stream_program(120);
    session.controller.execute(program, StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().acknowledged_lines > 5; }));
    ASSERT_TRUE(session.controller.pause());
    // The job turns Paused as soon as pause() returns, before the board has confirmed anything.
    // The two waits that follow are for the hold itself, first on the board and then in the state
    // the controller has read back.
    EXPECT_EQ(session.job(), JobState::Paused);
    ASSERT_TRUE(session.board.wait_for_state("Hold:0"));
    ASSERT_TRUE(session.run_until([&] { return session.base_state() == "Hold"; }));
    ASSERT_TRUE(session.controller.resume(StreamSession::Clock::now()));
    EXPECT_EQ(session.job(), JobState::Running);
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }, 60s));
    // The pause must neither drop nor repeat a line, so the executed list equals the program
    // exactly.
    EXPECT_EQ(session.executed_since_connect(), program);

    // The same session runs the program a second time. The counters must start afresh: had they
    // kept the first job's 120 lines, the wait would pass at once and the last check of sent_lines
    // would fail.
    session.controller.execute(program, StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().acknowledged_lines > 5; }));
    session.controller.stop(StreamSession::Clock::now());
    // As with pause(), the job state changes within the call, before the board has come back from
    // the reset.
    EXPECT_EQ(session.job(), JobState::Stopped);
    // A reset while moving leaves the board in Alarm ("ALARM:3").
    ASSERT_TRUE(session.run_until([&] {
        // Any reported state will do, because what the board shows after the reset depends on
        // whether it was moving.
        return session.controller.snapshot().session == driver::session_state::Ready && !session.base_state().empty();
    }));
    EXPECT_TRUE(session.has_event("job", "Stopped; controller reset requested and old job abandoned"));
    EXPECT_EQ(session.job(), JobState::Stopped);
    EXPECT_LT(session.controller.snapshot().sent_lines, program.size());
}

// The tests rely on these positions: three ordinary lines, the tool change at index 3, and two
// lines behind it that may run only after the change has succeeded.
std::vector<std::string> tool_change_program() {
    return {"G21 G90", "G0 X5 Y5", "G1 X10 F3000", "$KNIFE_REPL=#2", "G1 X20 F3000", "G0 X0 Y0"};
}

TEST(StreamEngineOverBoardTest, CompletedToolChangeRunsTheWholeProgram) {
    SimulatedGrblOptions options = StreamSession::fast_board();
    // Long enough for several status polls to see TC:1.
    options.tool_change = {Outcome::Complete, 5.0};
    options.time_scale = 0.2;
    StreamSession session(options);
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> program = tool_change_program();
    session.controller.execute(program, StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }))
        << session.controller.snapshot().message;
    EXPECT_EQ(session.executed_since_connect(), program);
    // Tool 2 is the number asked for in the program, so the change really took place and was not
    // just acknowledged.
    EXPECT_EQ(session.board.snapshot().tool, 2);
}

// A failed tool change is reported and recovered once; a later fault (here a
// hard-limit alarm) is still reported and holds the machine again.
TEST(StreamEngineOverBoardTest, FailedToolChangesAreReportedAndLaterFaultsToo) {
    // Both ways of failing must end alike, so they share one body: the job fails, the lines behind
    // the change never run, and the fault is reported without repeats.
    struct Case {
        const char* name;
        ToolChangeBehaviour behaviour;
    };
    const std::vector<Case> cases = {
        {"alarm midway", {Outcome::AlarmMidway, 5.0, false, 9}},
        {"rejected", {Outcome::Rejected, 5.0, false, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedGrblOptions options = StreamSession::fast_board();
        options.tool_change = c.behaviour;
        options.time_scale = 0.2;
        StreamSession session(options);
        session.connect();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        session.controller.execute(tool_change_program(), StreamSession::Clock::now());
        ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
        // The number of fault events is left open, at least one, and kept as a baseline. What
        // matters is that it does not grow while the session goes on polling the same failure.
        const std::size_t faults = session.of_kind("fault").size();
        ASSERT_GE(faults, 1u);
        // Only lines before the tool change ran.
        const std::vector<std::string> executed = session.executed_since_connect();
        ASSERT_GE(executed.size(), 3u);
        const std::vector<std::string> program = tool_change_program();
        EXPECT_EQ(std::vector<std::string>(executed.begin(), executed.begin() + 3),
                  std::vector<std::string>(program.begin(), program.begin() + 3));
        // This line stands directly behind the tool change. Running it would mean moving on
        // without the requested tool.
        EXPECT_EQ(std::count(executed.begin(), executed.end(), "G1 X20 F3000"), 0);
        // Also a baseline: the later alarm must add exactly one hold to whatever the failed change
        // caused.
        const std::size_t holds = session.written_count('!');
        EXPECT_GE(holds, 1u);
        session.run_until([] { return false; }, 300ms);
        EXPECT_EQ(session.of_kind("fault").size(), faults) << "the same failure must not be reported again";

        // No reset comes in between, so this alarm reaches a session whose job has already failed.
        // It must still replace the message and send its own hold.
        session.board.raise_alarm(2);
        ASSERT_TRUE(session.run_until([&] { return session.has_event("fault", "Firmware ALARM:2"); }));
        EXPECT_EQ(session.written_count('!'), holds + 1);
        EXPECT_EQ(session.controller.snapshot().message, "Firmware ALARM:2");
    }
}

// A change that never ends keeps the stream behind it, refuses a pause,
// and a stop (reset) abandons it.
TEST(StreamEngineOverBoardTest, HangingToolChangeHoldsTheStreamUntilStopped) {
    SimulatedGrblOptions options = StreamSession::fast_board();
    options.tool_change = {Outcome::Hangs, 1.0};
    options.time_scale = 0.2;
    StreamSession session(options);
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    session.controller.execute(tool_change_program(), StreamSession::Clock::now());
    // The sent count is meaningful only once the controller itself knows that a change is in
    // progress.
    ASSERT_TRUE(session.run_until([&] { return session.controller.tool_change_reported(); }));
    // Gives the engine 500 ms in which it could wrongly send the lines behind the change.
    session.run_until([] { return false; }, 500ms);
    EXPECT_EQ(session.job(), JobState::Running);
    // Three ordinary lines and the tool change command itself make four. The two lines behind it
    // stay unsent although there would be room for them.
    EXPECT_EQ(session.controller.snapshot().sent_lines, 4u);
    EXPECT_TRUE(session.controller.pause_blocked_by_tool_change());
    EXPECT_FALSE(session.controller.pause());
    session.controller.stop(StreamSession::Clock::now());
    ASSERT_TRUE(session.run_until([&] {
        return session.controller.snapshot().session == driver::session_state::Ready && !session.base_state().empty();
    }));
    EXPECT_EQ(session.job(), JobState::Stopped);
    // The list also holds what the board ran before the job, so that count is added. After the
    // stop the two remaining lines must never show up.
    EXPECT_EQ(session.board.executed_lines().size(), session.executed_at_connect + 4);
}

}  // namespace
}  // namespace palvorin::test

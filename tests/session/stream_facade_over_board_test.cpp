// The operation facade over a transport-mode session on the simulated board:
// gates from the snapshot, results from the controller's events.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/session_state.hpp"
#include "stream_session.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::test {
namespace {

using driver::JobState;
using driver::VeskOperationResult;
using namespace std::chrono_literals;
using Clock = StreamSession::Clock;

// Connects a facade-equipped session before each test body runs. Calls on the facade return
// whether a request was accepted; its outcome appears only after run_until() has passed the
// board's replies through the controller.
class StreamFacadeTest : public ::testing::Test {
protected:
    // Raises time_scale from fast_board()'s 0.002 to 0.02. The contact height of -7.0 is the
    // figure the Z probe test computes its expected offset from.
    static SimulatedGrblOptions board_options() {
        SimulatedGrblOptions options = StreamSession::fast_board();
        options.time_scale = 0.02;
        options.probe_contact_z = -7.0;
        return options;
    }

    // The third argument makes StreamSession build the facade. With false, session.controls would
    // be null and the dereference that binds the reference would be undefined behaviour.
    explicit StreamFacadeTest(driver::ControllerPolicy policy = {})
        : session(board_options(), policy, true), controls(*session.controls) {}

    void SetUp() override {
        // Set before connecting; the configuration export later prints this baud rate in its
        // header. A fatal assertion inside connect() returns only from connect(), but GoogleTest
        // then skips the test body because SetUp recorded the failure.
        controls.set_connection_info(session.board.device_path(), 115200);
        session.connect();
    }

    std::shared_ptr<const std::vector<std::string>> program(std::vector<std::string> lines) {
        return std::make_shared<const std::vector<std::string>>(std::move(lines));
    }

    // State 2 is the success the tests expect and 3 the failure; an accepted probe reads 1 while
    // it runs. Waiting for either end state lets a failed operation stop the wait at once instead
    // of using up the 30 second timeout.
    bool settled(const VeskOperationResult& result) { return result.state == 2 || result.state == 3; }

    // Must stay declared before the reference below: members are initialised in declaration order,
    // and the reference binds to an object the session owns.
    StreamSession session;
    driver::VeskMachineControls& controls;
};

TEST_F(StreamFacadeTest, GatesFollowTheEngineThroughAJobAndAFault) {
    driver::ControlAvailability idle = controls.availability();
    EXPECT_TRUE(idle.jog && idle.home && idle.unlock && idle.probe && idle.config && idle.mdi && idle.load);
    EXPECT_FALSE(idle.start);
    EXPECT_FALSE(idle.pause);

    std::vector<std::string> lines = make_stream_program(300);
    ASSERT_TRUE(controls.load_program(program(lines), ""));
    ASSERT_TRUE(controls.bounds().has_value());
    EXPECT_TRUE(controls.availability().start);
    ASSERT_TRUE(controls.start(Clock::now()));
    // Read with no loop pass since start(), so the gates have to change with the accepted call
    // itself, not with the board's first reply.
    const driver::ControlAvailability running = controls.availability();
    EXPECT_TRUE(running.pause && running.stop);
    EXPECT_FALSE(running.start || running.jog || running.load || running.frame);

    // Waits until the job is well under way, with most of its 300 lines still to be acknowledged,
    // so that the alarm interrupts streaming.
    ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().acknowledged_lines > 20; }));
    session.board.raise_alarm(9);
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
    // A separate wait, because the job can be marked failed before a status report shows Alarm.
    // The gates are read only once both the report and the pending work have settled.
    ASSERT_TRUE(session.run_until([&] { return session.base_state() == "Alarm" && !controls.pending(); }));
    // The latched fault needs a reset: homing and unlocking say so.
    const driver::ControlAvailability faulted = controls.availability();
    EXPECT_FALSE(faulted.home || faulted.unlock || faulted.start || faulted.jog);
    EXPECT_TRUE(faulted.reset);
    // The call itself refuses as well, so a caller that ignores the availability flags still
    // cannot home.
    EXPECT_FALSE(controls.home(Clock::now()));
    ASSERT_TRUE(controls.soft_reset(Clock::now()));
    ASSERT_TRUE(session.run_until([&] {
        return session.controller.snapshot().session == driver::session_state::Ready && controls.availability().home;
    }));
}

class StreamFacadeSmallWindowTest : public StreamFacadeTest {
protected:
    // Static because it runs as an argument to the base constructor, before any part of the
    // fixture exists.
    static driver::ControllerPolicy small_window() {
        driver::ControllerPolicy policy;
        policy.receive_window = 48;
        return policy;
    }
    StreamFacadeSmallWindowTest() : StreamFacadeTest(small_window()) {}
};

// A line that fits GRBL's 127 bytes but not this controller's window is refused
// at load time, not left to fault the job.
TEST_F(StreamFacadeSmallWindowTest, LoadProgramValidatesAgainstTheControllersWindow) {
    // 35 characters plus 20 make 55, or 56 bytes with the line feed: under 127 but over the window
    // of 48. The part before the semicolon is 32 characters and would fit, so the refusal depends
    // on the comment text being counted.
    const std::string long_line = "G1 X10.000 Y20.000 Z-1.000 F1200 ; " + std::string(20, 'p');
    // Checks only that std::invalid_argument is thrown, leaving its wording open.
    EXPECT_NE(thrown_message<std::invalid_argument>(
                  [&] { controls.load_program(program({"G21 G90", long_line}), ""); }),
              "<no exception>");
    EXPECT_FALSE(controls.availability().start);
    EXPECT_TRUE(controls.load_program(program({"G21 G90", "G0 X1 Y1"}), ""));
}

TEST_F(StreamFacadeTest, ZProbeSucceedsOnThePlateAndRefusesBadSettings) {
    // A zero first setting is refused on the spot: the call returns false and the result is
    // already in state 3 without a loop pass.
    EXPECT_FALSE(controls.z_probe(0.0f, 10.0f, Clock::now()));
    EXPECT_EQ(controls.probe_result().state, 3);
    EXPECT_EQ(controls.probe_result().message, "Invalid probe settings");

    ASSERT_TRUE(controls.z_probe(1.5f, 20.0f, Clock::now()));
    EXPECT_EQ(controls.probe_result().state, 1);
    ASSERT_TRUE(session.run_until([&] { return settled(controls.probe_result()); }));
    EXPECT_EQ(controls.probe_result().state, 2) << controls.probe_result().message;
    EXPECT_EQ(controls.probe_result().completed, controls.probe_result().total);
    EXPECT_TRUE(controls.probe_calibrated());
    // Machine minus work position is the Z work offset. Contact at -7.0 must read 1.5 in work
    // coordinates, so the offset is -7.0 - 1.5 = -8.5.
    EXPECT_NEAR(session.board.snapshot().mpos[2] - session.board.snapshot().wpos[2], -7.0 - 1.5, 0.01);
}

TEST_F(StreamFacadeTest, FrameRunsAroundTheProgramBounds) {
    ASSERT_TRUE(controls.load_program(program({"G21 G90", "G0 X2 Y3", "G1 X12 Y8 F3000"}), ""));
    ASSERT_TRUE(controls.frame(Clock::now()));
    ASSERT_TRUE(session.run_until([&] { return settled(controls.frame_result()); }));
    EXPECT_EQ(controls.frame_result().state, 2) << controls.frame_result().message;
    EXPECT_GT(controls.frame_result().total, 0u);
    bool reached_far_corner = false;
    // The program is loaded but never started, so a received line with both words comes from the
    // frame and not from the program's own G1. The substring match also accepts forms such as
    // X12.000.
    for (const std::string& line : session.board.received_lines()) {
        reached_far_corner = reached_far_corner || (line.find("X12") != std::string::npos && line.find("Y8") != std::string::npos);
    }
    EXPECT_TRUE(reached_far_corner);
}

TEST_F(StreamFacadeTest, ConfigurationReadAndWriteReportTheirResults) {
    ASSERT_TRUE(controls.read_configuration(Clock::now()));
    ASSERT_TRUE(session.run_until([&] { return settled(controls.configuration_result()); }));
    // Kept as a copy, since the write below reports through the same configuration_result().
    const VeskOperationResult read = controls.configuration_result();
    ASSERT_EQ(read.state, 2) << read.message;
    // rfind() with position 0 can match only at the start, which makes this a prefix test; the
    // export date that follows is left unchecked.
    EXPECT_EQ(read.content.rfind("# Brenvia Control GRBL machine configuration\n# Exported: ", 0), 0u);
    EXPECT_NE(read.content.find("# Baudrate: 115200\n"), std::string::npos);
    EXPECT_NE(read.content.find("$110=" + session.board.setting(110) + "\n"), std::string::npos);
    EXPECT_FALSE(read.settings.empty());

    // One unusable value refuses the request immediately, and the message starts with the setting
    // it concerns.
    EXPECT_FALSE(controls.write_configuration({{110, "abc"}}, Clock::now()));
    EXPECT_EQ(controls.configuration_result().state, 3);
    EXPECT_EQ(controls.configuration_result().message.rfind("$110: ", 0), 0u);

    ASSERT_TRUE(controls.write_configuration({{110, "4321.000"}, {111, "4322.000"}}, Clock::now()));
    ASSERT_TRUE(session.run_until([&] { return settled(controls.configuration_result()); }));
    EXPECT_EQ(controls.configuration_result().state, 2) << controls.configuration_result().message;
    EXPECT_EQ(controls.configuration_result().completed, 2u);
    EXPECT_EQ(session.board.setting(110), "4321.000");
    EXPECT_EQ(session.board.setting(111), "4322.000");
}

// The spindle counts as off only when its "M5" was acknowledged: an "M5"
// queued behind a running job leaves the spindle on until it ran.
TEST_F(StreamFacadeTest, SpindleOffIsReportedOnlyOnceTheM5Ran) {
    // Switching off a spindle that was never switched on is refused.
    EXPECT_FALSE(controls.set_spindle(false, 0, Clock::now()));
    ASSERT_TRUE(controls.set_spindle(true, 1000, Clock::now()));
    // The board reports 3 after M3 and 5 after M5. Waiting for pending() to clear as well ensures
    // that the acknowledgement has reached the facade, not just that the board has acted.
    ASSERT_TRUE(session.run_until([&] { return session.board.snapshot().spindle == 3 && !controls.pending(); }));
    EXPECT_TRUE(controls.spindle_enabled());

    ASSERT_TRUE(controls.load_program(program(make_stream_program(150)), ""));
    ASSERT_TRUE(controls.start(Clock::now()));
    ASSERT_TRUE(controls.set_spindle(false, 0, Clock::now()));
    EXPECT_TRUE(controls.spindle_enabled());
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }));
    // Waited for separately, because completion of the job does not by itself mean that the M5
    // queued behind it has been acknowledged.
    ASSERT_TRUE(session.run_until([&] { return !controls.spindle_enabled(); }));
    EXPECT_EQ(session.board.snapshot().spindle, 5);
}

}  // namespace
}  // namespace palvorin::test

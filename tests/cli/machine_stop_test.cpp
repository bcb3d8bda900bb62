#include "cli/machine_stop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/machine_action.hpp"
#include "session/board_session.hpp"

namespace palvorin::driver {
namespace {

using namespace std::chrono_literals;
using test::BoardSession;
using test::SimulatedGrblOptions;

// What the machine does when the command line stops it.
enum class Busy {
    Moving,            // a long move
    MovingHeldByCore,  // a long move, its stop already begun through the controller's core
    Homing,            // a homing cycle, which a hold does not stop
    Idle,              // nothing
};

struct StopCase {
    const char* name;
    Busy busy;
    const char* begun_note;  // printed at once; nullptr: nothing
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class MachineStop : public ::testing::TestWithParam<StopCase> {
protected:
    static SimulatedGrblOptions options() {
        SimulatedGrblOptions options = BoardSession::default_options();
        options.time_scale = 1.0;
        options.homing_seconds = 60.0;
        // The stop's end is a second away: a stop that is not waited for
        // returns before the reset goes out.
        options.hold_decel_real_seconds = 1.0;
        return options;
    }

    BoardSession session{options()};
};

// The stop this process asks for and one already running (begun through the
// core; the controller begins stops on its own too) end the same way: the
// line printed at once names what the stop sent, and the call returns once
// the stop has ended, the soft reset taken by the board.
TEST_P(MachineStop, SaysAtOnceWhatItSentAndReturnsOnceTheStopHasEnded) {
    session.connect();
    CncController& core = *session.controller.native();
    const Busy busy = GetParam().busy;
    if (busy == Busy::Moving || busy == Busy::MovingHeldByCore) {
        ASSERT_TRUE(session.controls.mdi("G1 X200 F600", BoardSession::now()));
        ASSERT_TRUE(session.board.wait_for_state("Run", 10s));
    }
    if (busy == Busy::Homing) {
        ASSERT_TRUE(session.controls.home(BoardSession::now()));
        ASSERT_TRUE(session.board.wait_for_state("Home", 10s));
    }
    if (busy == Busy::MovingHeldByCore) {
        core.StopMachine();
        ASSERT_TRUE(core.GetStopStatus().running());
    }

    std::ostringstream out;
    const std::optional<StopStatus> stopped = stop_machine(session.controller, out, 5ms);
    const std::vector<std::uint8_t> bytes = session.board.realtime_bytes();
    const auto resets = std::count(bytes.begin(), bytes.end(), 0x18);
    if (!GetParam().begun_note) {
        EXPECT_FALSE(stopped.has_value());
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(resets, 0);
        return;
    }
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->running());
    EXPECT_FALSE(core.GetStopStatus().running());
    EXPECT_EQ(out.str(), std::string(GetParam().begun_note) + "\n");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), busy == Busy::Homing ? 0 : 1);
    EXPECT_EQ(stopped->hold_completed, busy != Busy::Homing);
    EXPECT_EQ(stopped->homing_stopped, busy == Busy::Homing);
    EXPECT_FALSE(stopped->hold_timed_out);

    std::ostringstream end;
    print_stop_end(*stopped, end);
    EXPECT_EQ(end.str(), std::string(busy == Busy::Homing ? kHomingStoppedNote : kHoldCompletedNote) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Machines, MachineStop,
    ::testing::Values(StopCase{"Moving", Busy::Moving, kStoppingHoldNote},
                      StopCase{"MovingHeldByTheCore", Busy::MovingHeldByCore, kStoppingHoldNote},
                      StopCase{"Homing", Busy::Homing, kStoppingResetNote},
                      StopCase{"Idle", Busy::Idle, nullptr}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// A stop can outlast the longest stop the controller could tell when it
// began. Here the link slows from a 50 ms round trip to 3 s once the
// machine stands in its hold, and the stop's soft reset is lost on its way
// twice: the stop resets again, twice, each time on the slower link. The
// call follows the time the stop has left as it goes, not the bound it read
// when the stop began: it returns once the board has shown it took the
// reset, which it did, and the end it tells is that one.
TEST(MachineStopOnASlowingLink, IsWaitedForPastTheLongestStopToldWhenItBegan) {
    SimulatedGrblOptions options = BoardSession::default_options();
    options.time_scale = 1.0;
    options.reply_delay = 25ms;
    options.request_delay = 25ms;
    // The machine slows down for 3 s after the hold, on the fast link.
    options.hold_decel_real_seconds = 3.0;
    BoardSession session{options};
    session.connect();
    CncController& core = *session.controller.native();
    ASSERT_TRUE(session.controls.mdi("G1 X400 F600", BoardSession::now()));
    ASSERT_TRUE(session.board.wait_for_state("Run", 10s));
    session.board.lose_realtime(0x18, 2);
    std::thread slower([&] {
        if (!session.board.wait_for_state("Hold:0", 30s)) return;
        session.board.set_reply_delay(1500ms);
        session.board.set_request_delay(1500ms);
    });

    const std::chrono::milliseconds longest = core.GetLongestStop();
    const auto began = std::chrono::steady_clock::now();
    std::ostringstream out;
    const std::optional<StopStatus> stopped = stop_machine(session.controller, out, 5ms);
    const auto returned = std::chrono::steady_clock::now();
    // What the board had taken when the call returned: the port may be
    // closed from then on.
    const test::SimulatedGrblSnapshot board = session.board.snapshot();
    const std::vector<std::uint8_t> bytes = session.board.realtime_bytes();
    slower.join();
    // The stop's own end, had the call returned before it.
    EXPECT_TRUE(session.run_until([&] { return !core.GetStopStatus().running(); }, 60s));
    const auto ms = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - began);
    };
    const std::chrono::milliseconds lasted = ms(BoardSession::now());
    const std::string times = "returned after " + std::to_string(ms(returned).count()) + " ms, the stop lasted " +
                              std::to_string(lasted.count()) + " ms, the longest stop told when it began " +
                              std::to_string(longest.count()) + " ms";
    // What the call is tested on: a stop that lasted well past that bound
    // (and the second the call allows beyond it).
    EXPECT_GT(lasted, longest + 3s) << times;
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->running()) << times;
    EXPECT_FALSE(stopped->reset_unconfirmed) << times;
    EXPECT_EQ(board.lost_realtime_bytes, 2u) << "both resets lost on the way";
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x18), 1) << times;
    EXPECT_EQ(board.resets, 1u) << times;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 1);
    EXPECT_EQ(board.last_alarm, 0);
    EXPECT_FALSE(board.position_lost);

    std::ostringstream end;
    print_stop_end(*stopped, end);
    EXPECT_EQ(out.str() + end.str(), std::string(kStoppingHoldNote) + "\n" + kHoldCompletedNote + "\n");
}

}  // namespace
}  // namespace palvorin::driver

namespace palvorin::driver {
namespace {

// How a stop's end is told, from its status alone: a stop still running
// when its wait ran out says nothing of an end it did not reach.
TEST(StopEndNotes, TellOnlyWhatTheStopReached) {
    struct Row {
        const char* name;
        StopStatus status;
        std::string printed;
    };
    const auto status = [](StopPhase phase, auto&&... flags) {
        StopStatus stop;
        stop.phase = phase;
        (flags(stop), ...);
        return stop;
    };
    const auto completed = [](StopStatus& stop) { stop.hold_completed = true; };
    const auto timed_out = [](StopStatus& stop) { stop.hold_timed_out = true; };
    const auto unconfirmed = [](StopStatus& stop) { stop.reset_unconfirmed = true; };
    const Row rows[] = {
        {"StillHolding", status(StopPhase::Holding), std::string(kStopUnfinishedNote) + "\n"},
        {"StillResetting", status(StopPhase::Resetting, completed), std::string(kStopUnfinishedNote) + "\n"},
        {"Completed", status(StopPhase::Ended, completed), std::string(kHoldCompletedNote) + "\n"},
        {"TimedOut", status(StopPhase::Ended, timed_out), std::string(kHoldTimedOutNote) + "\n"},
        {"Unconfirmed", status(StopPhase::Ended, timed_out, unconfirmed),
         std::string(kHoldTimedOutUnconfirmedNote) + "\n" + kResetUnconfirmedNote + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ostringstream out;
        print_stop_end(row.status, out);
        EXPECT_EQ(out.str(), row.printed);
    }
}

}  // namespace
}  // namespace palvorin::driver

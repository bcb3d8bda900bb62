#include "cli/machine_stop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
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

}  // namespace
}  // namespace palvorin::driver

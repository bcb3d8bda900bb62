// A link whose replies slow down while the controller works (a wireless
// serial bridge that starts to struggle, a computer that gets busy): from
// 100 ms to 1.2 s and then 2 s within one round trip, or at once to 3 s,
// just as a move or a jog begins; and a link that slows down as the stop's
// own reset goes out, so that its banner comes after the wait for it. No
// status report is ever counted for a request the board had not received
// when it made it, and the machine, slow to stand, is reset only once it
// stands. The controller runs on the real clock, as in production.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "link_rig.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

// How the link slows down.
enum class Slowdown {
    // 1.2 s, and 300 ms later 2 s.
    Grows,
    // 3 s at once.
    Jumps,
};

// What is stopped, and when.
enum class Motion {
    // A jog, stopped as the board begins it.
    JogAsItBegins,
    // A job's move, stopped 0.5 s into it.
    JobMove,
};

using LinkChangeCase = std::tuple<Slowdown, Motion>;

using LinkChangeRig = LinkRig;

class CncControllerLinkChange : public LinkChangeRig, public ::testing::TestWithParam<LinkChangeCase> {};

TEST_P(CncControllerLinkChange, NoReportCountsEarlyAndTheMachineIsResetStanding) {
    // A machine that takes 3 s to stand once held.
    ASSERT_NO_FATAL_FAILURE(Open(3.0));
    const auto [slowdown, motion] = GetParam();
    if (slowdown == Slowdown::Grows) {
        board->set_reply_delay(1200ms);
        const auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(board->wait_until([&] { return std::chrono::steady_clock::now() - changed >= 300ms; }));
        board->set_reply_delay(2000ms);
    } else {
        board->set_reply_delay(3000ms);
    }
    if (motion == Motion::JogAsItBegins) {
        controller.Jog(40.0f, 0.0f, 0.0f, 600);
        ASSERT_TRUE(board->wait_for_state("Jog", 5s)) << Logs();
    } else {
        ASSERT_NO_FATAL_FAILURE(RunJob("G21 G90 G1 F600\nX40\n"));
        ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= 5.0; }, 10s)) << Logs();
    }
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectStoppedStanding();
    EXPECT_GT(board->snapshot().mpos[0], 0.0);
    EXPECT_LT(board->snapshot().mpos[0], 40.0) << "stopped before its end";
}

INSTANTIATE_TEST_SUITE_P(
    Links, CncControllerLinkChange,
    ::testing::Combine(::testing::Values(Slowdown::Grows, Slowdown::Jumps),
                       ::testing::Values(Motion::JogAsItBegins, Motion::JobMove)),
    [](const ::testing::TestParamInfo<LinkChangeCase>& info) {
        return std::string(std::get<0>(info.param) == Slowdown::Grows ? "Grows" : "Jumps") +
               (std::get<1>(info.param) == Motion::JogAsItBegins ? "JogAsItBegins" : "JobMove");
    });

// The link slows down to 3 s just as the board stands in the stop's hold:
// the report that shows it standing, and then the reset's banner, come after
// the controller's wait for that banner (2 s and the round trip it knows).
// The banner still ends only the requests written before the reset; the one
// written once the wait ran out is answered by the restarted board, and
// counts for itself. The next stop, of a move slow to stand, is judged on
// reports asked for after its hold.
class CncControllerLateBanner : public LinkChangeRig, public ::testing::Test {};

TEST_F(CncControllerLateBanner, EndsOnlyTheRequestsWrittenBeforeTheReset) {
    ASSERT_NO_FATAL_FAILURE(Open(2.0));
    ASSERT_NO_FATAL_FAILURE(RunJob("G21 G90 G1 F600\nX40\n"));
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= 2.0; }, 10s)) << Logs();
    controller.StopJob();
    ASSERT_TRUE(board->wait_for_state("Hold:0", 10s)) << Logs();
    board->set_reply_delay(3000ms);
    const std::uint64_t banners = controller.GetExchangeCounters().controller_resets;
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 40s)) << Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().controller_resets > banners; }, 20s))
        << Logs();
    ExpectStoppedStanding();
    ASSERT_TRUE(poll_until([&] { return controller.CanStartJob(); }, 30s)) << Logs();

    const double from = board->snapshot().mpos[0];
    ASSERT_NO_FATAL_FAILURE(RunJob("G21 G90 G1 F600\nX60\n"));
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= from + 2.0; }, 10s)) << Logs();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectStoppedStanding();
}

// A steady link whose round trip is 4 s, and one that slows from 0.1 s to
// 5 s: requests overlap (one is taken for lost after a second), yet the
// round trip is measured (the back-off lets one go out alone), and a stop
// ends only once the board has shown it took its reset: its banner read,
// and the board reset.
struct SlowLinkCase {
    const char* name;
    // The link while the controller connects, then from then on.
    std::chrono::milliseconds first_each_way;
    std::chrono::milliseconds each_way;
};

void PrintTo(const SlowLinkCase& c, std::ostream* os) { *os << c.name; }

class CncControllerSlowLink : public LinkChangeRig, public ::testing::TestWithParam<SlowLinkCase> {};

TEST_P(CncControllerSlowLink, IsMeasuredAndTheStopEndsOnlyOnceTheBoardShowsItReset) {
    const SlowLinkCase& c = GetParam();
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = c.first_each_way;
    options.request_delay = c.first_each_way;
    options.hold_decel_real_seconds = 0.5;
    board = std::make_unique<SimulatedGrbl>(options);
    ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
    ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 60s)) << Logs();
    board->set_reply_delay(c.each_way);
    board->set_request_delay(c.each_way);
    const auto round_trip = 2 * c.each_way;
    ASSERT_TRUE(poll_until([&] { return controller.GetLinkRoundTrip() >= round_trip; }, 60s))
        << controller.GetLinkRoundTrip().count() << " ms\n"
        << Logs();

    controller.Jog(40.0f, 0.0f, 0.0f, 600);
    ASSERT_TRUE(board->wait_for_state("Jog", 20s)) << Logs();
    const std::uint64_t banners = controller.GetExchangeCounters().controller_resets;
    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 90s)) << Logs();
    // Ended on the board's word: the reset reached it, and its banner came.
    EXPECT_GE(board->snapshot().resets, 1u) << Logs();
    EXPECT_GT(controller.GetExchangeCounters().controller_resets, banners) << Logs();
    const StopStatus status = controller.GetStopStatus();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.reset_unconfirmed) << Logs();
    EXPECT_NE(board->snapshot().last_alarm, 3) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerSlowLink,
                         ::testing::Values(SlowLinkCase{"Steady4s", 2000ms, 2000ms},
                                           SlowLinkCase{"SlowsFrom100msTo5s", 50ms, 2500ms}),
                         [](const ::testing::TestParamInfo<SlowLinkCase>& info) { return std::string(info.param.name); });

// The board restarts on its own 0.3 s before the stop's reset reaches it
// (a power dip): its banner comes after the reset was written, and the
// restarted board still answers the status requests written before the
// reset. The banner ends none of them, so no report is counted for a
// request written after it was made; the second banner, that of our reset,
// shows the board restarted as well: it is held again, reset, and the
// restart reported. A second stop, of a move just written, resets the
// machine only once it stands.
class CncControllerRestartAcrossTheReset : public LinkChangeRig, public ::testing::Test {};

TEST_F(CncControllerRestartAcrossTheReset, IsReportedAndNoReportCountsEarly) {
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = 100ms;
    options.hold_decel_real_seconds = 1.0;
    board = std::make_unique<SimulatedGrbl>(options);
    ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
    ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 10s)) << Logs();
    ASSERT_TRUE(placement.LineUp(*board)) << Logs();
    board->set_request_delay(500ms);

    ASSERT_NO_FATAL_FAILURE(RunJob("G21 G90 G1 F600\nX40\n"));
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= 2.0; }, 10s)) << Logs();
    board->reboot_ahead_of(0x18, 300ms);
    ASSERT_NO_FATAL_FAILURE(Stop());
    const StopStatus first = controller.GetStopStatus();
    EXPECT_TRUE(first.board_restarted) << Logs();
    EXPECT_FALSE(first.reset_unconfirmed) << Logs();
    EXPECT_NE(Logs().find("The controller restarted on its own"), std::string::npos) << Logs();
    EXPECT_GE(board->snapshot().resets, 2u);
    EXPECT_NE(board->snapshot().last_alarm, 3) << Logs();
    EXPECT_TRUE(placement.NoneCountedEarly(*board)) << Logs();

    ASSERT_TRUE(poll_until([&] { return controller.CanStartJob(); }, 20s)) << Logs();
    const double from = board->snapshot().mpos[0];
    ASSERT_NO_FATAL_FAILURE(RunJob("G21 G90 G1 F600\nX" + std::to_string(from + 30.0) + "\n"));
    ASSERT_TRUE(board->wait_until([&] { return board->state() == "Run"; }, 10s)) << Logs();
    ASSERT_NO_FATAL_FAILURE(Stop());
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_NE(after.last_alarm, 3) << "reset while the machine moved\n" << Logs();
    EXPECT_FALSE(after.position_lost);
    EXPECT_TRUE(controller.GetStopStatus().hold_completed) << Logs();
    EXPECT_TRUE(placement.NoneCountedEarly(*board)) << Logs();
}

}  // namespace
}  // namespace palvorin::test

// The stop on a link whose replies come late (a wireless serial bridge, a
// busy computer): everything the board sends reaches the controller 0, 250
// or 450 ms, or 1, 1.2, 1.5 or 2.5 s, after the board wrote it (beyond the
// second after which a status request may be taken for lost), while the
// controller's own bytes reach the board at once. A stop at the moment a move starts, before a job's
// "$H" goes out, as the board begins homing and as its cycle ends, and while
// the link stalls after the move before a "$H": never a reset while the
// machine moves, and the stop's note names what the board did. The
// controller runs on the real clock, as in production.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

#include "controller_logs.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

// When the stop comes.
enum class Moment {
    // As the board takes the first of four 2 s moves from standing, and
    // 50 ms later: the last reports the controller has read were made
    // before the machine began to move.
    MoveStarts,
    MoveStarted50ms,
    // The moves before a job's "$H" have run on the board.
    MovesRunBeforeHoming,
    // The board has begun homing.
    HomingStarts,
    // The board has ended homing; its answer may still be on its way.
    HomingEnds,
    // The link stalls for a second once the board has answered the move
    // before a "$H": nothing reaches the controller while the machine moves.
    StallAfterTheMove,
};

// How late the board's replies reach the controller, and when the stop comes.
using LateReplyCase = std::tuple<std::chrono::milliseconds, Moment>;

std::string MomentName(Moment moment) {
    switch (moment) {
    case Moment::MoveStarts:
        return "MoveStarts";
    case Moment::MoveStarted50ms:
        return "MoveStarted50ms";
    case Moment::MovesRunBeforeHoming:
        return "BeforeHoming";
    case Moment::HomingStarts:
        return "HomingStarts";
    case Moment::HomingEnds:
        return "HomingEnds";
    case Moment::StallAfterTheMove:
        return "StallAfterTheMove";
    }
    return "Unknown";
}

class CncControllerLateReplyStop : public ::testing::TestWithParam<LateReplyCase> {
protected:
    void SetUp() override {
        SimulatedGrblOptions options;
        options.time_scale = 1.0;
        options.reply_delay = std::get<0>(GetParam());
        options.homing_seconds = 1.0;
        // A held machine slows down for half a second, reporting Hold:1; on
        // links whose replies take a second or more, for 3 s, as a machine
        // with a low acceleration does: a report made before the hold, taken
        // for one after it, would reset it while it still moves.
        options.hold_decel_real_seconds = std::get<0>(GetParam()) >= 1s ? 3.0 : 0.5;
        board = std::make_unique<SimulatedGrbl>(options);
        ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
        ASSERT_TRUE(poll_until([&] { return controller.CanStartJob() || controller.CanJog(); }, 10s)) << Logs();
        ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone(); }, 10s)) << Logs();
    }

    void Run(const std::string& program) {
        write_file(dir / "job.gcode", program);
        controller.LoadGCode((dir / "job.gcode").string());
        controller.StartJob();
        ASSERT_TRUE(controller.CanPauseJob()) << Logs();
    }

    bool BoardReceived(const std::string& line) const {
        const std::vector<std::string> lines = board->received_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::string Logs() const {
        return LogText(controller);
    }

    TempDir dir{"palvorin-late-stop"};
    std::unique_ptr<SimulatedGrbl> board;
    CncController controller;
};

TEST_P(CncControllerLateReplyStop, NeverResetsAMovingMachineAndSaysWhatTheBoardDid) {
    const Moment moment = std::get<1>(GetParam());
    if (moment == Moment::MoveStarts || moment == Moment::MoveStarted50ms) {
        Run("G21 G90 G1 F600\nX20\nX0\nX20\nX0\n");
        ASSERT_TRUE(board->wait_until([&] { return BoardReceived("X20"); }, 10s));
        if (moment == Moment::MoveStarted50ms) {
            const auto started = std::chrono::steady_clock::now();
            ASSERT_TRUE(board->wait_until([&] { return std::chrono::steady_clock::now() - started >= 50ms; }));
        }
    } else if (moment == Moment::StallAfterTheMove) {
        board->inject_stall_after_answer(LineMatch::text("X20"), 1000ms);
        Run("G21 G90 G1 F600\nX20\n$H\nG1 X3 F600\n");
        ASSERT_TRUE(board->wait_until(
            [&] {
                const std::vector<AnsweredLine> answered = board->answered_lines();
                return std::any_of(answered.begin(), answered.end(), [](const AnsweredLine& a) { return a.text == "X20"; });
            },
            10s));
        const auto answered_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(board->wait_until([&] { return std::chrono::steady_clock::now() - answered_at >= 300ms; }));
    } else {
        Run("G21 G90 G1 F600\nX10\n$H\nG1 X3 F600\n");
        switch (moment) {
        case Moment::MovesRunBeforeHoming:
            ASSERT_TRUE(board->wait_until([&] { return board->snapshot().completed_moves >= 1; }, 10s));
            break;
        case Moment::HomingStarts:
            ASSERT_TRUE(board->wait_for_state("Home", 10s));
            break;
        default:
            ASSERT_TRUE(board->wait_for_state("Home", 10s));
            ASSERT_TRUE(board->wait_until([&] { return board->state() != "Home"; }, 10s));
            break;
        }
    }
    // What the board did as the stop began: whether it had the "$H".
    const bool had_homing_line = BoardReceived("$H");
    const std::uint64_t banners = controller.GetExchangeCounters().controller_resets;
    controller.StopJob();
    // The stop ends once its reset took effect: its banner has been read
    // (the wait for it allows for the link's round trip).
    std::uint64_t banners_at_the_end = banners;
    ASSERT_TRUE(poll_until(
        [&] {
            if (controller.GetStopStatus().running()) return false;
            banners_at_the_end = controller.GetExchangeCounters().controller_resets;
            return true;
        },
        30s))
        << Logs();
    EXPECT_GT(banners_at_the_end, banners) << "the stop ended before its reset's banner\n" << Logs();

    const StopStatus status = controller.GetStopStatus();
    const SimulatedGrblSnapshot after = board->snapshot();
    const std::vector<std::uint8_t> bytes = board->realtime_bytes();
    const auto holds = std::count(bytes.begin(), bytes.end(), '!');
    EXPECT_FALSE(status.hold_timed_out) << Logs();
    EXPECT_EQ(after.resets, 1u);
    // A reset in motion raises ALARM:3 and loses the position.
    EXPECT_NE(after.last_alarm, 3) << "reset while the machine moved\n" << Logs();
    switch (moment) {
    case Moment::MoveStarts:
    case Moment::MoveStarted50ms:
    case Moment::MovesRunBeforeHoming:
    case Moment::StallAfterTheMove:
        if (!had_homing_line) {
            // Held, then reset standing: the position kept. The board took
            // the hold: no report made before it sends it again.
            EXPECT_TRUE(status.hold_completed) << Logs();
            EXPECT_FALSE(status.homing_stopped) << Logs();
            EXPECT_EQ(holds, 1) << Logs();
            EXPECT_EQ(after.last_alarm, 0);
            EXPECT_FALSE(after.position_lost);
            EXPECT_FALSE(BoardReceived("$H")) << "nothing of the job after the hold";
            break;
        }
        [[fallthrough]];  // the "$H" went out as the stop began: homing
    case Moment::HomingStarts:
        // Homing ignores a hold: the reset at once, the homing stopped.
        EXPECT_TRUE(status.homing_stopped) << Logs();
        EXPECT_FALSE(status.hold_completed);
        EXPECT_EQ(holds, 0);
        EXPECT_EQ(after.last_alarm, 6);
        break;
    case Moment::HomingEnds:
        // The cycle ended; the board stands and holds nothing of ours
        // (nothing goes out behind a "$H" until it is answered): its
        // answer on its way still reads as homing, or, once read, the
        // move behind it is held. Either way the machine stood or was
        // held before its reset.
        EXPECT_TRUE(status.homing_stopped || status.hold_completed) << Logs();
        EXPECT_EQ(after.last_alarm, 0) << Logs();
        EXPECT_FALSE(after.position_lost);
        if (status.homing_stopped) {
            EXPECT_FALSE(BoardReceived("G1 X3 F600")) << "nothing behind the $H";
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, CncControllerLateReplyStop,
    ::testing::Combine(::testing::Values(0ms, 250ms, 450ms, 1000ms, 1200ms, 1500ms, 2500ms),
                       ::testing::Values(Moment::MoveStarts, Moment::MoveStarted50ms, Moment::MovesRunBeforeHoming,
                                         Moment::HomingStarts, Moment::HomingEnds, Moment::StallAfterTheMove)),
    [](const ::testing::TestParamInfo<LateReplyCase>& info) {
        return MomentName(std::get<1>(info.param)) + "Late" + std::to_string(std::get<0>(info.param).count()) + "ms";
    });

// One status request lost on the wire (electrical noise) right after the
// stop's hold, on a direct link and on one whose replies take 0.8 s, with a
// machine that takes 2.5 s to slow down: the request is asked again once its
// limit has passed, the late report is counted for the request it may
// answer, and the machine is reset only once a report asked for after the
// hold shows it standing.
class CncControllerLostRequestStop : public ::testing::TestWithParam<std::chrono::milliseconds> {
protected:
    std::string Logs() const {
        return LogText(controller);
    }

    TempDir dir{"palvorin-lost-request"};
    CncController controller;
};

TEST_P(CncControllerLostRequestStop, WaitsForAReportAfterTheHoldShowingTheMachineStanding) {
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = GetParam();
    options.hold_decel_real_seconds = 2.5;
    SimulatedGrbl board(options);
    ASSERT_TRUE(controller.Connect(board.device_path(), 115200));
    ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 20s))
        << Logs();
    write_file(dir / "job.gcode", "G21 G90 G1 F600\nX40\n");
    controller.LoadGCode((dir / "job.gcode").string());
    controller.StartJob();
    ASSERT_TRUE(board.wait_until([&] { return board.state() == "Run" && board.snapshot().mpos[0] > 1.0; }, 20s));
    // The first '?' that reaches the board after the hold is lost.
    board.lose_realtime('?', 1, '!');
    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 40s)) << Logs();

    const StopStatus status = controller.GetStopStatus();
    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_EQ(after.lost_realtime_bytes, 1u) << "the request after the hold was lost";
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.hold_timed_out) << Logs();
    EXPECT_NE(after.last_alarm, 3) << "reset while the machine slowed down\n" << Logs();
    EXPECT_FALSE(after.position_lost);
    EXPECT_EQ(after.resets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerLostRequestStop, ::testing::Values(0ms, 800ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return "Late" + std::to_string(info.param.count()) + "ms";
                         });

// The bound that follows the machine's settings allows for the link: on a
// link whose replies take 1.5 s, a machine whose accelerations let it stand
// within a few milliseconds (and that stands after half a second) is seen
// standing only once a report asked for after that has come back, two round
// trips later. It is reset standing, as held, not as a hold that did not
// complete.
TEST(CncControllerLateReplyBound, AllowsForTheReportsWayBack) {
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = 1500ms;
    options.hold_decel_real_seconds = 0.5;
    SimulatedGrbl board(options);
    for (int axis = 120; axis <= 122; ++axis) board.set_setting(axis, "1000.000");
    CncController controller;
    const auto logs = [&] {
        std::string text;
        for (const std::string& row : controller.GetLogs()) text += row + "\n";
        return text;
    };
    ASSERT_TRUE(controller.Connect(board.device_path(), 115200));
    ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 30s)) << logs();
    // The accelerations the bound follows: F600 stops in 10 ms, 1.02 s.
    controller.RequestMachineConfiguration();
    ASSERT_TRUE(poll_until(
        [&] { return controller.GetMachineConfigurationResult().state == OperationState::Completed; }, 30s))
        << logs();
    TempDir dir{"palvorin-late-bound"};
    write_file(dir / "job.gcode", "G21 G90 G1 F600\nX40\n");
    controller.LoadGCode((dir / "job.gcode").string());
    controller.StartJob();
    ASSERT_TRUE(board.wait_until([&] { return board.state() == "Run" && board.snapshot().mpos[0] > 1.0; }, 30s));
    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 40s)) << logs();

    const StopStatus status = controller.GetStopStatus();
    EXPECT_TRUE(status.hold_completed) << logs();
    EXPECT_FALSE(status.hold_timed_out) << "the machine stood: the reset found it standing\n" << logs();
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_FALSE(board.snapshot().position_lost);
}

}  // namespace
}  // namespace palvorin::test

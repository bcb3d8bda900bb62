// A board that restarts on its own (it rebooted, or a homing cycle failed
// and GRBL reset itself) on a link whose replies come late, while the
// controller's own bytes reach the board at once. The status request the
// controller writes while the restarted board's banner is still on its way
// reaches the restarted board, which answers it: that answer counts for
// that request, and the requests and reports stay in step. A jog or a
// one-line job move stopped as the board starts it is held, and reset only
// once a report asked for after the hold shows the machine standing: no
// ALARM:3, the position kept, one hold.
//
// The restarted board runs whatever reaches it: job lines written before
// the banner reached the controller, a "$H", a stop's hold. The banner
// starts a stop (or the one that runs holds again): the machine is held,
// reset standing, and the job ends with the note that the board restarted.
// The controller runs on the real clock, as in production.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// How the board comes to restart on its own.
enum class Restart {
    // A power cycle 100 ms after the board took a status request.
    Reboot,
    // A "$H" the board takes right after a status request; the cycle fails
    // 100 ms later (switch not found, ALARM:9) and GRBL resets itself.
    HomingFails,
};

// What is stopped as the board starts it, once the controller is usable again.
enum class Motion {
    Jog,
    JobMove,
};

using RestartCase = std::tuple<Restart, Motion>;

constexpr auto kReplyDelay = 250ms;

// The simulated board on a link whose replies come `delay` late, and the
// controller on the real clock, connected and ready.
class RestartRig {
protected:
    void Open(std::chrono::milliseconds delay, double homing_seconds, double hold_decel_seconds) {
        SimulatedGrblOptions options;
        options.time_scale = 1.0;
        options.reply_delay = delay;
        options.homing_seconds = homing_seconds;
        options.hold_decel_real_seconds = hold_decel_seconds;
        board = std::make_unique<SimulatedGrbl>(options);
        ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
        ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 10s))
            << Logs();
    }

    std::string Logs() const {
        return LogText(controller);
    }

    TempDir dir{"palvorin-restart"};
    std::unique_ptr<SimulatedGrbl> board;
    CncController controller;
};

class CncControllerRestart : public RestartRig, public ::testing::TestWithParam<RestartCase> {
protected:
    // A held machine slows down for a second: a reset on a report made
    // before the hold would find it moving.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(kReplyDelay, 0.1, 1.0)); }

    std::size_t RequestsTaken() const {
        const std::vector<std::uint8_t> bytes = board->realtime_bytes();
        return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '?'));
    }

    // Waits until the board takes the next status request; returns when it
    // took it.
    std::chrono::steady_clock::time_point NextRequestTaken() {
        const std::size_t taken = RequestsTaken();
        EXPECT_TRUE(board->wait_until([&] { return RequestsTaken() > taken; }));
        const std::vector<RealtimeArrival> arrivals = board->realtime_arrivals();
        const auto last = std::find_if(arrivals.rbegin(), arrivals.rend(),
                                       [](const RealtimeArrival& arrival) { return arrival.byte == '?'; });
        return last == arrivals.rend() ? std::chrono::steady_clock::now() : last->at;
    }

    // The board restarts on its own while a status request may reach it
    // before the controller has read its banner.
    void RestartOnItsOwn() {
        const std::size_t resets = board->snapshot().resets;
        const std::uint64_t banners = controller.GetExchangeCounters().controller_resets;
        if (std::get<0>(GetParam()) == Restart::Reboot) {
            const auto taken = NextRequestTaken();
            ASSERT_TRUE(board->wait_until([&] { return std::chrono::steady_clock::now() - taken >= 100ms; }));
            board->reboot();
            ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().controller_resets > banners; }))
                << Logs();
        } else {
            board->set_homing_failure(9);
            ASSERT_TRUE(controller.CanHome());
            NextRequestTaken();
            controller.Home();
            ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets > resets; }, 5s)) << Logs();
            EXPECT_EQ(board->snapshot().last_alarm, 9);
            board->set_homing_failure(std::nullopt);
            ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().controller_resets > banners; }))
                << Logs();
            // Left in Alarm: unlocked once the controller has seen it.
            ASSERT_TRUE(poll_until([&] { return controller.CanUnlock(); }, 10s)) << Logs();
            controller.Unlock();
        }
        ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 10s))
            << Logs();
        EXPECT_EQ(board->snapshot().resets, resets + 1);
    }

    // The jog or the move, asked for as the board takes a status request:
    // the last request written before the stop's hold is answered with the
    // machine standing. Returns once the board has begun it.
    void StartMotion() {
        if (std::get<1>(GetParam()) == Motion::Jog) {
            NextRequestTaken();
            controller.Jog(20.0f, 0.0f, 0.0f, 600);
            ASSERT_TRUE(board->wait_for_state("Jog", 5s)) << Logs();
        } else {
            write_file(dir / "job.gcode", "G21 G90 G1 X20 F600\n");
            controller.LoadGCode((dir / "job.gcode").string());
            ASSERT_TRUE(controller.CanStartJob()) << Logs();
            NextRequestTaken();
            controller.StartJob();
            ASSERT_TRUE(board->wait_for_state("Run", 5s)) << Logs();
        }
    }
};

TEST_P(CncControllerRestart, AMotionStoppedAsItStartsIsHeldUntilItStands) {
    ASSERT_NO_FATAL_FAILURE(RestartOnItsOwn());
    const std::size_t resets = board->snapshot().resets;
    ASSERT_NO_FATAL_FAILURE(StartMotion());
    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 20s)) << Logs();

    const StopStatus status = controller.GetStopStatus();
    const SimulatedGrblSnapshot after = board->snapshot();
    const std::vector<std::uint8_t> bytes = board->realtime_bytes();
    // A reset in motion raises ALARM:3 and loses the position.
    EXPECT_NE(after.last_alarm, 3) << "reset while the machine moved\n" << Logs();
    EXPECT_FALSE(after.position_lost) << Logs();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.hold_timed_out) << Logs();
    // The board took the hold: no report sends it again, neither one made
    // before it nor the first of a jog held as it began.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 1) << Logs();
    EXPECT_EQ(after.resets, resets + 1) << "the stop's reset";
}

INSTANTIATE_TEST_SUITE_P(Restarts, CncControllerRestart,
                         ::testing::Combine(::testing::Values(Restart::Reboot, Restart::HomingFails),
                                            ::testing::Values(Motion::Jog, Motion::JobMove)),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             const std::string restart =
                                 std::get<0>(info.param) == Restart::Reboot ? "Reboot" : "HomingFails";
                             return restart + (std::get<1>(info.param) == Motion::Jog ? "ThenJog" : "ThenJobMove");
                         });

// ---- Work of ours across a restart -------------------------------------------

constexpr const char* kRestartedNote = "The controller restarted on its own";

class CncControllerAcrossARestart : public RestartRig, public ::testing::TestWithParam<std::chrono::milliseconds> {
protected:
    // Homing lasts long enough that only a reset ends it.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(GetParam(), 10.0, 0.3)); }

    bool Logged(const std::string& text) const {
        const std::vector<std::string> logs = controller.GetLogs();
        return std::any_of(logs.begin(), logs.end(),
                           [&](const std::string& row) { return row.find(text) != std::string::npos; });
    }

    // A stop has begun and ended.
    bool Stopped(std::chrono::milliseconds timeout) {
        return poll_until(
            [&] {
                const StopStatus status = controller.GetStopStatus();
                return status.number > 0 && !status.running();
            },
            timeout);
    }

    std::size_t Realtime(std::uint8_t byte) const {
        const std::vector<std::uint8_t> bytes = board->realtime_bytes();
        return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), byte));
    }
};

std::string DelayName(const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
    return "Late" + std::to_string(info.param.count()) + "ms";
}

// A job of short moves streams as the board restarts: lines keep going out
// until its banner reaches the controller, and the restarted board runs
// them (in its default modes). The banner stops it: a hold, then the reset
// once it stands, and the job ends.
TEST_P(CncControllerAcrossARestart, JobLinesWrittenAcrossItAreHeldAndReset) {
    // Each line names its feed: the restarted board has none.
    std::string program = "G21 G90\n";
    for (int i = 1; i <= 60; ++i) program += "G1 X" + std::to_string(2 * i) + " F600\n";
    write_file(dir / "job.gcode", program);
    controller.LoadGCode((dir / "job.gcode").string());
    controller.StartJob();
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().completed_moves >= 3; }, 10s)) << Logs();
    board->reboot();

    ASSERT_TRUE(Stopped(20s)) << "the restart was not stopped\n" << Logs();
    const StopStatus status = controller.GetStopStatus();
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_EQ(after.resets, 2u) << "the reboot, then our reset";
    EXPECT_GE(Realtime('!'), 1u);
    EXPECT_NE(after.last_alarm, 3) << "reset while the machine moved\n" << Logs();
    EXPECT_FALSE(after.position_lost);
    EXPECT_TRUE(board->wait_for_state("Idle", 5s)) << board->state();
    EXPECT_EQ(after.planner_blocks, 0u);
    EXPECT_LT(after.completed_moves, 60u);
    EXPECT_TRUE(Logged(kRestartedNote)) << Logs();
    EXPECT_TRUE(status.board_restarted) << Logs();
    // The restarted board's answers to the lines it took are placed: no
    // warning of an answer without a command.
    EXPECT_FALSE(Logged("response without pending command")) << Logs();
    double seconds = 0.0;
    EXPECT_FALSE(controller.ConsumeJobCompletion(seconds));
    EXPECT_FALSE(controller.CanResumeJob());
    // The board is the controller's again: a jog goes out.
    ASSERT_TRUE(poll_until([&] { return controller.CanJog(); }, 10s)) << Logs();
}

// A "$H" written just after the board restarted reaches the restarted board,
// which homes: the banner that comes next is stopped at once, as homing is.
TEST_P(CncControllerAcrossARestart, AHomingLineWrittenAcrossItIsResetAtOnce) {
    ASSERT_TRUE(controller.CanHome());
    board->reboot();
    controller.Home();
    ASSERT_TRUE(board->wait_for_state("Home", 5s)) << Logs();

    ASSERT_TRUE(Stopped(20s)) << "the homing machine was not stopped\n" << Logs();
    EXPECT_TRUE(controller.GetStopStatus().homing_stopped) << Logs();
    EXPECT_EQ(Realtime('!'), 0u) << "homing takes no hold";
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.resets, 2u);
    EXPECT_EQ(after.last_alarm, 6) << "the reset ended the homing cycle";
    EXPECT_TRUE(Logged(kRestartedNote)) << Logs();
}

// A stop whose hold reaches the board just after it restarted: the
// restarted board holds (Hold:0), and the banner does not end the stop.
// It holds again and resets the standing board: nothing is left held for
// the next job's lines to stall in.
TEST_P(CncControllerAcrossARestart, AStopCrossingItResetsTheRestartedBoard) {
    write_file(dir / "job.gcode", "G21 G90 G1 F600\nX50\n");
    controller.LoadGCode((dir / "job.gcode").string());
    controller.StartJob();
    ASSERT_TRUE(board->wait_for_state("Run", 10s)) << Logs();
    board->reboot();
    controller.StopJob();

    ASSERT_TRUE(Stopped(20s)) << Logs();
    EXPECT_TRUE(controller.GetStopStatus().hold_completed) << Logs();
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.resets, 2u) << "the reboot, then the stop's reset\n" << Logs();
    EXPECT_NE(after.last_alarm, 3) << Logs();
    EXPECT_TRUE(board->wait_for_state("Idle", 5s)) << board->state();

    // The next job runs.
    ASSERT_TRUE(poll_until([&] { return controller.CanStartJob(); }, 10s)) << Logs();
    write_file(dir / "next.gcode", "G21 G90 G1 F1200\nX1\n");
    controller.LoadGCode((dir / "next.gcode").string());
    controller.StartJob();
    double seconds = 0.0;
    EXPECT_TRUE(poll_until([&] { return controller.ConsumeJobCompletion(seconds); }, 10s)) << Logs();
    EXPECT_NEAR(board->snapshot().mpos[0], 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerAcrossARestart, ::testing::Values(300ms, 600ms, 1000ms), DelayName);

// ---- A restart while the stop holds ------------------------------------------

// A stop waits for a machine slow to stand (Hold:1 for 3 s) when the board
// restarts on its own: the restarted board has lost the stop's hold and
// runs whatever reaches it. The stop goes on from its hold: the restarted
// board is held again, and reset only once a report asked for after that
// hold shows it standing. The restart is logged.
class CncControllerRestartDuringTheStop : public RestartRig, public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open(kReplyDelay, 0.1, 3.0)); }
};

TEST_F(CncControllerRestartDuringTheStop, TheRestartedBoardIsHeldAgainBeforeTheReset) {
    write_file(dir / "job.gcode", "G21 G90 G1 F600\nX50\nX60\n");
    controller.LoadGCode((dir / "job.gcode").string());
    controller.StartJob();
    ASSERT_TRUE(board->wait_for_state("Run", 10s)) << Logs();
    controller.StopJob();
    ASSERT_TRUE(board->wait_for_state("Hold:1", 5s)) << board->state();
    const auto restarted_at = std::chrono::steady_clock::now();
    board->reboot();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 20s)) << Logs();

    // What reached the board after its restart, status requests aside.
    std::string after_restart;
    for (const RealtimeArrival& arrival : board->realtime_arrivals()) {
        if (arrival.at < restarted_at || arrival.byte == '?') continue;
        after_restart += arrival.byte == 0x18 ? std::string("<reset>") : std::string(1, static_cast<char>(arrival.byte));
    }
    EXPECT_EQ(after_restart, "!<reset>") << "the restarted board was not held again before the stop's reset\n"
                                          << Logs();
    const StopStatus status = controller.GetStopStatus();
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.hold_timed_out) << Logs();
    EXPECT_EQ(after.resets, 2u) << "the restart, then the stop's reset";
    EXPECT_EQ(after.last_alarm, 0) << Logs();
    EXPECT_FALSE(after.position_lost);
    EXPECT_TRUE(board->wait_for_state("Idle", 5s)) << board->state();
    const std::vector<std::string> logs = controller.GetLogs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& row) { return row.find(kRestartedNote) != std::string::npos; }))
        << Logs();
}

}  // namespace
}  // namespace palvorin::test

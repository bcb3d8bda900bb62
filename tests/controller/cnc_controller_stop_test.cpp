// The controller's stop against the simulated board: a feed hold, then the
// soft reset once the machine stands (bounded by the controller's clock),
// then the firmware's banner.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "controller_logs.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::vector<std::uint8_t>& bytes, std::uint8_t byte) {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), byte));
}

// A controller on a board whose moves take seconds. The controller's clock
// stands still unless the test moves it: every status query, and the stop's
// bound, happen when the test says so.
class CncControllerStop : public ::testing::Test {
protected:
    // The board and the controller, connected.
    void Open(SimulatedGrblOptions options) {
        options.time_scale = 0.1;
        board = std::make_unique<SimulatedGrbl>(options);
        controller = std::make_unique<CncController>(clock.reader());
        ASSERT_TRUE(controller->Connect(board->device_path(), 115200));
        // A report to a query that comes before the board sees the port open is lost.
        ASSERT_TRUE(board->wait_for_open());
    }

    void Start(SimulatedGrblOptions options = {}) {
        ASSERT_NO_FATAL_FAILURE(Open(options));
        ASSERT_TRUE(poll_until([&] {
            Tick();
            return controller->CanJog() && controller->GetGrblCapabilities().options_reported;
        })) << Logs();
    }

    // Moves the controller's clock by `step` (at least a status poll's
    // interval) and waits for the report of the poll that follows.
    bool Advance(std::chrono::milliseconds step) {
        const std::uint64_t reports = controller->GetExchangeCounters().status_reports;
        clock.advance(step);
        return poll_until([&] { return controller->GetExchangeCounters().status_reports > reports; }, 2s);
    }
    bool Tick() { return Advance(kTick); }
    static constexpr std::chrono::milliseconds kTick = CncController::kStopStallLimit / 8;

    // Ticks until the stop has ended.
    bool Stopped() {
        return poll_until([&] {
            if (!controller->GetStopStatus().running()) return true;
            Tick();
            return false;
        }, 10s);
    }

    void LoadAndStart(const std::string& program) {
        write_file(dir / "job.gcode", program);
        controller->LoadGCode((dir / "job.gcode").string());
        controller->StartJob();
        ASSERT_TRUE(controller->CanPauseJob()) << Logs();
    }

    // A move of 3 m along X at F600 (10 mm/s; 100 mm/s here), under way.
    void StartLongMove() {
        LoadAndStart("G21 G90 G1 F600\nX3000\n");
        ASSERT_TRUE(poll_until([&] { return board->snapshot().mpos[0] > 1.0; }));
    }

    // The stop's feed hold, taken by the board in motion.
    void HoldInMotion() {
        controller->StopJob();
        ASSERT_TRUE(board->wait_for_state("Hold:1"));
    }

    // The board has come to stand in the hold it took with `resets_before`
    // resets behind it: it shows Hold:0, or the stop has reset it already
    // (the tick that reads its Hold:0 sends the reset, and a loaded test
    // thread may look only after that). Whether the reset found it standing
    // is told by the alarm and the position, which the tests check.
    bool StoodInTheHold(std::size_t resets_before) const {
        return board->wait_until(
            [&] { return board->state() == "Hold:0" || board->snapshot().resets > resets_before; });
    }

    // On a board that parses a line only after it has answered a status
    // query (so its report always predates the line): a jog along X,
    // written, then the query whose report (Idle) comes ahead of the jog's
    // "ok", and that "ok".
    void StartAnsweredJog(float x, int feed) {
        SimulatedGrblOptions options;
        options.parse_after_status_request = true;
        Start(options);
        controller->Jog(x, 0.0f, 0.0f, feed);
        ASSERT_TRUE(Received("$J=")) << Logs();
        ASSERT_TRUE(Tick());
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; })) << Logs();
    }

    // A tool change ("$KNIFE_REPL=#5") on a board with `options`, until the
    // controller has read a report of the magazine paused inside it.
    void ChangeToolUntilPaused(SimulatedGrblOptions options) {
        Start(options);
        controller->SendMDICommand("$KNIFE_REPL=#5");
        ASSERT_TRUE(poll_until([&] {
            Tick();
            return controller->GetBoardActivity() == BoardActivity::ToolChangePaused;
        })) << Logs();
    }

    // The board has received a line beginning with `prefix`.
    bool Received(const std::string& prefix) const {
        return board->wait_until([&] {
            const std::vector<std::string> lines = board->received_lines();
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        });
    }

    std::string Logs() const {
        return LogText(*controller);
    }

    bool LogHas(const std::string& text) const {
        const std::vector<std::string> rows = controller->GetLogs();
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(text) != row.npos; });
    }

    friend int TickWhileDecelerating(CncControllerStop& t, double step, int most, std::chrono::milliseconds tick,
                                     const std::string& state);

    TempDir dir{"palvorin-stop"};
    TestClock clock{0.0};
    std::unique_ptr<SimulatedGrbl> board;
    std::unique_ptr<CncController> controller;
};

// Moves of 10 s (1 s here) each: the stop always comes mid-motion; short
// lines, so that the receive window has room while the planner is full.
std::string SlowJob() {
    std::string program = "G21 G90 G1 F60\n";
    for (int i = 1; i <= 60; ++i) program += i % 2 ? "X10\n" : "X0\n";
    return program;
}

// Ticks the controller's clock by `tick` as long as the board decelerates
// (reports `state`), each tick once the board has gone `step` mm further
// along X, so that every status report shows progress. Returns the ticks
// taken; stops at `most` ticks, or when the stop has reset the machine or
// the board stands.
int TickWhileDecelerating(CncControllerStop& t, double step, int most, std::chrono::milliseconds tick,
                          const std::string& state = "Hold:1") {
    int ticks = 0;
    double last = t.board->snapshot().mpos[0];
    while (ticks < most && t.controller->GetStopStatus().phase == StopPhase::Holding) {
        const bool moved = t.board->wait_until(
            [&] { return std::abs(t.board->snapshot().mpos[0] - last) >= step || t.board->state() != state; });
        if (!moved || t.board->state() != state) break;
        last = t.board->snapshot().mpos[0];
        if (!t.Advance(tick)) break;
        ++ticks;
    }
    return ticks;
}

TEST_F(CncControllerStop, AMovingJobIsHeldThenResetAtAStandstill) {
    Start();
    LoadAndStart(SlowJob());
    ASSERT_TRUE(board->wait_for_state("Run"));
    ASSERT_TRUE(poll_until([&] { return board->snapshot().mpos[0] > 1.0; }));
    controller->StopJob();
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
    ASSERT_TRUE(Stopped()) << Logs();

    const StopStatus status = controller->GetStopStatus();
    EXPECT_EQ(status.phase, StopPhase::Ended);
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    EXPECT_EQ(status.number, 1u);
    // The hold, then the reset, and not one line of the job between them.
    EXPECT_EQ(board->lines_between_hold_and_reset(), std::optional<std::size_t>(0)) << Logs();
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_EQ(after.resets, 1u);
    EXPECT_GT(after.mpos[0], 1.0) << "the machine stands where the hold left it";
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetState().state == "Idle";
    })) << Logs();
    EXPECT_TRUE(controller->CanStartJob()) << "a new job may start after the stop";
}

TEST_F(CncControllerStop, WhileTheStopRunsOnlyAResetOrAJogCancelGetsThrough) {
    Start();
    LoadAndStart(SlowJob());
    ASSERT_TRUE(board->wait_for_state("Run"));
    // Every query asked for so far has been answered: without another poll
    // the stop waits for ever.
    ASSERT_TRUE(poll_until([&] {
        const ExchangeCounters counters = controller->GetExchangeCounters();
        return counters.status_reports == counters.status_queries;
    }));
    controller->StopJob();
    ASSERT_TRUE(board->wait_for_state("Hold:0"));
    EXPECT_TRUE(controller->GetStopStatus().running());
    // A machine in a hold could otherwise be stopped again or resumed.
    EXPECT_FALSE(controller->CanStopJob());
    EXPECT_FALSE(controller->CanResumeJob());
    EXPECT_TRUE(controller->CanSoftReset());
    const std::size_t lines = board->received_lines().size();
    EXPECT_FALSE(controller->SendRealtimeCmd('~')) << "a refused cycle start is not reported as done";
    controller->StopJob();
    EXPECT_TRUE(LogHas("Cannot resume: the machine is being stopped.")) << Logs();
    EXPECT_FALSE(LogHas("Cannot stop")) << "a second stop is no refusal: one runs";

    // The user's own reset takes over: the stop waits for its banner and a
    // report after it, and resets nothing more.
    controller->SoftReset();
    ASSERT_TRUE(Stopped()) << Logs();
    const std::vector<std::uint8_t> bytes = board->realtime_bytes();
    EXPECT_EQ(Count(bytes, '!'), 1u);
    EXPECT_EQ(Count(bytes, '~'), 0u);
    EXPECT_EQ(Count(bytes, 0x18), 1u);
    EXPECT_EQ(board->received_lines().size(), lines) << "nothing was written during the stop";
    EXPECT_EQ(board->snapshot().last_alarm, 0);
}

// Homing ignores a feed hold, and GRBL answers no status request while it
// homes: the stop resets the machine at once, without a hold. GRBL raises
// ALARM:6; the machine must be homed again, and the log says so.
TEST_F(CncControllerStop, AStopWhileHomingResetsAtOnce) {
    SimulatedGrblOptions options;
    options.homing_seconds = 1000.0;
    Start(options);
    controller->Home();
    ASSERT_TRUE(board->wait_for_state("Home"));
    ASSERT_TRUE(controller->IsHoming());
    controller->StopJob();
    // No clock moved: the reset went out with the stop.
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Resetting) << Logs();
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets == 1; })) << Logs();
    ASSERT_TRUE(Stopped()) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.homing_stopped);
    EXPECT_FALSE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    EXPECT_FALSE(status.found_alarm);
    EXPECT_EQ(Count(board->realtime_bytes(), '!'), 0u) << "a hold is no use while homing";
    EXPECT_TRUE(LogHas("Stop: the machine was homing, which a feed hold cannot stop; soft reset sent at once: homing "
                       "was stopped, the machine must be homed again before it moves."))
        << Logs();
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
    EXPECT_EQ(board->snapshot().last_alarm, 6);
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetState().state == "Alarm";
    })) << Logs();
    EXPECT_FALSE(controller->IsHoming());
}

// GRBL takes a hold during a jog as a jog cancel and reports Jog while the
// jog slows down, with its feed falling. A jog whose hold was lost on the
// link also reports Jog, at its full feed: that is no progress, and the
// hold goes out again with a jog cancel. Once the board takes it the jog
// slows down, is waited for, and the machine is reset standing.
TEST_F(CncControllerStop, AJogWhoseHoldWasLostIsHeldAgainWithAJogCancelAndResetOnceItStands) {
    SimulatedGrblOptions options;
    options.lost_feed_holds = 1;
    options.hold_decel_real_seconds = 1.0;  // from 100 mm/s real: 50 mm
    Start(options);
    controller->Jog(500.0f, 0.0f, 0.0f, 600);
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetState().state == "Jog" && controller->GetState().feed == 600;
    })) << Logs();
    const auto stopped_at = clock.now();
    controller->StopJob();
    ASSERT_TRUE(poll_until([&] {
        if (Count(board->realtime_bytes(), 0x85) >= 1) return true;
        Tick();
        return false;
    })) << Logs();
    EXPECT_GE(Count(board->realtime_bytes(), '!'), 2u);
    const int ticks = TickWhileDecelerating(*this, 2.0, 70, kTick, "Jog");
    EXPECT_GT(ticks * kTick, CncController::kStopStallLimit) << "the jog slowed down beyond the stall limit";
    ASSERT_TRUE(Stopped()) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    EXPECT_LT(clock.now() - stopped_at, CncController::kStopHoldCap) << "the jog did not run to its end";
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_LT(after.mpos[0], 400.0) << "the rest of the jog was dropped";
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
}

// The magazine changes a tool on its own: the board reports Run with TC:1
// while it moves the machine, and takes no hold. A stop meanwhile waits for
// the change to end (longer than the stall limit) and resets the machine
// once it stands, instead of resetting it halfway through the change.
TEST_F(CncControllerStop, AToolChangeTheMagazineRunsIsWaitedForAndTheMachineResetOnceItStands) {
    SimulatedGrblOptions options;
    options.tool_change.seconds = 8.0;  // 0.8 s here, the magazine's 80 mm in all
    Start(options);
    controller->SendMDICommand("$KNIFE_REPL=#5");
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return IsToolChangeInForce(controller->GetState()) && controller->GetState().mpos[0] > 1.0f;
    })) << Logs();
    controller->StopJob();
    ASSERT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    const int ticks = TickWhileDecelerating(*this, 2.0, 200, kTick, "Run");
    EXPECT_GT(ticks * kTick, CncController::kStopStallLimit) << "the change lasted beyond the stall limit";
    ASSERT_TRUE(Stopped()) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.hold_timed_out);
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_EQ(after.tool, 5) << "the change ran to its end";
    EXPECT_EQ(after.resets, 1u);
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
}

// The magazine may stand inside its change (Idle with TC:1): the change is
// not over, and a stop meanwhile waits for it to end (TC:0) as it does while
// the magazine moves, then resets the standing machine.
TEST_F(CncControllerStop, AToolChangePausedInsideItsChangeIsWaitedForToItsEnd) {
    SimulatedGrblOptions options;
    options.tool_change.seconds = 20.0;  // 2 s here, 0.6 s of it a pause
    options.tool_change.pause_at = 4.0;
    options.tool_change.pause_seconds = 6.0;
    ASSERT_NO_FATAL_FAILURE(ChangeToolUntilPaused(options));
    controller->StopJob();
    ASSERT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    // Reports of the pause: the stop waits.
    ASSERT_TRUE(Tick());
    ASSERT_TRUE(Tick());
    EXPECT_EQ(board->snapshot().resets, 0u) << "no reset inside the change";
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    // The magazine moves on, then ends its change: the machine stands.
    ASSERT_TRUE(board->wait_until([&] { return !board->snapshot().tool_change_active; }, 10s));
    ASSERT_TRUE(Stopped()) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.tool_change_cut_off);
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.tool, 5) << "the change ran to its end";
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
}

// A change that does not end within the cap while the magazine stands
// paused: the reset goes out with the machine standing, and the stop says
// the change was cut off with the position kept, not that it may be lost.
TEST_F(CncControllerStop, AToolChangePausedBeyondTheCapIsCutOffWithThePositionKept) {
    SimulatedGrblOptions options;
    options.tool_change.seconds = 1e6;
    options.tool_change.pause_at = 1.0;
    options.tool_change.pause_seconds = 1e6;
    ASSERT_NO_FATAL_FAILURE(ChangeToolUntilPaused(options));
    const auto stopped_at = clock.now();
    controller->StopJob();
    ASSERT_TRUE(poll_until([&] {
        if (!controller->GetStopStatus().running()) return true;
        Tick();
        return false;
    }, 30s)) << Logs();
    EXPECT_GE(clock.now() - stopped_at, CncController::kStopHoldCap) << "waited for the change up to the cap";
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.tool_change_cut_off) << Logs();
    EXPECT_FALSE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    EXPECT_TRUE(LogHas("the tool change was cut off, the machine keeps its position")) << Logs();
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
}

// A machine that slows down for longer than the stall limit (as GRBL does
// with low accelerations, reporting Hold:1 with its position moving): the
// stop waits until it stands, then resets it without an alarm.
TEST_F(CncControllerStop, AHoldThatKeepsSlowingDownIsWaitedForUntilTheMachineStands) {
    SimulatedGrblOptions options;
    options.hold_decel_real_seconds = 1.0;  // from 100 mm/s real: 50 mm
    Start(options);
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    const std::size_t resets_before = board->snapshot().resets;
    ASSERT_NO_FATAL_FAILURE(HoldInMotion());
    const int ticks = TickWhileDecelerating(*this, 2.0, 70, kTick);
    EXPECT_GT(ticks * kTick, CncController::kStopStallLimit) << "the machine slowed down beyond the stall limit";
    ASSERT_TRUE(StoodInTheHold(resets_before)) << board->state();
    ASSERT_TRUE(Stopped()) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_EQ(after.resets, 1u);
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
}

// A stuck hold (Hold:1, the same position and no feed in every report) is
// reset once two reports asked for after the hold showed no progress and the
// stall limit has passed since the first of them.
TEST_F(CncControllerStop, AStuckHoldIsResetTheStallLimitAfterTheFirstOfTwoReportsWithoutProgress) {
    SimulatedGrblOptions options;
    options.hold_never_completes = true;
    Start(options);
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    ASSERT_NO_FATAL_FAILURE(HoldInMotion());
    // The first report after the hold shows where it caught the machine;
    // the next ones show it standing still in Hold:1.
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetBoardActivity() == BoardActivity::Stalled;
    })) << Logs();
    const auto first_stalled = clock.now();
    while (clock.now() + kTick - first_stalled < CncController::kStopStallLimit) {
        ASSERT_TRUE(Tick()) << Logs();
        EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    }
    EXPECT_EQ(board->snapshot().resets, 0u);

    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_LE(clock.now() - first_stalled, CncController::kStopStallLimit + kTick);
    EXPECT_TRUE(controller->GetStopStatus().hold_timed_out);
    EXPECT_TRUE(LogHas("soft reset sent anyway, the machine position may be lost.")) << Logs();
    EXPECT_EQ(board->snapshot().last_alarm, 3);
    EXPECT_TRUE(board->snapshot().position_lost);
}

// A board that falls silent while it slows down (its reports stop, the
// link holds): no report shows a stall, so the stop counts the status
// requests it loses, each asked again after the lost limit, and resets
// after the third in a row, once the hold has lasted the stall limit and
// three lost limits.
TEST_F(CncControllerStop, ABoardFallingSilentWhileSlowingDownIsResetAfterItsRequestsAreLost) {
    SimulatedGrblOptions options;
    options.hold_decel_real_seconds = 60.0;
    Start(options);
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    ASSERT_NO_FATAL_FAILURE(HoldInMotion());
    ASSERT_EQ(TickWhileDecelerating(*this, 2.0, 12, kTick), 12) << Logs();  // 3 s, the last report moving
    board->set_status_reports(false);
    const auto silent_from = clock.now();
    // The request that goes unanswered, then one more for every loss.
    auto queries = controller->GetExchangeCounters().status_queries;
    clock.advance(CncController::kStatusPollInterval);
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_queries > queries; }));
    for (std::size_t loss = 1; loss <= CncController::kStopSilentLosses; ++loss) {
        EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << loss << "\n" << Logs();
        queries = controller->GetExchangeCounters().status_queries;
        // Asked again after the same limit, however many are lost.
        clock.advance(controller->GetStatusLostLimit());
        ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_queries > queries; })) << loss;
    }
    // Three lost limits and the stall limit since the hold (which came
    // 3 s before the silence).
    ASSERT_TRUE(poll_until([&] {
        if (controller->GetStopStatus().phase != StopPhase::Holding) return true;
        clock.advance(100ms);
        return false;
    })) << Logs();
    EXPECT_GE(clock.now() - silent_from, 3 * controller->GetStatusLostLimit());
    EXPECT_TRUE(controller->GetStopStatus().hold_timed_out);
    EXPECT_TRUE(LogHas("soft reset sent anyway")) << Logs();
}

// A hold the board did not take (the byte lost on the link, a firmware that
// ignores it): the report asked for after it still shows Run, with the
// machine moving on. That is no progress; the hold goes out again, and
// once the board takes it the stop waits for the machine to stand.
TEST_F(CncControllerStop, AHoldTheBoardDidNotTakeIsSentAgainAndTheMachineResetOnceItStands) {
    SimulatedGrblOptions options;
    options.lost_feed_holds = 1;
    options.hold_decel_real_seconds = 1.0;
    Start(options);
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    const std::size_t resets_before = board->snapshot().resets;
    controller->StopJob();
    ASSERT_TRUE(poll_until([&] {
        if (Count(board->realtime_bytes(), '!') >= 2) return true;
        Tick();
        return false;
    })) << Logs();
    ASSERT_TRUE(board->wait_for_state("Hold:1")) << board->state();
    TickWhileDecelerating(*this, 2.0, 70, kTick);
    ASSERT_TRUE(StoodInTheHold(resets_before)) << board->state();
    ASSERT_TRUE(Stopped()) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    EXPECT_EQ(Count(board->realtime_bytes(), '!'), 2u);
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
}

// A board that runs on whatever holds it gets: the hold goes out with every
// report asked for after the last one, and once the stall limit has passed
// without the board holding, the reset goes out with the note that the
// position may be lost; the moving machine is no reason to wait for the cap.
TEST_F(CncControllerStop, ABoardThatRunsOnAfterEveryHoldIsResetAfterTheStallLimit) {
    SimulatedGrblOptions options;
    options.lost_feed_holds = std::numeric_limits<std::size_t>::max();
    Start(options);
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    const auto stopped_at = clock.now();
    controller->StopJob();
    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_LE(clock.now() - stopped_at, CncController::kStopStallLimit + 2 * kTick) << Logs();
    EXPECT_TRUE(controller->GetStopStatus().hold_timed_out);
    EXPECT_GE(Count(board->realtime_bytes(), '!'), 3u) << "sent again after each report that showed Run";
    EXPECT_TRUE(LogHas("soft reset sent anyway, the machine position may be lost.")) << Logs();
    EXPECT_EQ(board->snapshot().last_alarm, 3);
}

// Accelerations learnt from setting writes no longer hold once the board
// has restored its defaults ("$RST=$", then its reset) or taken a setting
// line otherwise than it looks: GRBL drops every '/' and reads a setting's
// number as a decimal ("$120.0=", "$+120=" write $120). The hold is then
// bounded by what the driver knows (the cap, or the value GRBL wrote), and
// a machine that slows down for longer than the old figures allowed is
// waited for: reset standing, its position kept.
class CncControllerStopAfterASettingLine : public CncControllerStop,
                                           public ::testing::WithParamInterface<const char*> {};

TEST_P(CncControllerStopAfterASettingLine, WaitsForTheMachineAsTheBoardNowHasIt) {
    const std::string line = GetParam();
    SimulatedGrblOptions options;
    options.hold_decel_real_seconds = 2.0;
    Start(options);
    // 1000 mm/s² on every axis: F600 would stop in 10 ms, a bound of 1.02 s.
    controller->WriteMachineConfiguration({{13, "0"}, {120, "1000"}, {121, "1000"}, {122, "1000"}});
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetMachineConfigurationResult().state == OperationState::Completed;
    })) << Logs();
    ASSERT_EQ(board->setting(120), "1000.000");
    controller->SendMDICommand(line);
    ASSERT_TRUE(board->wait_until([&] {
        const std::vector<AnsweredLine> answered = board->answered_lines();
        return std::any_of(answered.begin(), answered.end(),
                           [&](const AnsweredLine& a) { return a.text == line && a.reply == "ok"; });
    })) << Logs();
    if (line.starts_with("$RST")) {
        // The board restored its defaults, then reset itself.
        ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets == 1; })) << Logs();
        EXPECT_EQ(board->setting(120), "200.000");
    } else {
        EXPECT_EQ(board->setting(120), "1.000");
    }
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->CanJog();
    })) << Logs();
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    const std::size_t resets_before = board->snapshot().resets;
    ASSERT_NO_FATAL_FAILURE(HoldInMotion());
    const int ticks = TickWhileDecelerating(*this, 2.0, 70, kTick);
    EXPECT_GT(ticks * kTick, 1500ms) << "the machine slowed down beyond the bound of the old settings";
    ASSERT_TRUE(StoodInTheHold(resets_before)) << board->state();
    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_TRUE(controller->GetStopStatus().hold_completed);
    EXPECT_EQ(board->snapshot().last_alarm, 0);
    EXPECT_FALSE(board->snapshot().position_lost);
    EXPECT_FALSE(LogHas("may be lost")) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerStopAfterASettingLine,
                         ::testing::Values("$RST=$", "$RST=/$", "$120.0=1", "$+120=1", "$1/20=1"));

// With the accelerations known (the "$$" reply), the hold of a machine that
// goes on moving is bounded by twice the time its feed needs to stop at the
// slowest of them, plus a second: F600 at 10 mm/s² is 1 s, so 3 s.
TEST_F(CncControllerStop, TheHoldsBoundFollowsTheReportedFeedAndTheSlowestAcceleration) {
    SimulatedGrblOptions options;
    options.hold_decel_real_seconds = 60.0;
    Start(options);
    board->set_setting(122, "10");
    controller->RequestMachineConfiguration();
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetMachineConfigurationResult().state == OperationState::Completed;
    })) << Logs();
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    // A report of the move at its full feed.
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetState().state == "Run" && controller->GetState().feed == 600;
    })) << Logs();
    ASSERT_NO_FATAL_FAILURE(HoldInMotion());
    ASSERT_EQ(TickWhileDecelerating(*this, 2.0, 11, kTick), 11) << Logs();
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    EXPECT_EQ(board->snapshot().resets, 0u);
    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_TRUE(controller->GetStopStatus().hold_timed_out);
    EXPECT_TRUE(LogHas("standstill within 3 s; soft reset sent anyway")) << Logs();
}

// Without them, a machine that goes on moving is waited for up to the cap.
TEST_F(CncControllerStop, WithoutTheAccelerationsTheHoldIsBoundedByTheCap) {
    SimulatedGrblOptions options;
    options.hold_decel_real_seconds = 60.0;
    Start(options);
    ASSERT_NO_FATAL_FAILURE(StartLongMove());
    ASSERT_NO_FATAL_FAILURE(HoldInMotion());
    constexpr std::chrono::milliseconds kSecond{1000};
    const int ticks = static_cast<int>(CncController::kStopHoldCap / kSecond);
    ASSERT_EQ(TickWhileDecelerating(*this, 2.0, ticks - 1, kSecond), ticks - 1) << Logs();
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    EXPECT_EQ(board->snapshot().resets, 0u);
    ASSERT_EQ(TickWhileDecelerating(*this, 2.0, 1, kSecond), 1) << Logs();
    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_TRUE(controller->GetStopStatus().hold_timed_out);
    EXPECT_TRUE(LogHas("standstill within 20 s; soft reset sent anyway")) << Logs();
}

// In an alarm nothing moves and GRBL ignores a hold: the reset goes out at once.
TEST_F(CncControllerStop, AnAlarmedJobIsResetWithoutAHold) {
    Start();
    LoadAndStart(SlowJob());
    ASSERT_TRUE(board->wait_for_state("Run"));
    board->raise_alarm(9);
    // The lines the board held are answered "error:9" (each with a hold of
    // the job's own); then nothing is in flight.
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetState().state == "Alarm" && controller->GetRxBufferFill() == 0;
    }));
    ASSERT_TRUE(controller->CanStopJob());
    // Those holds may still be on their way to the board.
    const std::vector<std::string> rows = controller->GetLogs();
    const auto holds = static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const std::string& row) { return row.ends_with(">> !"); }));
    ASSERT_GT(holds, 0u) << Logs();
    ASSERT_TRUE(poll_until([&] { return Count(board->realtime_bytes(), '!') == holds; })) << Logs();
    // A report asked for after them shows the board in Alarm.
    const ReportAfter after_holds = controller->GetExchangeCounters().ReportAskedFromNow();
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetExchangeCounters().Has(after_holds);
    })) << Logs();
    const std::size_t before = board->realtime_bytes().size();
    controller->StopJob();
    ASSERT_TRUE(Stopped()) << Logs();
    // The alarm lost the position before the stop: nothing was kept.
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.found_alarm);
    EXPECT_FALSE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    const std::vector<std::uint8_t> all = board->realtime_bytes();
    const std::vector<std::uint8_t> bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(Count(bytes, '!'), 0u);
    EXPECT_EQ(Count(bytes, 0x18), 1u);
}

// Unlocked ("$X" answered) and a manual move written at once: the last
// report read still shows the Alarm it was made in, but the board runs the
// move. The stop holds it first (GRBL ignores a hold only where that report
// no longer holds) and resets it once a report asked for after the hold
// shows it standing.
TEST_F(CncControllerStop, AMoveRightAfterAnUnlockIsHeldThoughTheLastReportShowedAlarm) {
    SimulatedGrblOptions options;
    options.homing_lock_at_startup = true;
    ASSERT_NO_FATAL_FAILURE(Open(options));
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return controller->GetState().state == "Alarm" && controller->ConnectExchangeDone() &&
               controller->CanUnlock();
    })) << Logs();
    // No status request goes out from here on until the clock moves.
    controller->Unlock();
    ASSERT_TRUE(poll_until([&] { return board->state() == "Idle" && controller->CanSendMDICommand(); })) << Logs();
    ASSERT_EQ(controller->GetState().state, "Alarm") << "the report read was made before the unlock";
    controller->SendMDICommand("G1 X3000 F600");
    ASSERT_TRUE(board->wait_for_state("Run")) << Logs();
    const std::size_t before = board->realtime_bytes().size();
    controller->StopJob();
    ASSERT_TRUE(Stopped()) << Logs();

    const std::vector<std::uint8_t> all = board->realtime_bytes();
    const std::vector<std::uint8_t> bytes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.front(), '!') << "reset at once on the Alarm made before the unlock\n" << Logs();
    EXPECT_NE(board->snapshot().last_alarm, 3) << Logs();
    EXPECT_FALSE(board->snapshot().position_lost);
    EXPECT_TRUE(controller->GetStopStatus().hold_completed) << Logs();
}

// At rest StopJob finds nothing to stop; StopMachine stops all the same, the
// way to switch a turning spindle off whatever the last report said.
TEST_F(CncControllerStop, StopMachineHoldsAndResetsAMachineAtRest) {
    Start();
    controller->SendMDICommand("M3 S1000");
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return board->snapshot().spindle == 3 && controller->GetRxBufferFill() == 0 &&
               controller->GetState().state == "Idle";
    }));
    controller->StopJob();
    EXPECT_TRUE(LogHas("Cannot stop: no active job or motion to stop.")) << Logs();
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::None);
    controller->StopMachine();
    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_TRUE(controller->GetStopStatus().hold_completed);
    EXPECT_EQ(board->lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_EQ(board->snapshot().spindle, 5);
    EXPECT_EQ(board->snapshot().last_alarm, 0);
}

// GRBL answers a jog the moment it starts it; the last report may have been
// written just before (here the board parses a line only after answering a
// status query, so its report always predates the line). Until a report
// asked for after the answer shows the machine standing, a stop has
// something to stop, and it holds the machine before the reset.
TEST_F(CncControllerStop, AnAnsweredJogCountsAsMotionUntilAReportAfterItShowsTheMachineStanding) {
    ASSERT_NO_FATAL_FAILURE(StartAnsweredJog(200.0f, 100));
    ASSERT_EQ(controller->GetState().state, "Idle") << "the report predates the jog";
    ASSERT_TRUE(board->state().starts_with("Jog"));
    EXPECT_TRUE(controller->CanStopJob()) << "the machine jogs although the last report said Idle";

    controller->StopJob();
    ASSERT_EQ(controller->GetStopStatus().phase, StopPhase::Holding) << Logs();
    ASSERT_TRUE(Stopped()) << Logs();
    EXPECT_TRUE(controller->GetStopStatus().hold_completed);
    const std::vector<std::uint8_t> bytes = board->realtime_bytes();
    const auto hold = std::find(bytes.begin(), bytes.end(), '!');
    ASSERT_NE(hold, bytes.end());
    EXPECT_NE(std::find(hold, bytes.end(), 0x18), bytes.end()) << "the reset follows the hold";
    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_FALSE(board->state().starts_with("Jog"));
}

// A short jog: the report asked for after its answer shows the machine at
// rest again, and from then on there is nothing to stop. A line that moves
// nothing ("M3") never counted as motion.
TEST_F(CncControllerStop, AJogConfirmedAtRestLeavesNothingToStop) {
    ASSERT_NO_FATAL_FAILURE(StartAnsweredJog(0.1f, 6000));
    EXPECT_TRUE(controller->CanStopJob());
    ASSERT_TRUE(board->wait_for_state("Idle"));
    // The report that is already asked for may predate the answer; the one
    // after it does not.
    ASSERT_TRUE(poll_until([&] {
        Tick();
        return !controller->CanStopJob();
    })) << Logs();
    EXPECT_EQ(controller->GetState().state, "Idle");

    controller->SendMDICommand("M3 S1000");
    ASSERT_TRUE(Received("M3")) << Logs();
    ASSERT_TRUE(Tick());
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; })) << Logs();
    EXPECT_FALSE(controller->CanStopJob());
}

TEST_F(CncControllerStop, ALostLinkEndsTheStop) {
    Start();
    LoadAndStart(SlowJob());
    ASSERT_TRUE(board->wait_for_state("Run"));
    controller->StopJob();
    board->lose_link();
    ASSERT_TRUE(poll_until([&] { return !controller->IsConnected(); })) << Logs();
    const StopStatus status = controller->GetStopStatus();
    EXPECT_EQ(status.phase, StopPhase::Ended);
    EXPECT_FALSE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);

    // A new connection starts without a stop.
    board->replug();
    ASSERT_TRUE(controller->Connect(board->device_path(), 115200)) << Logs();
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::None);
    EXPECT_EQ(controller->GetStopStatus().number, 1u);
}

}  // namespace
}  // namespace palvorin::test

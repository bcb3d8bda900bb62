// CncController end to end against the simulated GRBL board over a
// pseudo-terminal: the controller opens the board like any serial port.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller_logs.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using Outcome = ToolChangeBehaviour::Outcome;

SimulatedGrblOptions BoardOptions(GrblFirmware firmware = GrblFirmware::Vendor, double time_scale = 0.1) {
    SimulatedGrblOptions options;
    options.firmware = firmware;
    options.time_scale = time_scale;
    return options;
}

class CncControllerBoard : public ::testing::Test {
protected:
    // Starts the board and connects a controller whose clock runs as fast
    // as the board's machine time; returns once the controller is idle and
    // knows the firmware.
    void Start(SimulatedGrblOptions options = BoardOptions()) {
        clock = std::make_unique<TestClock>(1.0 / options.time_scale);
        board = std::make_unique<SimulatedGrbl>(options);
        controller = std::make_unique<CncController>(clock->reader());
        ASSERT_TRUE(controller->Connect(board->device_path(), 115200));
        ASSERT_TRUE(poll_until([&] {
            return controller->CanJog() && controller->GetGrblCapabilities().options_reported;
        }));
    }

    std::string Program(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        write_file(dir / "job.gcode", text);
        return (dir / "job.gcode").string();
    }

    void LoadAndStart(const std::vector<std::string>& lines) {
        controller->LoadGCode(Program(lines));
        ASSERT_EQ(controller->GetQueue().size(), lines.size());
        controller->StartJob();
        ASSERT_TRUE(controller->CanPauseJob()) << Logs();
    }

    bool Completed(std::chrono::milliseconds timeout = 10s) {
        double seconds = 0;
        return poll_until([&] { return controller->ConsumeJobCompletion(seconds); }, timeout);
    }

    // A job whose tool change starts and never ends; returns once the
    // controller follows the change.
    void StartHangingToolChange() {
        SimulatedGrblOptions options = BoardOptions();
        options.tool_change = {Outcome::Hangs, 2.0};
        Start(options);
        LoadAndStart({"G21 G90 G0 X1", "$KNIFE_REPL=#2", "G0 X2"});
        ASSERT_TRUE(
            poll_until([&] { return controller->GetToolChangeStatus().state == ToolChangeBarrier::InProgress; }))
            << Logs();
    }

    bool FeedHoldWritten() const {
        return board->wait_until([&] {
            const auto bytes = board->realtime_bytes();
            return std::find(bytes.begin(), bytes.end(), '!') != bytes.end();
        });
    }

    bool LogHas(const std::string& text) const {
        for (const std::string& row : controller->GetLogs()) {
            if (row.find(text) != std::string::npos) return true;
        }
        return false;
    }

    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
        return poll_until([&] { return LogHas(text); }, timeout);
    }

    std::string Logs() const {
        return LogText(*controller);
    }

    // After a stop or reset: the board comes back Idle, or in Alarm when it
    // was moving; unlock it then. Returns once the controller is idle.
    // The state is read from a status report that came after the board's
    // latest banner: between an "ALARM:3" and the banner behind it the
    // controller briefly shows Alarm, and an unlock queued then is dropped
    // by the banner.
    bool RecoverAfterStop() {
        const auto counters = [&] { return controller->GetExchangeCounters(); };
        if (!poll_until([&] { return counters().controller_resets >= board->snapshot().resets; })) return false;
        const std::uint64_t reports = counters().status_reports;
        if (!poll_until([&] { return counters().status_reports > reports && controller->CanUnlock(); })) return false;
        if (controller->GetState().state == "Alarm") controller->Unlock();
        return WaitIdle();
    }

    bool WaitIdle() {
        return poll_until([&] { return controller->GetState().state == "Idle" && controller->GetRxBufferFill() == 0; });
    }

    std::size_t Count(const std::vector<std::string>& lines, const std::string& text) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    TempDir dir{"palvorin-board"};
    std::unique_ptr<TestClock> clock;
    std::unique_ptr<SimulatedGrbl> board;
    std::unique_ptr<CncController> controller;
};

// ---- Streaming -----------------------------------------------------------------

struct FirmwareCase {
    const char* name;
    GrblFirmware firmware;
};

void PrintTo(const FirmwareCase& c, std::ostream* out) { *out << c.name; }

class CncControllerBoardFirmware : public CncControllerBoard,
                                   public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(CncControllerBoardFirmware, TenThousandLineJobIsAcknowledgedInOrderWithinTheWindow) {
    Start(BoardOptions(GetParam().firmware, 0.01));
    std::vector<std::string> lines = {"G21 G90 G1 F6000"};
    for (int i = 1; i < 10000; ++i) {
        // Short moves of varied text length, an occasional long comment-free line.
        std::string line = i % 97 == 0 ? "G1 X" : "X";
        line += std::to_string(i % 2);
        if (i % 97 == 0) {
            line += ".125 Y0.250 Z0.000 F6000 S0 M3";
        } else if (i % 5 == 0) {
            line += ".5";
        }
        lines.push_back(line);
    }
    LoadAndStart(lines);
    ASSERT_TRUE(Completed(30s)) << controller->GetProcessedLines();

    const SimulatedGrblSnapshot snapshot = board->snapshot();
    EXPECT_EQ(snapshot.overrun_bytes, 0u);
    EXPECT_LE(snapshot.max_rx_fill, 127u);
    EXPECT_EQ(snapshot.error_replies, 0u);
    const std::vector<std::string> executed = board->executed_lines();
    const auto first = std::find(executed.begin(), executed.end(), lines.front());
    ASSERT_NE(first, executed.end());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), first, executed.end())) << "the board ran the job in order";
    EXPECT_EQ(controller->GetProcessedLines(), 10000);
    EXPECT_EQ(controller->GetSentLines(), 10000);
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    EXPECT_TRUE(std::all_of(queue.begin(), queue.end(), [](const GCodeCommand& c) {
        return c.state == "Processed" && c.response == "ok";
    }));
    EXPECT_FALSE(LogHas("Protocol warning")) << Logs();
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
}

INSTANTIATE_TEST_SUITE_P(Firmware, CncControllerBoardFirmware,
                         ::testing::Values(FirmwareCase{"Vendor", GrblFirmware::Vendor},
                                           FirmwareCase{"StockGrbl11h", GrblFirmware::StockGrbl11h}),
                         [](const ::testing::TestParamInfo<FirmwareCase>& info) { return std::string(info.param.name); });

std::vector<std::string> Moves(int count, int feed = 3000) {
    std::vector<std::string> lines = {"G21 G90 G1 F" + std::to_string(feed)};
    for (int i = 1; i < count; ++i) lines.push_back(i % 2 == 0 ? "X0.5" : "X5.5");
    return lines;
}

// A job started right after a jog line, on a link whose replies come late:
// the last report the controller has read was made before the jog reached
// the board (Idle), so the job may start. Its first line waits for a report
// asked for after the jog's answer to show the machine standing: GRBL
// refuses a program line while it jogs (error:9).
TEST_F(CncControllerBoard, AJobStartedRightAfterAJogWaitsForTheJogToEnd) {
    SimulatedGrblOptions options = BoardOptions(GrblFirmware::Vendor, 1.0);
    options.reply_delay = 300ms;
    Start(options);
    controller->LoadGCode(Program({"G21 G90 G1 X25 F1200"}));
    // Right after a report: the next request went out with it, before the
    // jog; its report, Idle, comes ahead of the jog's answer.
    const std::uint64_t reports = controller->GetExchangeCounters().status_reports;
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_reports > reports; }));
    controller->Jog(20.0f, 0.0f, 0.0f, 600);
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanStartJob(); }, 5s))
        << Logs();
    ASSERT_EQ(board->state(), "Jog") << "the jog had ended: the start was not made on an old report";
    controller->StartJob();
    ASSERT_TRUE(controller->CanPauseJob()) << Logs();
    ASSERT_TRUE(Completed(20s)) << Logs();
    for (const AnsweredLine& line : board->answered_lines()) EXPECT_EQ(line.reply, "ok") << line.text;
    EXPECT_EQ(board->snapshot().mpos[0], 25.0);
}

TEST_F(CncControllerBoard, ErrorReplyMidJobStopsTheJobAtThatLine) {
    Start();
    std::vector<std::string> lines = Moves(100);
    lines[20] = "G1 X2.25";
    board->inject_error(LineMatch::text("G1 X2.25"), 33);
    LoadAndStart(lines);
    ASSERT_TRUE(WaitLog("Stream stopped on GRBL error at queued line 21: error:33 [G1 X2.25]")) << Logs();
    ASSERT_TRUE(FeedHoldWritten());
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    EXPECT_EQ(queue[20].state, "Error");
    EXPECT_EQ(queue[20].response, "error:33");
    EXPECT_EQ(queue.back().state, "Pending") << "nothing after the window was written";
    const int sent = controller->GetSentLines();
    EXPECT_LT(sent, 50);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state.rfind("Hold", 0) == 0; })) << Logs();
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_FALSE(controller->CanResumeJob());
    EXPECT_FALSE(controller->CanStartJob());
    EXPECT_EQ(controller->GetSentLines(), sent);

    controller->StopJob();
    ASSERT_TRUE(RecoverAfterStop()) << Logs();
    EXPECT_TRUE(controller->CanStartJob()) << "after a stop the job may start again";
    EXPECT_EQ(board->snapshot().overrun_bytes, 0u);
}

TEST_F(CncControllerBoard, AlarmMidJobHaltsUntilStopAndUnlock) {
    Start();
    std::vector<std::string> lines = Moves(30);
    lines[10] = "G1 X3.75";
    board->inject_alarm(LineMatch::text("G1 X3.75"), 2);
    LoadAndStart(lines);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; })) << Logs();
    EXPECT_TRUE(WaitLog("<< ALARM:2"));
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_FALSE(controller->CanResumeJob());
    EXPECT_FALSE(controller->CanStartJob());
    EXPECT_TRUE(controller->CanStopJob());

    controller->StopJob();
    ASSERT_TRUE(WaitLog("[MSG:'$H'|'$X' to unlock]")) << Logs();
    ASSERT_TRUE(poll_until([&] { return controller->CanUnlock() && controller->GetState().state == "Alarm"; }));
    controller->Unlock();
    ASSERT_TRUE(WaitIdle()) << Logs();
    EXPECT_TRUE(controller->CanStartJob());
    EXPECT_EQ(board->snapshot().overrun_bytes, 0u);
}

TEST_F(CncControllerBoard, FeedHoldAndResume) {
    Start();
    LoadAndStart({"G21 G90 G1 F600", "X20", "X0", "X10"});
    ASSERT_TRUE(board->wait_for_state("Run"));
    controller->PauseJob();
    ASSERT_TRUE(board->wait_for_state("Hold"));
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Hold:0"; }));
    const double held_at = board->snapshot().mpos[0];
    EXPECT_TRUE(controller->CanResumeJob());
    EXPECT_FALSE(controller->CanStartJob());
    controller->ResumeJob();
    ASSERT_TRUE(board->wait_for_state("Run"));
    ASSERT_TRUE(Completed()) << Logs();
    EXPECT_NE(board->snapshot().mpos[0], held_at);
    EXPECT_NEAR(board->snapshot().mpos[0], 10.0, 1e-6);
}

TEST_F(CncControllerBoard, StopAndSoftResetReturnToIdle) {
    Start();
    // Moves of 10 s here: the stop and the reset always come mid-motion,
    // however late a loaded machine runs this thread.
    LoadAndStart({"G21 G90 G1 F30", "X50", "X0"});
    ASSERT_TRUE(board->wait_for_state("Run"));
    controller->StopJob();
    // The stop holds the machine first ("Hold" until a report says more);
    // its reset follows once the machine stands, and the next status report
    // after the board's banner replaces "Connecting". A loaded test thread
    // may read the state only after the reset: then the order of the bytes
    // the board took shows the hold came first.
    const std::string stopping = controller->GetState().state;
    if (board->snapshot().resets == 0) {
        EXPECT_TRUE(stopping.starts_with("Hold")) << stopping;
    }
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets >= 1; }));
    const std::vector<std::uint8_t> taken = board->realtime_bytes();
    const auto hold = std::find(taken.begin(), taken.end(), std::uint8_t{'!'});
    ASSERT_NE(hold, taken.end()) << "no feed hold before the reset";
    EXPECT_LT(hold, std::find(taken.begin(), taken.end(), std::uint8_t{0x18})) << "the reset came before the hold";
    ASSERT_TRUE(RecoverAfterStop()) << Logs();
    EXPECT_EQ(board->snapshot().last_alarm, 0) << "reset at a standstill";
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_TRUE(controller->CanStartJob());

    controller->Jog(0.0f, 30.0f, 0.0f, 30);
    ASSERT_TRUE(board->wait_for_state("Jog"));
    const std::size_t resets = board->snapshot().resets;
    controller->SendRealtimeCmd(0x18);
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets > resets; }));
    ASSERT_TRUE(RecoverAfterStop()) << Logs();
    EXPECT_TRUE(controller->CanJog());
}

TEST_F(CncControllerBoard, LostLinkMidJobEndsTheConnectionAndAReconnectWorks) {
    Start();
    std::vector<std::string> lines = Moves(40);
    lines[15] = "G1 X4.125";
    board->inject_link_loss(LineMatch::text("G1 X4.125"));
    LoadAndStart(lines);
    ASSERT_TRUE(poll_until([&] { return !controller->IsConnected(); })) << Logs();
    EXPECT_EQ(controller->GetState().state, "Disconnected");
    EXPECT_TRUE(LogHas("<< Serial connection lost: "));
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_TRUE(controller->GetCheckpointChannel().failed);

    board->replug();
    ASSERT_TRUE(controller->Connect(board->device_path(), 115200)) << Logs();
    ASSERT_TRUE(poll_until([&] { return controller->CanStartJob(); })) << Logs();
}

// ---- Tool changes ---------------------------------------------------------------

TEST_F(CncControllerBoard, ToolChangeWaitsForThePhysicalChange) {
    // The change takes 1 s of real time and the barrier's limits (no report
    // for 5 s, no TC:1 within 15 s) 2.5 s and 7.5 s: a loaded machine that
    // keeps the controller's thread from a core for a while still sees the
    // change (at a tenth of the time, 0.2 s of change could pass unseen).
    SimulatedGrblOptions options = BoardOptions(GrblFirmware::Vendor, 0.5);
    options.tool_change.seconds = 2.0;
    Start(options);
    LoadAndStart({"G21 G90 G0 X1", "$KNIFE_REPL=#3", "G0 X2", "G0 X3"});
    ASSERT_TRUE(WaitLog("Tool change sent; waiting for physical completion: $KNIFE_REPL=#3")) << Logs();
    // The board answers the change at once and runs it for 1 s: a line it
    // has received while it still changes went out during the change (read
    // in that order, a line received is never taken for one sent later).
    const auto received_in_change = [&] {
        const std::vector<std::string> received = board->received_lines();
        const bool sent_after = std::find(received.begin(), received.end(), "G0 X2") != received.end();
        return sent_after && board->snapshot().tool_change_active;
    };
    bool line_in_change = false;
    double seconds = 0;
    const bool completed = poll_until([&] {
        line_in_change = line_in_change || received_in_change();
        return controller->ConsumeJobCompletion(seconds);
    }, 10s);
    ASSERT_TRUE(completed) << Logs();
    EXPECT_FALSE(line_in_change) << "a line went out while the magazine changed the tool";
    EXPECT_TRUE(LogHas("Tool change completed; streaming may continue."));
    EXPECT_EQ(board->snapshot().tool, 3);
    const std::vector<std::string> executed = board->executed_lines();
    const auto change = std::find(executed.begin(), executed.end(), "$KNIFE_REPL=#3");
    ASSERT_NE(change, executed.end());
    EXPECT_EQ(std::find(executed.begin(), change, "G0 X2"), change) << "nothing went ahead of the change";
    EXPECT_EQ(controller->GetToolChangeStatus().state, ToolChangeBarrier::Complete);
    EXPECT_EQ(controller->GetToolChangeStatus().command, "$KNIFE_REPL=#3");
    EXPECT_FALSE(controller->HasZProbeCalibration());
}

struct ToolChangeFailure {
    const char* name;
    GrblFirmware firmware;
    ToolChangeBehaviour behaviour;
    bool silence_reports;
    // Controller time is moved on in steps of this size (0: not at all), so
    // that the time-outs of 5 and 15 s pass at once...
    std::chrono::seconds clock_step;
    // ... with the controller's clock standing still from this step of the
    // change on: a limit runs out only because the test moved the clock, not
    // because a loaded machine kept the board's answer from the controller.
    ToolChangeBarrier::State clock_stands_from;
    std::vector<std::string> messages;  // any one of them
};

void PrintTo(const ToolChangeFailure& failure, std::ostream* out) { *out << failure.name; }

class CncControllerToolChangeFailure : public CncControllerBoard,
                                       public ::testing::WithParamInterface<ToolChangeFailure> {};

TEST_P(CncControllerToolChangeFailure, StopsTheJobAtTheToolChange) {
    const ToolChangeFailure& c = GetParam();
    SimulatedGrblOptions options = BoardOptions(c.firmware);
    options.tool_change = c.behaviour;
    Start(options);
    if (c.clock_step.count() > 0) clock->set_scale(1.0);
    LoadAndStart({"G21 G90 G0 X1", "$KNIFE_REPL=#2", "G0 X2"});
    const auto failed = [&] { return controller->GetToolChangeStatus().state == ToolChangeBarrier::Failed; };
    ASSERT_TRUE(WaitLog("Tool change: waiting for acknowledgements and stable Idle.")) << Logs();
    if (c.silence_reports) {
        // Silenced once the controller has seen the change run (TC:1), so
        // that its last report is the same on every run: the machine was
        // last seen running, and a feed hold stays allowed.
        ASSERT_TRUE(WaitLog("Tool change sent; waiting for physical completion")) << Logs();
        ASSERT_TRUE(poll_until([&] { return controller->GetState().tool_change_active; })) << Logs();
        board->set_status_reports(false);
    }
    if (c.clock_step.count() > 0) {
        // The clock runs at real time until then (the stable Idle before the
        // change takes its 600 ms), so the limits keep seconds of slack.
        ASSERT_TRUE(poll_until([&] { return controller->GetToolChangeStatus().state >= c.clock_stands_from; }))
            << Logs();
        clock->set_scale(0.0);
    }
    for (int step = 0; c.clock_step.count() > 0 && step < 12 && !failed(); ++step) {
        // Each step is followed by a status report handled at the new time
        // (when the board sends them), so only the limit under test runs out.
        clock->advance(c.clock_step);
        const auto moved_to = clock->now();
        ASSERT_TRUE(poll_until([&] {
            return failed() ||
                   (!c.silence_reports && controller->GetCheckpointChannel().last_status_time >= moved_to);
        })) << Logs();
    }
    ASSERT_TRUE(poll_until(failed)) << Logs();
    const ToolChangeStatus status = controller->GetToolChangeStatus();
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), status.failure), c.messages.end()) << status.failure;
    EXPECT_TRUE(WaitLog("Tool change failed; job stopped. Check the machine and reset: " + status.failure));
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    EXPECT_EQ(queue[1].state, "Error");
    EXPECT_EQ(queue[1].response, status.failure);
    EXPECT_EQ(queue[2].state, "Pending");
    EXPECT_EQ(controller->CanPauseJob(), c.silence_reports) << "only a machine last seen running may be held";
    EXPECT_FALSE(controller->CanResumeJob());
    EXPECT_FALSE(controller->CanJog());
    EXPECT_FALSE(controller->CanStartJob());
    const std::vector<std::string> executed = board->executed_lines();
    EXPECT_EQ(std::find(executed.begin(), executed.end(), "G0 X2"), executed.end());

    // A stop clears the failure; the machine is usable again.
    clock->set_scale(1.0 / options.time_scale);
    board->set_status_reports(true);
    controller->StopJob();
    ASSERT_TRUE(poll_until([&] {
        return controller->CanUnlock() && (controller->GetState().state == "Idle" ||
                                            controller->GetState().state == "Alarm");
    })) << Logs();
    EXPECT_EQ(controller->GetToolChangeStatus().state, ToolChangeBarrier::None);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CncControllerToolChangeFailure,
    ::testing::Values(
        ToolChangeFailure{"NeverStarts", GrblFirmware::Vendor, {Outcome::NeverStarts}, false, 4s,
                          ToolChangeBarrier::WaitingStart, {"Tool change did not start: no TC:1 report received"}},
        ToolChangeFailure{"AlarmMidway", GrblFirmware::Vendor, {Outcome::AlarmMidway, 2.0, false, 9}, false, 0s,
                          ToolChangeBarrier::None, {"ALARM:9", "Alarm during tool change"}},
        ToolChangeFailure{"Rejected", GrblFirmware::Vendor, {Outcome::Rejected, 2.0, false, 1, 7}, false, 0s,
                          ToolChangeBarrier::None, {"Tool-change command was rejected by the controller"}},
        ToolChangeFailure{"StatusSilent", GrblFirmware::Vendor, {Outcome::Hangs, 2.0}, true, 6s,
                          ToolChangeBarrier::InProgress, {"Tool-change status feedback timed out"}},
        ToolChangeFailure{"StockBoardWithoutTcField", GrblFirmware::StockGrbl11h, {}, false, 4s,
                          ToolChangeBarrier::WaitingIdle, {"Tool-change TC feedback timed out"}}),
    [](const ::testing::TestParamInfo<ToolChangeFailure>& info) { return std::string(info.param.name); });

TEST_F(CncControllerBoard, FeedHoldDuringAToolChangeFailsIt) {
    StartHangingToolChange();
    controller->PauseJob();
    EXPECT_EQ(controller->GetToolChangeStatus().failure, CncController::kFeedHoldToolChangeMessage);
    ASSERT_TRUE(FeedHoldWritten());
    EXPECT_EQ(controller->GetQueue()[1].state, "Error");
}

// The job cannot go on after a change it did not see finish; the restarted
// board is stopped as any restart with a job is.
TEST_F(CncControllerBoard, RebootDuringAToolChangeFailsIt) {
    StartHangingToolChange();
    board->reboot();
    ASSERT_TRUE(poll_until([&] {
        const StopStatus stop = controller->GetStopStatus();
        return stop.number > 0 && !stop.running();
    })) << Logs();
    EXPECT_TRUE(LogHas(std::string("Tool change failed; job stopped. Check the machine and reset: ") +
                       CncController::kResetToolChangeMessage))
        << Logs();
    EXPECT_TRUE(LogHas("The controller restarted on its own")) << Logs();
    EXPECT_EQ(controller->GetQueue()[1].state, "Error");
    EXPECT_EQ(controller->GetQueue()[1].response, CncController::kResetToolChangeMessage);
    EXPECT_FALSE(controller->CanResumeJob());
}

// ---- Manual operations -------------------------------------------------------------

TEST_F(CncControllerBoard, JogAndJogCancel) {
    Start();
    // 100 s of machine time (10 s here): the cancel comes long before the end,
    // however late a loaded machine runs this thread.
    controller->Jog(100.0f, 0.0f, 0.0f, 60);
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] > 1.0; }));
    ASSERT_TRUE(poll_until([&] { return controller->CanJogCancel(); }));
    controller->JogCancel();
    ASSERT_TRUE(board->wait_for_state("Idle"));
    ASSERT_TRUE(WaitIdle());
    const double x = board->snapshot().mpos[0];
    EXPECT_GT(x, 0.0);
    EXPECT_LT(x, 100.0);
    EXPECT_TRUE(controller->CanJog());
    EXPECT_NEAR(controller->GetState().mpos[0], x, 1e-3);
}

TEST_F(CncControllerBoard, ProbeSetsTheWorkZeroAtThePlate) {
    SimulatedGrblOptions options = BoardOptions();
    options.probe_contact_z = -7.5;
    Start(options);
    controller->ZProbe(0.5f, 20.0f);
    ASSERT_TRUE(poll_until([&] { return controller->GetZProbeResult().state == 2; }, 10s)) << Logs();
    EXPECT_EQ(controller->GetZProbeResult().message, "Z probing completed.");
    EXPECT_TRUE(controller->HasZProbeCalibration());
    // The plate top is work Z 0.5; the probe ended 5 mm above the touch point.
    const SimulatedGrblSnapshot snapshot = board->snapshot();
    EXPECT_NEAR(snapshot.mpos[2] - snapshot.wco[2], 5.5, 1e-3);
    EXPECT_TRUE(controller->CanZProbe());
}

TEST_F(CncControllerBoard, ProbeWithoutContactFailsAndUnlockRecovers) {
    Start();
    controller->ZProbe(0.5f, 3.0f);
    ASSERT_TRUE(poll_until([&] { return controller->GetZProbeResult().state == 3; }, 10s)) << Logs();
    EXPECT_EQ(controller->GetZProbeResult().message, "Z probing stopped with ALARM:5");
    EXPECT_FALSE(controller->HasZProbeCalibration());
    ASSERT_TRUE(poll_until([&] { return controller->CanUnlock(); })) << Logs();
    controller->Unlock();
    ASSERT_TRUE(WaitIdle()) << Logs();
    EXPECT_FALSE(controller->CanZProbe()) << "the alarm halted the stream: a stop ends the halt";
    controller->StopJob();
    ASSERT_TRUE(RecoverAfterStop()) << Logs();
    EXPECT_TRUE(controller->CanZProbe());
}

TEST_F(CncControllerBoard, FrameTracesTheLoadedBounds) {
    Start();
    controller->LoadGCode(Program({"G21 G90", "G0 X2 Y1", "G1 X12 Y6 F3000"}));
    ASSERT_TRUE(controller->Frame());
    ASSERT_TRUE(poll_until([&] { return controller->GetFrameResult() == 2; }, 10s)) << Logs();
    const std::vector<std::string> executed = board->executed_lines();
    ASSERT_GE(executed.size(), 6u);
    const std::vector<std::string> tail(executed.end() - 6, executed.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"G90", "G0 X2.000000 Y1.000000", "G0 X12.000000 Y1.000000",
                                              "G0 X12.000000 Y6.000000", "G0 X2.000000 Y6.000000",
                                              "G0 X2.000000 Y1.000000"}));
    EXPECT_NEAR(board->snapshot().mpos[0], 2.0, 1e-6);
    EXPECT_NEAR(board->snapshot().mpos[1], 1.0, 1e-6);
}

TEST_F(CncControllerBoard, SettingsReadAndWrite) {
    Start();
    controller->RequestMachineConfiguration();
    ASSERT_TRUE(poll_until([&] { return controller->GetMachineConfigurationResult().state == 2; })) << Logs();
    MachineConfigurationResult result = controller->GetMachineConfigurationResult();
    ASSERT_FALSE(result.settings.empty());
    for (const GrblMachineSetting& setting : result.settings) {
        EXPECT_EQ(setting.value, board->setting(setting.number)) << setting.number;
    }

    ASSERT_TRUE(poll_until([&] { return controller->CanMachineConfiguration(); }));
    controller->WriteMachineConfiguration({{110, "4321.5"}, {32, "1"}});
    ASSERT_TRUE(poll_until([&] { return controller->GetMachineConfigurationResult().state == 2; })) << Logs();
    EXPECT_EQ(controller->GetMachineConfigurationResult().processed, 2);
    EXPECT_EQ(board->setting(32), "1");
    EXPECT_DOUBLE_EQ(std::stod(board->setting(110)), 4321.5);

    ASSERT_TRUE(poll_until([&] { return controller->CanMachineConfiguration(); }));
    controller->RequestMachineConfiguration();
    ASSERT_TRUE(poll_until([&] { return controller->GetMachineConfigurationResult().state == 2; })) << Logs();
    result = controller->GetMachineConfigurationResult();
    const auto written = std::find_if(result.settings.begin(), result.settings.end(),
                                      [](const GrblMachineSetting& s) { return s.number == 110; });
    ASSERT_NE(written, result.settings.end());
    EXPECT_EQ(written->value, board->setting(110));
}

}  // namespace
}  // namespace palvorin::test

// A job paused and resumed (also after the operator's own cycle start), a
// paused job stopped, a job line refused and check mode, against the
// simulated board on a link whose replies come late (a wireless serial
// bridge, a busy computer): whatever the controller last read may have been
// made before the controller's own feed hold or cycle start, or the
// operator's, reached the board. GRBL takes a cycle start only in a hold
// that is complete (Hold:0), refuses "$H" while held, ignores a hold in
// check mode and resets itself when "$C" leaves check mode. The controller
// runs on the real clock, as in production.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller_logs.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

// What the controller and the board do around one test.
class ResumeHarness {
public:
    explicit ResumeHarness(const SimulatedGrblOptions& options) : board(std::make_unique<SimulatedGrbl>(options)) {}

    ::testing::AssertionResult Connect() {
        if (!controller.Connect(board->device_path(), 115200)) return ::testing::AssertionFailure() << "no connection";
        if (!poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 20s)) {
            return ::testing::AssertionFailure() << "not ready\n" << Logs();
        }
        return ::testing::AssertionSuccess();
    }

    void Load(const std::string& program) {
        write_file(dir / "job.gcode", program);
        controller.LoadGCode((dir / "job.gcode").string());
    }

    // A job of two moves along X paused 2 mm into the first: the pause's
    // hold is out, the job writes nothing more.
    bool PauseTwoMoveJob() {
        Load("G21 G90 G1 F1200\nX20\nX24\n");
        controller.StartJob();
        if (!board->wait_until([&] { return board->snapshot().mpos[0] > 2.0; }, std::chrono::seconds(10))) return false;
        controller.PauseJob();
        return true;
    }

    bool BoardReceived(const std::string& line) const { return IndexOf(board->received_lines(), line).has_value(); }

    static std::optional<std::size_t> IndexOf(const std::vector<std::string>& lines, const std::string& line) {
        const auto found = std::find(lines.begin(), lines.end(), line);
        if (found == lines.end()) return std::nullopt;
        return static_cast<std::size_t>(found - lines.begin());
    }

    // How the board answered `line`; empty when it did not.
    std::string AnswerTo(const std::string& line) const {
        for (const AnsweredLine& answered : board->answered_lines()) {
            if (answered.text == line) return answered.reply;
        }
        return {};
    }

    std::size_t RealtimeCount(std::uint8_t byte) const {
        const std::vector<std::uint8_t> bytes = board->realtime_bytes();
        return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), byte));
    }

    // The options of a board on a link whose replies take `delay`, on the real clock.
    static SimulatedGrblOptions Late(std::chrono::milliseconds delay) {
        SimulatedGrblOptions options;
        options.time_scale = 1.0;
        options.reply_delay = delay;
        return options;
    }

    // The controller has read `count` status reports it did not have when asked.
    bool ReadsReports(std::uint64_t count, std::chrono::milliseconds timeout = 10s) {
        const std::uint64_t before = controller.GetExchangeCounters().status_reports;
        return poll_until([&] { return controller.GetExchangeCounters().status_reports >= before + count; }, timeout);
    }
    bool ReadsOneMoreReport(std::chrono::milliseconds timeout = 10s) { return ReadsReports(1, timeout); }

    // The job completes; false at once when one of its lines is refused.
    bool JobCompletes(std::chrono::milliseconds timeout = 20s) {
        double seconds = 0.0;
        bool completed = false;
        poll_until(
            [&] {
                completed = controller.ConsumeJobCompletion(seconds);
                return completed || controller.GetJobLineErrorCount() > 0;
            },
            timeout);
        return completed;
    }

    // What the controller wrote (with detailed logging: status requests
    // too) from the first row after `sequence` that wrote `line` to the
    // first row after it that received a line beginning with `received`;
    // nothing when the log holds no such pair.
    std::optional<std::string> WrittenBetween(std::uint64_t sequence, const std::string& line,
                                              const std::string& received) const {
        bool found = false;
        std::string written;
        for (const ControllerLogEntry& row : controller.GetLogEntriesAfter(sequence)) {
            const std::string text = row.text.substr(row.text.find("] ") + 2);
            if (!found) {
                found = text == ">> " + line;
            } else if (text.rfind("<< " + received, 0) == 0) {
                return written;
            } else if (text.rfind(">> ", 0) == 0) {
                written += text + "\n";
            }
        }
        return std::nullopt;
    }

    std::string Logs() const {
        return LogText(controller);
    }

    TempDir dir{"palvorin-resume"};
    std::unique_ptr<SimulatedGrbl> board;
    CncController controller;
};

// ---- Pause and resume ----------------------------------------------------------

enum class PausedBoard {
    // Paused while the board stands between lines (the job's "$H" waits
    // for a report showing the machine at rest): GRBL enters Hold:0 at once.
    // A report asked before the hold, still showing Idle, is read before
    // the resume.
    StandingBeforeHoming,
    // The same on a board that stays Idle when held with nothing planned
    // (some GRBL-like boards): nothing to resume, no cycle start.
    StandingOnABoardThatDoesNotHold,
    // Paused in a move; resumed once the controller has read Hold:1, the
    // machine still slowing down: GRBL drops a cycle start until Hold:0.
    SlowingDown,
    // Paused in a move and resumed standing in Hold:0; the first cycle
    // starts are lost on the wire (electrical noise): the board stays held,
    // and each resume asked again writes one more.
    CycleStartLost,
};

struct ResumeCase {
    const char* name;
    PausedBoard board;
    std::chrono::milliseconds delay;
    // The program; its last move ends at X `end_x`.
    const char* program;
    double end_x;
    // '~' bytes the board takes, and those lost on the wire.
    std::size_t cycle_starts;
    std::size_t lost_cycle_starts;
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class CncControllerResume : public ::testing::TestWithParam<ResumeCase> {};

// The job goes on to its end from where the machine stood: every line
// answered "ok" (no "$H" refused in a hold), the cycle start written only
// once the board's hold is complete, one per resume asked (a lost one
// leaves the board held until the next resume), none to a board that did
// not hold, and the "$H" only after the cycle start took effect.
TEST_P(CncControllerResume, TheJobGoesOnOnceTheBoardTakesTheCycleStart) {
    const ResumeCase& c = GetParam();
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = c.delay;
    options.homing_seconds = 0.2;
    // A machine slow to stand: Hold:1 for 1.5 s.
    options.hold_decel_real_seconds = 1.5;
    options.hold_when_idle = c.board != PausedBoard::StandingOnABoardThatDoesNotHold;
    ResumeHarness h(options);
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    if (c.lost_cycle_starts > 0) board.lose_realtime('~', c.lost_cycle_starts);
    h.Load(c.program);
    controller.StartJob();
    ASSERT_TRUE(controller.CanPauseJob()) << h.Logs();

    switch (c.board) {
    case PausedBoard::StandingBeforeHoming:
    case PausedBoard::StandingOnABoardThatDoesNotHold: {
        // The move has run and the board has just written a report showing
        // it Idle: that report reaches the controller a link's delay later.
        ASSERT_TRUE(board.wait_until(
            [&] { return board.snapshot().completed_moves >= 1 && board.state() == "Idle"; }, 10s));
        const std::size_t reports = board.snapshot().status_reports;
        ASSERT_TRUE(board.wait_until([&] { return board.snapshot().status_reports > reports; }, 10s));
        controller.PauseJob();
        ASSERT_FALSE(h.BoardReceived("$H")) << "paused too late: the $H went out before the hold\n" << h.Logs();
        // The report made before the hold, showing Idle, is read: it does
        // not undo the hold.
        ASSERT_TRUE(h.ReadsOneMoreReport()) << h.Logs();
        EXPECT_TRUE(controller.GetState().state.rfind("Hold", 0) == 0) << controller.GetState().state;
        break;
    }
    case PausedBoard::SlowingDown:
        ASSERT_TRUE(board.wait_until([&] { return board.snapshot().mpos[0] > 2.0; }, 10s));
        controller.PauseJob();
        ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:1"; }, 10s)) << h.Logs();
        ASSERT_EQ(board.state(), "Hold:1") << "the machine still slows down as the resume comes";
        break;
    case PausedBoard::CycleStartLost:
        ASSERT_TRUE(board.wait_until([&] { return board.snapshot().mpos[0] > 2.0; }, 10s));
        controller.PauseJob();
        ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
        break;
    }
    ASSERT_TRUE(controller.CanResumeJob()) << controller.GetState().state << "\n" << h.Logs();
    controller.ResumeJob();
    for (std::size_t lost = 1; lost <= c.lost_cycle_starts; ++lost) {
        // Written (and lost), then a report asked for after it shows the
        // board still held: nothing more until the next resume.
        ASSERT_TRUE(board.wait_until([&] { return board.snapshot().lost_realtime_bytes >= lost; }, 10s)) << h.Logs();
        ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
        ASSERT_TRUE(h.ReadsOneMoreReport()) << h.Logs();
        EXPECT_EQ(board.snapshot().lost_realtime_bytes, lost) << "a cycle start written unasked\n" << h.Logs();
        ASSERT_TRUE(controller.CanResumeJob()) << h.Logs();
        controller.ResumeJob();
    }

    ASSERT_TRUE(h.JobCompletes()) << "board " << board.state() << "\n" << h.Logs();
    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_EQ(after.error_replies, 0u) << h.Logs();
    EXPECT_EQ(after.state, "Idle");
    EXPECT_NEAR(after.mpos[0], c.end_x, 1e-6);
    EXPECT_EQ(h.RealtimeCount('~'), c.cycle_starts) << h.Logs();
    EXPECT_EQ(after.lost_realtime_bytes, c.lost_cycle_starts);
    EXPECT_EQ(h.RealtimeCount('!'), 1u) << h.Logs();
    if (std::string(c.program).find("$H") != std::string::npos) {
        EXPECT_EQ(h.AnswerTo("$H"), "ok") << h.Logs();
        // The "$H" went out after the board took the cycle start.
        const std::vector<RealtimeArrival> arrivals = board.realtime_arrivals();
        const auto cycle_start = std::find_if(arrivals.begin(), arrivals.end(),
                                              [](const RealtimeArrival& a) { return a.byte == '~'; });
        const std::optional<std::size_t> homing = ResumeHarness::IndexOf(board.received_lines(), "$H");
        ASSERT_TRUE(homing.has_value());
        if (c.cycle_starts > 0) {
            ASSERT_NE(cycle_start, arrivals.end());
            EXPECT_LE(cycle_start->lines_before, *homing) << h.Logs();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, CncControllerResume,
    ::testing::Values(
        ResumeCase{"StandingBeforeHomingLate400ms", PausedBoard::StandingBeforeHoming, 400ms,
                   "G21 G90 G1 F600\nX5\n$H\nG1 X2 F600\n", 2.0, 1, 0},
        ResumeCase{"StandingOnABoardThatDoesNotHoldLate400ms", PausedBoard::StandingOnABoardThatDoesNotHold, 400ms,
                   "G21 G90 G1 F600\nX5\n$H\nG1 X2 F600\n", 2.0, 0, 0},
        ResumeCase{"SlowingDownLate250ms", PausedBoard::SlowingDown, 250ms, "G21 G90 G1 F1200\nX20\nX24\n", 24.0, 1,
                   0},
        ResumeCase{"SlowingDownDirect", PausedBoard::SlowingDown, 0ms, "G21 G90 G1 F1200\nX20\nX24\n", 24.0, 1, 0},
        ResumeCase{"CycleStartLostLate250ms", PausedBoard::CycleStartLost, 250ms, "G21 G90 G1 F1200\nX20\nX24\n",
                   24.0, 1, 1},
        ResumeCase{"TwoCycleStartsLostDirect", PausedBoard::CycleStartLost, 0ms, "G21 G90 G1 F1200\nX20\nX24\n",
                   24.0, 1, 2}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// Every cycle start lost on the wire: each resume asked writes one, none is
// written again on its own, the board stays held, and a stop resets it
// standing.
TEST(CncControllerCycleStartsLost, EachResumeWritesOne) {
    SimulatedGrblOptions options = ResumeHarness::Late(250ms);
    options.hold_decel_real_seconds = 0.3;
    ResumeHarness h(options);
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    board.lose_realtime('~', 1000);
    ASSERT_TRUE(h.PauseTwoMoveJob()) << h.Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();

    for (std::size_t resume = 1; resume <= 2; ++resume) {
        controller.ResumeJob();
        ASSERT_TRUE(board.wait_until([&] { return board.snapshot().lost_realtime_bytes >= resume; }, 10s))
            << h.Logs();
        ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
        // Three reports after it showing the board held bring no other.
        ASSERT_TRUE(h.ReadsReports(3)) << h.Logs();
        EXPECT_EQ(board.snapshot().lost_realtime_bytes, resume) << h.Logs();
    }
    EXPECT_EQ(h.RealtimeCount('~'), 0u);
    EXPECT_EQ(board.state(), "Hold:0");
    EXPECT_TRUE(controller.CanResumeJob());

    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 20s)) << h.Logs();
    EXPECT_TRUE(controller.GetStopStatus().hold_completed) << h.Logs();
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_FALSE(board.snapshot().position_lost);
}

// A program that pauses twice in a row ("M0", then "M0"): the operator's
// resume at the first pause writes one cycle start, and the board holds at
// the second; a report that shows it held where it stood is no reason to
// write another. The second resume runs the program to its end.
class CncControllerProgramPauses : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(CncControllerProgramPauses, OneResumeRunsToTheNextPauseOnly) {
    ResumeHarness h(ResumeHarness::Late(GetParam()));
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    h.Load("G21 G90 G1 F1200\nX2\nM0\nM0\nG1 X4\n");
    controller.StartJob();
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
    ASSERT_NEAR(board.snapshot().mpos[0], 2.0, 1e-6);
    ASSERT_TRUE(controller.CanResumeJob()) << h.Logs();
    controller.ResumeJob();

    ASSERT_TRUE(board.wait_until([&] { return h.RealtimeCount('~') == 1; }, 10s)) << h.Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
    ASSERT_TRUE(h.ReadsReports(3)) << h.Logs();
    EXPECT_EQ(h.RealtimeCount('~'), 1u) << "a cycle start into the operator's pause\n" << h.Logs();
    EXPECT_EQ(board.state(), "Hold:0");
    EXPECT_NEAR(board.snapshot().mpos[0], 2.0, 1e-6) << "ran through the second pause";
    double seconds = 0.0;
    EXPECT_FALSE(controller.ConsumeJobCompletion(seconds));

    ASSERT_TRUE(controller.CanResumeJob()) << h.Logs();
    controller.ResumeJob();
    ASSERT_TRUE(h.JobCompletes()) << h.Logs();
    EXPECT_NEAR(board.snapshot().mpos[0], 4.0, 1e-6);
    EXPECT_EQ(h.RealtimeCount('~'), 2u) << h.Logs();
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerProgramPauses, ::testing::Values(0ms, 400ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return "Late" + std::to_string(info.param.count()) + "ms";
                         });

// A pause asked again while a resume waits for the machine to stand (Hold:1)
// ends that resume: no cycle start goes out once it stands, until the next
// resume.
TEST(CncControllerPauseDuringResume, EndsTheResume) {
    SimulatedGrblOptions options = ResumeHarness::Late(250ms);
    options.hold_decel_real_seconds = 1.0;
    ResumeHarness h(options);
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    ASSERT_TRUE(h.PauseTwoMoveJob()) << h.Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:1"; }, 10s)) << h.Logs();
    controller.ResumeJob();
    controller.PauseJob();
    ASSERT_TRUE(board.wait_for_state("Hold:0", 10s));
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
    ASSERT_TRUE(h.ReadsReports(3)) << h.Logs();
    EXPECT_EQ(h.RealtimeCount('~'), 0u) << h.Logs();
    EXPECT_EQ(board.state(), "Hold:0");

    controller.ResumeJob();
    ASSERT_TRUE(h.JobCompletes()) << h.Logs();
    EXPECT_EQ(h.RealtimeCount('~'), 1u) << h.Logs();
}

// A pause asked right after a manual move (the controller takes it for
// running before the board has it): the hold reaches a board that stands
// Idle, which enters Hold:0. The move waits: nothing is written into our
// hold. The resume's cycle start ends the hold, and the move runs.
class CncControllerPauseAfterAManualLine : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(CncControllerPauseAfterAManualLine, NothingIsWrittenIntoThePausesHold) {
    ResumeHarness h(ResumeHarness::Late(GetParam()));
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    controller.SendMDICommand("G1 X2 F1200");
    ASSERT_TRUE(controller.CanPauseJob()) << h.Logs();
    controller.PauseJob();
    ASSERT_TRUE(board.wait_for_state("Hold:0", 5s)) << h.Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
    ASSERT_TRUE(h.ReadsOneMoreReport()) << h.Logs();
    EXPECT_FALSE(h.BoardReceived("G1 X2 F1200")) << "written into the hold\n" << h.Logs();

    ASSERT_TRUE(controller.CanResumeJob()) << h.Logs();
    controller.ResumeJob();
    ASSERT_TRUE(board.wait_until([&] { return std::abs(board.snapshot().mpos[0] - 2.0) < 1e-6; }, 10s)) << h.Logs();
    EXPECT_EQ(h.RealtimeCount('~'), 1u);
    EXPECT_EQ(h.AnswerTo("G1 X2 F1200"), "ok");
    EXPECT_TRUE(board.wait_for_state("Idle", 5s));
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerPauseAfterAManualLine, ::testing::Values(0ms, 300ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return "Late" + std::to_string(info.param.count()) + "ms";
                         });

// A pause, then the operator's cycle start (a cycle-start button): it reaches
// the board once its hold is complete, while the report that shows the hold
// complete is still on its way to the controller. The resume asked right
// after is judged on a report asked for after that cycle start, which shows
// the board running again (or standing Idle at the end of its move): it
// writes no cycle start of its own (GRBL drops one that reaches a machine
// that is not held), and the job goes on to its end. On
// the report made before the operator's cycle start, which shows the board
// held, it would write one.
TEST(CncControllerResumeAfterTheOperatorsCycleStart, WritesNoCycleStartOfItsOwn) {
    ResumeHarness h(ResumeHarness::Late(500ms));
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    h.Load("G21 G90 G1 F1200\nX10\nX12\n");
    controller.StartJob();
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().mpos[0] > 2.0; }, 10s));
    controller.PauseJob();
    // The board stands held and has made a report that shows it, which the
    // controller has not read yet.
    ASSERT_TRUE(board.wait_for_state("Hold:0", 5s)) << board.state();
    const std::size_t reports = board.snapshot().status_reports;
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().status_reports > reports; }, 5s));
    const std::string seen = controller.GetState().state;
    ASSERT_EQ(seen.rfind("Hold", 0), 0u) << seen;
    ASSERT_NE(seen, "Hold:0") << "the report showing the hold complete was read before the cycle start";

    ASSERT_TRUE(controller.SendRealtimeCmd('~')) << h.Logs();
    ASSERT_TRUE(board.wait_for_state("Run", 5s)) << board.state();
    ASSERT_TRUE(controller.CanResumeJob()) << controller.GetState().state << "\n" << h.Logs();
    controller.ResumeJob();

    ASSERT_TRUE(h.JobCompletes()) << "board " << board.state() << "\n" << h.Logs();
    EXPECT_NEAR(board.snapshot().mpos[0], 12.0, 1e-6);
    EXPECT_EQ(board.snapshot().error_replies, 0u) << h.Logs();
    EXPECT_EQ(h.RealtimeCount('~'), 1u)
        << "the resume wrote a cycle start on a report made before the operator's, which GRBL drops\n"
        << h.Logs();
}

// ---- A paused job stopped --------------------------------------------------------

// A paused job that is stopped: the stop's reset ends the pause's hold. The
// board is the controller's again: a manual command and a new job run on
// it, and so they do after a reconnect.
TEST(CncControllerPausedJobStopped, ACommandAndANewJobRunAfterItAlsoAfterAReconnect) {
    SimulatedGrblOptions options = ResumeHarness::Late(0ms);
    options.hold_decel_real_seconds = 0.3;
    ResumeHarness h(options);
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    ASSERT_TRUE(h.PauseTwoMoveJob()) << h.Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
    ASSERT_TRUE(controller.CanStopJob());
    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 20s)) << h.Logs();
    EXPECT_TRUE(controller.GetStopStatus().hold_completed) << h.Logs();
    EXPECT_EQ(board.snapshot().last_alarm, 0);

    // A move written as a command, then a job, each run to its end.
    const auto command_and_job_run = [&](int x) {
        ASSERT_TRUE(poll_until([&] { return controller.CanSendMDICommand(); }, 10s)) << h.Logs();
        const std::string move = "G0 X" + std::to_string(x);
        controller.SendMDICommand(move);
        ASSERT_TRUE(board.wait_until([&] { return h.AnswerTo(move) == "ok"; }, 5s))
            << "the command never reached the board\n"
            << h.Logs();
        ASSERT_TRUE(board.wait_until(
            [&] { return std::abs(board.snapshot().mpos[0] - x) < 1e-6 && board.state() == "Idle"; }, 10s))
            << board.state();
        ASSERT_TRUE(poll_until([&] { return controller.CanLoadGCode() && controller.CanSendMDICommand(); }, 10s))
            << h.Logs();
        h.Load("G21 G90 G1 F1200\nX" + std::to_string(x + 5) + "\n");
        ASSERT_EQ(controller.GetQueue().size(), 2u) << h.Logs();
        ASSERT_TRUE(poll_until([&] { return controller.CanStartJob(); }, 10s)) << h.Logs();
        controller.StartJob();
        ASSERT_TRUE(h.JobCompletes()) << "board " << board.state() << "\n" << h.Logs();
        EXPECT_NEAR(board.snapshot().mpos[0], x + 5.0, 1e-6);
    };
    ASSERT_NO_FATAL_FAILURE(command_and_job_run(1));
    controller.Disconnect();
    ASSERT_TRUE(h.Connect());
    ASSERT_NO_FATAL_FAILURE(command_and_job_run(2));
    EXPECT_EQ(board.snapshot().error_replies, 0u) << h.Logs();
}

// ---- A job line refused ----------------------------------------------------------

struct RefusedLineCase {
    const char* name;
    const char* program;
    const char* refused;
};

void PrintTo(const RefusedLineCase& c, std::ostream* out) { *out << c.name; }

class CncControllerHoldAfterRefusal : public ::testing::TestWithParam<RefusedLineCase> {};

// A line the board refuses halts the job and the controller holds the
// board, which stands: GRBL enters Hold:0. A report asked before that hold
// still shows Idle; until one asked after it is read the controller takes
// the board for held, so a "$H" is refused and never reaches the held board
// (GRBL would refuse it too: error:8). A stop then resets the standing
// machine, and the board homes.
TEST_P(CncControllerHoldAfterRefusal, NothingRunsOnlyAtRestUntilAReportAfterTheHold) {
    const RefusedLineCase& c = GetParam();
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = 300ms;
    options.homing_seconds = 0.2;
    ResumeHarness h(options);
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    h.Load(c.program);
    controller.StartJob();
    // Held, and taken for held, from the refusal on: before any report
    // read, and on the first one read, which may have been asked before the
    // hold. A "$H" asked for meanwhile is refused.
    const auto expect_held = [&](const char* when) {
        const std::string state = controller.GetState().state;
        EXPECT_TRUE(state.rfind("Hold", 0) == 0) << when << ": " << state << "\n" << h.Logs();
        EXPECT_FALSE(controller.CanHome()) << when;
        controller.Home();
    };
    ASSERT_TRUE(poll_until([&] { return controller.GetJobLineErrorCount() == 1; }, 10s)) << h.Logs();
    expect_held("as the refusal is read");
    ASSERT_EQ(h.AnswerTo(c.refused).rfind("error:", 0), 0u) << h.Logs();
    ASSERT_TRUE(board.wait_for_state("Hold:0", 5s)) << board.state();
    ASSERT_TRUE(h.ReadsOneMoreReport()) << h.Logs();
    expect_held("on the next report");
    // A report asked after the hold shows the board held.
    ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Hold:0"; }, 10s)) << h.Logs();
    EXPECT_FALSE(controller.CanHome());
    EXPECT_FALSE(h.BoardReceived("$H")) << "a $H written into the held board\n" << h.Logs();

    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 20s)) << h.Logs();
    EXPECT_TRUE(controller.GetStopStatus().hold_completed) << h.Logs();
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    ASSERT_TRUE(poll_until([&] { return controller.CanHome(); }, 10s)) << h.Logs();
    controller.Home();
    ASSERT_TRUE(board.wait_until([&] { return !h.AnswerTo("$H").empty(); }, 10s)) << h.Logs();
    EXPECT_EQ(h.AnswerTo("$H"), "ok") << h.Logs();
    EXPECT_EQ(board.snapshot().resets, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CncControllerHoldAfterRefusal,
    ::testing::Values(
        // A setting written with a negative value (error:4), once the move
        // before it has run.
        RefusedLineCase{"SettingAtRest", "G21 G90 G1 F600\nX2\n$110=-500\nG1 X4\n", "$110=-500"},
        // An arc without its centre (error:35), after a dwell
        // that GRBL answers once the moves before it have run.
        RefusedLineCase{"ArcAfterADwell", "G21 G90 G1 F600\nX2\nG4 P0.5\nG2 X4\n", "G2 X4"}),
    [](const ::testing::TestParamInfo<RefusedLineCase>& info) { return std::string(info.param.name); });


// ---- Check mode ----------------------------------------------------------------------

// What runs in check mode before "$C" leaves it, and what moves after.
struct CheckModeCase {
    const char* name;
    // A job that enters check mode with its first line, paused and resumed
    // there; otherwise "$C" as a command enters it. (A job starts only on
    // a board that reports Idle: not after a "$C" command.)
    bool job;
    // After check mode: a jog, or a move written as a command.
    bool jog;
};

void PrintTo(const CheckModeCase& c, std::ostream* out) { *out << c.name; }

class CncControllerCheckMode : public ::testing::TestWithParam<CheckModeCase> {};

// "$C" enters check mode, where GRBL answers every line without moving and
// ignores a hold: a paused job writes no line until resumed, and resumed
// goes on to its end without a cycle start. "$C" again leaves check mode:
// GRBL answers "[MSG:Disabled]" and "ok", then resets itself, and nothing
// (not even a status request) goes out until its banner has come, so that
// every request written afterwards is answered by the report it is taken
// for: a move stopped just as it starts, when every report read was made
// before it began, is held and reset standing.
TEST_P(CncControllerCheckMode, APausedJobGoesOnAndLeavingWritesNothingUntilTheBanner) {
    const CheckModeCase& c = GetParam();
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.reply_delay = 300ms;
    options.hold_decel_real_seconds = 0.5;
    ResumeHarness h(options);
    ASSERT_TRUE(h.Connect());
    SimulatedGrbl& board = *h.board;
    CncController& controller = h.controller;
    controller.SetDetailedLoggingEnabled(true);

    if (c.job) {
        constexpr int kMoves = 60;
        std::string program = "$C\nG21 G90\n";
        for (int i = 1; i <= kMoves; ++i) program += "G1 X" + std::to_string(i) + " F600\n";
        h.Load(program);
        controller.StartJob();
        ASSERT_TRUE(poll_until([&] { return controller.GetSentLines() > 2; }, 10s)) << h.Logs();
        ASSERT_TRUE(board.snapshot().check_mode);
        // Nothing behind the "$C" until it was answered.
        ASSERT_TRUE(poll_until([&] { return h.WrittenBetween(0, "$C", "[MSG:Enabled]").has_value(); }, 10s))
            << h.Logs();
        EXPECT_EQ(h.WrittenBetween(0, "$C", "[MSG:Enabled]"), std::optional<std::string>("")) << h.Logs();
        controller.PauseJob();
        const int sent = controller.GetSentLines();
        ASSERT_LT(sent, kMoves) << "the job was written before the pause";
        // A report asked for after the hold shows the board in check mode.
        const std::uint64_t asked = controller.GetExchangeCounters().status_queries;
        ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().status_reports > asked; }, 10s))
            << h.Logs();
        ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Check"; }, 10s)) << h.Logs();
        EXPECT_EQ(controller.GetSentLines(), sent) << "lines written while paused";
        ASSERT_TRUE(controller.CanResumeJob()) << h.Logs();
        controller.ResumeJob();
        ASSERT_TRUE(h.JobCompletes()) << h.Logs();
        EXPECT_EQ(controller.GetProcessedLines(), kMoves + 2);
        EXPECT_EQ(board.snapshot().ok_replies, board.snapshot().lines_received) << h.Logs();
        EXPECT_DOUBLE_EQ(board.snapshot().mpos[0], 0.0) << "check mode moves nothing";
        EXPECT_EQ(h.RealtimeCount('~'), 0u) << "no cycle start to a board that ignored the hold\n" << h.Logs();
    } else {
        controller.SendMDICommand("$C");
        ASSERT_TRUE(poll_until([&] { return controller.GetState().state == "Check"; }, 10s)) << h.Logs();
    }
    ASSERT_TRUE(board.snapshot().check_mode);

    // Leave check mode.
    ASSERT_TRUE(poll_until([&] { return controller.CanSendMDICommand(); }, 10s)) << h.Logs();
    const std::uint64_t logged = controller.GetLastLogSequence();
    controller.SendMDICommand("$C");
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().resets == 1; }, 10s));
    EXPECT_FALSE(board.snapshot().check_mode);
    ASSERT_TRUE(poll_until([&] { return controller.CanJog() && controller.GetState().state == "Idle"; }, 10s))
        << h.Logs();
    // Nothing written from the "$C" until its banner was read.
    EXPECT_EQ(h.WrittenBetween(logged, "$C", "Grbl "), std::optional<std::string>("")) << h.Logs();

    // A move stopped as the board takes it: the reports read so far show
    // the machine standing before it.
    if (c.jog) {
        controller.Jog(20.0f, 0.0f, 0.0f, 600);
    } else {
        controller.SendMDICommand("G1 X20 F600");
    }
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().mpos[0] > 0.0; }, 10s)) << h.Logs();
    controller.StopJob();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 20s)) << h.Logs();
    const StopStatus status = controller.GetStopStatus();
    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_TRUE(status.hold_completed) << h.Logs();
    EXPECT_FALSE(status.hold_timed_out) << h.Logs();
    EXPECT_NE(after.last_alarm, 3) << "reset while the machine moved\n" << h.Logs();
    EXPECT_FALSE(after.position_lost);
    EXPECT_EQ(after.resets, 2u);
    EXPECT_GT(after.mpos[0], 0.0);
    EXPECT_LT(after.mpos[0], 20.0) << "the move was stopped";
}

INSTANTIATE_TEST_SUITE_P(Runs, CncControllerCheckMode,
                         ::testing::Values(CheckModeCase{"JobPausedAndResumedThenAJog", true, true},
                                           CheckModeCase{"NoJobThenAMove", false, false}),
                         [](const ::testing::TestParamInfo<CheckModeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvorin::test

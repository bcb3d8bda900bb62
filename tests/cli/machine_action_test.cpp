#include "cli/machine_action.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/action_failure.hpp"
#include "controller/i18n.hpp"
#include "diagnostics/serial_flight.hpp"
#include "support/scoped_env.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

using namespace std::chrono_literals;
using test::LineMatch;
using test::ScopedEnv;
using test::SimulatedGrbl;
using test::SimulatedGrblOptions;
using test::TempDir;
using test::thrown_message;

// The diagnostics session folders in a log folder.
std::vector<std::filesystem::path> session_folders(const std::filesystem::path& logs) {
    std::vector<std::filesystem::path> folders;
    if (!std::filesystem::exists(logs)) return folders;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        if (entry.path().filename().string().rfind("serial-session-", 0) == 0) folders.push_back(entry.path());
    }
    return folders;
}

// Every record of a session folder.
std::vector<nlohmann::json> session_records(const std::filesystem::path& folder) {
    std::vector<nlohmann::json> records;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::istringstream lines(palvorin::test::read_file(entry.path()));
        for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The board received a feed hold and, after it, a soft reset.
bool held_then_reset(const SimulatedGrbl& board) {
    return board.wait_until([&] {
        const std::vector<std::uint8_t> bytes = board.realtime_bytes();
        const auto reset = std::find(bytes.begin(), bytes.end(), 0x18);
        return reset != bytes.end() && std::find(bytes.begin(), reset, '!') != reset;
    });
}

// A simulated board behind an accepted device name, the diagnostics folder
// in a temporary directory, and the machine action run in this process.
class MachineAction : public ::testing::Test {
protected:
    static SimulatedGrblOptions board_options() {
        SimulatedGrblOptions options;
        options.create_device_link = true;
        options.time_scale = 0.01;
        return options;
    }

    void start_board(SimulatedGrblOptions options = board_options()) {
        board = std::make_unique<SimulatedGrbl>(options);
    }

    // A board on real time whose homing cycle takes `seconds`.
    void start_homing_board(double seconds) {
        SimulatedGrblOptions options = board_options();
        options.time_scale = 1.0;
        options.homing_seconds = seconds;
        start_board(options);
    }

    Options machine(Mode mode) const {
        Options options;
        options.mode = mode;
        options.port = board->device_path();
        return options;
    }

    Options command(const std::string& text) const {
        Options options = machine(Mode::command);
        options.command = text;
        return options;
    }

    Options run_file(const std::string& program, const std::string& name = "job.gcode") const {
        palvorin::test::write_file(logs / name, program);
        Options options = machine(Mode::run);
        options.input = (logs / name).string();
        return options;
    }

    // The action has closed the port (the board notices it a moment later).
    bool port_closed() const {
        return board->wait_until([&] { return !board->snapshot().port_open; }, 2s);
    }

    Outcome run(const Options& options, const MachineActionTiming& timing = {}) {
        std::ostringstream out;
        std::ostringstream err;
        Outcome outcome;
        outcome.code = run_machine(options, out, err, timing);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    // The refusal of an action that fails before its loop.
    template <class Error>
    std::string refusal(const Options& options) {
        std::ostringstream out;
        std::ostringstream err;
        return thrown_message<Error>([&] { run_machine(options, out, err); });
    }

    TempDir logs;
    ScopedEnv log_dir{"DRIVER_LOG_DIR", logs.path().string()};
    ScopedEnv diagnostics{"DRIVER_SERIAL_DIAGNOSTICS", "false"};
    std::unique_ptr<SimulatedGrbl> board;
};

TEST_F(MachineAction, StatusPrintsTheMachineStatusOnce) {
    start_board();
    const Outcome outcome = run(machine(Mode::status));
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.rfind("Diagnostics: \nConnecting " + board->device_path() +
                                    " at 115200 (original vesk-cnc controller and serial library)\n",
                                0),
              0u)
        << outcome.out;
    EXPECT_EQ(occurrences(outcome.out, "\nJob idle: acknowledged 0/0, sent 0, pending bytes "), 1u)
        << outcome.out;
    // The machine's own status, not the placeholder of the connection.
    EXPECT_EQ(occurrences(outcome.out, "\n<Idle|MPos:"), 1u) << outcome.out;
    EXPECT_EQ(occurrences(outcome.out, "<Connecting"), 0u) << outcome.out;
    EXPECT_TRUE(port_closed());
}

TEST_F(MachineAction, CommandsRunToTheirEndBeforeTheActionEnds) {
    start_board();
    const Outcome moved = run(command("G0 X5 (to the side)"));
    EXPECT_EQ(moved.code, 0) << moved.err << moved.out;
    // Back to Idle at the target: the move itself ran, not only its "ok".
    EXPECT_EQ(board->snapshot().mpos[0], 5.0);
    EXPECT_EQ(occurrences(moved.out, "[tx] G0 X5"), 1u) << moved.out;
    EXPECT_EQ(occurrences(moved.out, "\nJob idle: "), 2u) << moved.out;

    // "$H" homes through the facade's home operation.
    const Outcome homed = run(command("$H"));
    EXPECT_EQ(homed.code, 0) << homed.err << homed.out;
    EXPECT_EQ(board->snapshot().mpos[0], 0.0);
    EXPECT_EQ(board->state(), "Idle");
    const std::vector<std::string> lines = board->received_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "$H"), lines.end());
}

// Commands after whose "ok" GRBL resets itself: "$C" leaving check mode,
// and a restore. The reset is the command's own doing, not a failure: each
// completes once the board is back, and the one after it still runs.
TEST_F(MachineAction, CommandsThatResetTheBoardCompleteOnceItIsBack) {
    start_board();
    const Outcome checking = run(command("$C"));
    EXPECT_EQ(checking.code, 0) << checking.err << checking.out;
    EXPECT_TRUE(board->snapshot().check_mode);
    EXPECT_EQ(board->snapshot().resets, 0u);

    const Outcome back = run(command("$C"));
    EXPECT_EQ(back.code, 0) << back.err << back.out;
    EXPECT_FALSE(board->snapshot().check_mode);
    EXPECT_EQ(board->snapshot().resets, 1u);

    const Outcome restored = run(command("$RST=#"));
    EXPECT_EQ(restored.code, 0) << restored.err << restored.out;
    EXPECT_EQ(board->snapshot().resets, 2u);

    const Outcome moved = run(command("G0 X2"));
    EXPECT_EQ(moved.code, 0) << moved.err << moved.out;
    EXPECT_EQ(board->snapshot().mpos[0], 2.0);
}

// GRBL answers no status request while it homes, for as long as its homing
// cycle takes: a homing longer than the status silence limit is no silent
// board, and completes; a board that then stays silent still fails, within
// the limit kept for homing.
TEST_F(MachineAction, HomingLongerThanTheStatusSilenceLimitCompletes) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 1.0;
    options.homing_seconds = 1.5;
    start_board(options);
    MachineActionTiming timing;
    timing.status_silence_limit = 500ms;
    const Outcome homed = run(command("$H"), timing);
    EXPECT_EQ(homed.code, 0) << homed.err << homed.out;
    EXPECT_EQ(board->state(), "Idle");
    EXPECT_EQ(board->snapshot().resets, 0u);

    std::thread freezer([&] {
        if (board->wait_for_state("Home", 10s)) board->set_frozen(true);
    });
    timing.homing_silence_limit = 2s;
    const Outcome frozen = run(command("$H"), timing);
    freezer.join();
    EXPECT_EQ(frozen.code, 1) << frozen.out;
    EXPECT_EQ(frozen.err, "Machine connection/operation failed: The controller sent no status report for 2 s\n");
}

// The silence the command line allows a board counts from the end of a
// homing cycle, not from the last report before it: a cycle longer than
// that limit whose status requests go unanswered (as GRBL's are when it
// resets after a failed cycle) ends with the board answering again, and the
// command completes.
TEST_F(MachineAction, ABoardsSilenceCountsFromTheEndOfAHomingCycle) {
    start_homing_board(4.0);
    MachineActionTiming timing;
    timing.status_silence_limit = 2s;
    std::thread silencer([&] {
        if (!board->wait_for_state("Home", 10s)) return;
        board->set_status_reports(false);
        if (board->wait_until([&] { return board->state() != "Home"; }, 20s)) board->set_status_reports(true);
    });
    const Outcome homed = run(command("$H"), timing);
    silencer.join();
    EXPECT_EQ(homed.code, 0) << homed.err << homed.out;
    EXPECT_EQ(board->state(), "Idle");
    EXPECT_EQ(board->snapshot().last_alarm, 0);
}

// A homing cycle that fails after longer than the silence limit: the
// command fails with the board's alarm, not with its silence.
TEST_F(MachineAction, AHomingThatFailsLateFailsWithItsAlarm) {
    start_homing_board(3.0);
    board->set_homing_failure(9);
    MachineActionTiming timing;
    timing.status_silence_limit = 1s;
    const Outcome failed = run(command("$H"), timing);
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_EQ(failed.err.rfind("Machine operation failed: ", 0), 0u) << failed.err;
    EXPECT_NE(failed.err.find("ALARM:9"), std::string::npos) << failed.err << failed.out;
    EXPECT_EQ(failed.err.find("status report"), std::string::npos) << failed.err;
}

TEST_F(MachineAction, ACommandTheMachineRefusesFails) {
    start_board();
    board->inject_error(LineMatch::containing("X777"), 20);
    const Outcome outcome = run(command("G0 X777"));
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err.rfind("Machine operation failed: ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("error:20"), std::string::npos) << outcome.err;
    EXPECT_EQ(board->snapshot().mpos[0], 0.0);
}

TEST_F(MachineAction, LostLinkFailsTheAction) {
    start_board();
    board->inject_link_loss(LineMatch::containing("X50"));
    const Outcome outcome = run(command("G0 X50"));
    EXPECT_EQ(outcome.code, 1) << outcome.out;
    EXPECT_EQ(outcome.err.rfind("Machine operation failed: ", 0), 0u) << outcome.err;
    // The reason is told, not an empty message.
    EXPECT_NE(outcome.err.find("lost"), std::string::npos) << outcome.err;
}

TEST_F(MachineAction, RefusalsComeBeforeThePortIsOpened) {
    // An action that ends before its port is open leaves no diagnostics.
    const ScopedEnv recorder("DRIVER_SERIAL_DIAGNOSTICS", "true");
    start_board();
    Options two_lines = command("G0 X1\nG0 X2");
    Options scan = machine(Mode::scan_level);
    Options console = machine(Mode::console);
    Options realtime = run_file("G0 X1\nG1 X2 F100 ~\n", "realtime.gcode");
    Options empty = run_file("(nothing to do)\n", "empty.gcode");
    Options missing = machine(Mode::run);
    missing.input = (logs / "missing.gcode").string();
    Options wide = machine(Mode::status);
    wide.baud = 2'147'483'648u;

    EXPECT_EQ(refusal<std::invalid_argument>(two_lines), "--command requires exactly one executable command");
    EXPECT_EQ(refusal<std::invalid_argument>(scan),
              "Level scanning is not part of the vesk-cnc controller; this native control mode does not implement it");
    EXPECT_EQ(refusal<std::invalid_argument>(console),
              "Interactive control requires a console; use --status, --command or --run for scripts");
    // The controller refuses such a line when it loads the program.
    EXPECT_EQ(refusal<std::runtime_error>(realtime),
              "Unable to load the machining program: Command contains a GRBL realtime control character.");
    EXPECT_EQ(refusal<std::invalid_argument>(empty), "Program must contain at least one executable command");
    EXPECT_EQ(refusal<std::runtime_error>(missing), "Unable to open G-code file: " + missing.input);
    EXPECT_EQ(refusal<std::invalid_argument>(wide), "Baud rate exceeds the vesk-cnc controller range");
    EXPECT_EQ(board->snapshot().port_opens, 0u);

    Options unknown = machine(Mode::status);
    unknown.port = "COM3";
    EXPECT_EQ(refusal<std::invalid_argument>(unknown).rfind("Serial port must be a ", 0), 0u);
    unknown.port = "/dev/tty.palvorin-test-absent";
    EXPECT_EQ(refusal<ActionFailure>(unknown),
              "vesk-cnc could not open the serial port: Serial port /dev/tty.palvorin-test-absent does not exist (No "
              "such file or directory); run --list-ports to see the serial ports");
    EXPECT_EQ(session_folders(logs.path()), std::vector<std::filesystem::path>{});
    EXPECT_FALSE(serial_flight::enabled());
}

TEST_F(MachineAction, RunStreamsTheProgramToItsEnd) {
    start_board();
    // Saved by an editor that writes a byte-order mark.
    std::string program = "\xEF\xBB\xBFG21\nG90\n";
    for (int i = 1; i <= 40; ++i) program += "G1 X" + std::to_string(i % 2) + " F6000\n";
    const Outcome outcome = run(run_file(program));
    EXPECT_EQ(outcome.code, 0) << outcome.err << outcome.out;
    // The text that was read and checked is what ran: without the mark.
    EXPECT_NE(outcome.out.find("\n[tx] G21\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("\xEF\xBB\xBF"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("\nJob complete: acknowledged 42/42, sent 42, pending bytes 0\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(board->overrun_bytes(), 0u);
    EXPECT_TRUE(port_closed());
}

// A link whose replies take seconds (a wireless serial bridge, a busy
// computer): the connection's own exchange (its line ends, its
// build-information query, the status reports each waits for) outlasts the
// hand-over wait of a direct link, or a hand-over wait shorter than one of
// the link's round trips. The waits follow the link as the controller
// measures it: the program runs, and the command completes, after that
// exchange.
struct SlowLinkCase {
    const char* name;
    Mode mode;
    std::chrono::milliseconds reply_delay;
    std::chrono::milliseconds hand_over_wait;
};

void PrintTo(const SlowLinkCase& c, std::ostream* os) { *os << c.name; }

class MachineActionSlowLink : public MachineAction, public ::testing::WithParamInterface<SlowLinkCase> {};

TEST_P(MachineActionSlowLink, TheActionCompletes) {
    SimulatedGrblOptions options = board_options();
    options.reply_delay = GetParam().reply_delay;
    start_board(options);
    MachineActionTiming timing;
    timing.hand_over_wait = GetParam().hand_over_wait;
    const bool job = GetParam().mode == Mode::run;
    const Outcome outcome = run(job ? run_file("G1 X1 F6000\n") : command("G0 X1"), timing);
    EXPECT_EQ(outcome.code, 0) << outcome.err << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(board->snapshot().mpos[0], 1.0);
    const std::vector<std::string> lines = board->received_lines();
    const auto query = std::find(lines.begin(), lines.end(), "$I");
    const auto handed = std::find(lines.begin(), lines.end(), job ? "G1 X1 F6000" : "G0 X1");
    ASSERT_NE(handed, lines.end());
    EXPECT_LT(query, handed) << "the connection's own query went first";
    if (job) {
        EXPECT_NE(outcome.out.find("\nJob complete: acknowledged 1/1, sent 1, pending bytes 0\n"), std::string::npos)
            << outcome.out;
    }
}

constexpr std::chrono::milliseconds kDefaultHandOverWait = MachineActionTiming{}.hand_over_wait;

INSTANTIATE_TEST_SUITE_P(Actions, MachineActionSlowLink,
                         ::testing::Values(SlowLinkCase{"Run", Mode::run, 4s, kDefaultHandOverWait},
                                           SlowLinkCase{"Command", Mode::command, 4s, kDefaultHandOverWait},
                                           SlowLinkCase{"RunWithAShortHandOverWait", Mode::run, 2s, 300ms},
                                           SlowLinkCase{"CommandWithAShortHandOverWait", Mode::command, 2s, 300ms}),
                         [](const ::testing::TestParamInfo<SlowLinkCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(MachineAction, RunOfALockedMachineFailsInsteadOfWaitingForever) {
    SimulatedGrblOptions options = board_options();
    options.homing_lock_at_startup = true;
    start_board(options);
    MachineActionTiming timing;
    timing.hand_over_wait = 300ms;
    const Outcome outcome = run(run_file("G1 X1 F100\n"), timing);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err,
              "Machine connection/operation failed: Program cannot start in the current machine state\n");
    const std::vector<std::string> lines = board->received_lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "G1 X1 F100"), lines.end());
}

TEST_F(MachineAction, TimeoutStopsTheJobThisProcessStarted) {
    start_board();
    std::string program;
    for (int i = 0; i < 400; ++i) program += (i % 2 ? "G1 X0 F600\n" : "G1 X10 F600\n");  // 1 s each, 10 ms here
    Options options = run_file(program);
    options.timeout = 1;
    const Outcome outcome = run(options);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "Machine connection/operation failed: Configured CLI timeout exceeded\n");
    // Held first, reset at a standstill: no "ALARM:3", the position is kept.
    EXPECT_TRUE(held_then_reset(*board));
    EXPECT_NE(outcome.out.find(std::string("\n") + kHoldCompletedNote + "\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(port_closed());
    EXPECT_EQ(board->snapshot().last_alarm, 0);
    EXPECT_FALSE(board->snapshot().position_lost);
    // Nothing more of the job went out once the hold had.
    EXPECT_EQ(board->lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_NE(board->state(), "Alarm");
    EXPECT_LT(board->snapshot().completed_moves, 400u);
}

TEST_F(MachineAction, InterruptStopsACommandInFlight) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 0.1;  // the move takes 20 s: the interrupt always comes first
    start_board(options);
    std::thread interrupter([&] {
        if (board->wait_for_state("Run", 10s)) ::kill(::getpid(), SIGINT);
    });
    const Outcome outcome = run(command("G1 X200 F600"));
    interrupter.join();
    EXPECT_EQ(outcome.code, 130) << outcome.err << outcome.out;
    EXPECT_NE(outcome.out.find("\nInterrupted\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(held_then_reset(*board));
    EXPECT_NE(outcome.out.find(kHoldCompletedNote), std::string::npos) << outcome.out;
    // The board acts on the reset byte on its own thread, just after it has
    // been counted as received.
    EXPECT_TRUE(board->wait_until([&] { return board->state() == "Idle"; })) << board->state();
    EXPECT_EQ(board->snapshot().last_alarm, 0);
    EXPECT_LT(board->snapshot().mpos[0], 200.0);

    // The default handling is back once the action has ended.
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// The board restarts on its own (a power dip) while the stop of an
// interrupted job waits for the machine to stand in its hold: the stop
// holds again, and resets the restarted board once it stands. The command
// line says what the controller said: the restart, and that the machine
// must be homed, never that it stands at its position.
TEST_F(MachineAction, ARestartDuringTheStopOfAnInterruptIsToldAsTheControllersNote) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 1.0;
    options.hold_decel_real_seconds = 2.0;
    start_board(options);
    std::thread interrupter([&] {
        if (!board->wait_for_state("Run", 20s)) return;
        ::kill(::getpid(), SIGINT);
        if (board->wait_for_state("Hold:1", 10s)) board->reboot();
    });
    const Outcome outcome = run(run_file("G21 G90 G1 X200 F600\n"));
    interrupter.join();
    EXPECT_EQ(outcome.code, 130) << outcome.err << outcome.out;
    EXPECT_NE(outcome.out.find(std::string("\n") + Tf("log.controller_restarted") + "\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find(kHoldCompletedNote), std::string::npos) << outcome.out;
    EXPECT_GE(board->snapshot().resets, 2u);
    EXPECT_NE(board->snapshot().last_alarm, 3);
    EXPECT_TRUE(port_closed());
}

// A link whose round trip is 4 s, and one that slows from 0.1 s to 5 s as
// the job runs: the stop of a job that outlasts its --timeout ends only once
// the board has shown it took the reset, so the port is not closed while
// the reset is still on its way to the board (a bridge drops what it had
// not delivered when the port closes).
struct SlowStopCase {
    const char* name;
    std::chrono::milliseconds first_each_way;
    std::chrono::milliseconds each_way;
};

void PrintTo(const SlowStopCase& c, std::ostream* os) { *os << c.name; }

class MachineActionSlowLinkStop : public MachineAction, public ::testing::WithParamInterface<SlowStopCase> {};

TEST_P(MachineActionSlowLinkStop, TheStopEndsOnlyOnceTheBoardShowsItTookTheReset) {
    const SlowStopCase& c = GetParam();
    SimulatedGrblOptions options = board_options();
    options.time_scale = 1.0;
    options.reply_delay = c.first_each_way;
    options.request_delay = c.first_each_way;
    options.hold_decel_real_seconds = 0.5;
    start_board(options);
    std::thread slower([&] {
        if (!board->wait_for_state("Run", 60s)) return;
        board->set_reply_delay(c.each_way);
        board->set_request_delay(c.each_way);
    });
    Options timed = run_file("G21 G90 G1 X400 F600\n");
    timed.timeout = 30;
    const Outcome outcome = run(timed);
    slower.join();
    EXPECT_EQ(outcome.code, 1) << outcome.err << outcome.out;
    EXPECT_EQ(outcome.err, std::string("Machine connection/operation failed: ") + kTimeoutExceededMessage + "\n");
    EXPECT_TRUE(held_then_reset(*board)) << outcome.out;
    EXPECT_GE(board->snapshot().resets, 1u) << outcome.out;
    EXPECT_NE(board->snapshot().last_alarm, 3);
    EXPECT_NE(outcome.out.find(kHoldCompletedNote), std::string::npos) << outcome.out;
    EXPECT_TRUE(port_closed());
}

INSTANTIATE_TEST_SUITE_P(Links, MachineActionSlowLinkStop,
                         ::testing::Values(SlowStopCase{"Steady4s", 2000ms, 2000ms},
                                           SlowStopCase{"SlowsFrom100msTo5s", 50ms, 2500ms}),
                         [](const ::testing::TestParamInfo<SlowStopCase>& info) { return std::string(info.param.name); });

// The board restarts on its own as it takes the controller's own
// build-information query, before anything was handed over: the controller
// stops the restarted board on its own (the query may have reached it
// after the restart), holding it and resetting it once it stands, which on
// a link whose replies take a second lasts a few seconds. An interrupt
// while that stop runs does not close the port under it: the command line
// waits for the stop and says how it ended, and the board is reset, not
// left held.
TEST_F(MachineAction, AnInterruptWhileTheControllersOwnStopRunsWaitsForIt) {
    SimulatedGrblOptions options = board_options();
    options.reply_delay = 1s;
    start_board(options);
    board->inject_reboot(LineMatch::text("$I"));
    std::thread interrupter([&] {
        const bool held = board->wait_until(
            [&] {
                const std::vector<std::uint8_t> bytes = board->realtime_bytes();
                return board->snapshot().resets == 1 && std::find(bytes.begin(), bytes.end(), '!') != bytes.end();
            },
            20s);
        if (held) ::kill(::getpid(), SIGINT);
    });
    const Outcome outcome = run(command("G0 X1"));
    interrupter.join();
    EXPECT_EQ(outcome.code, 130) << outcome.err << outcome.out;
    EXPECT_NE(outcome.out.find("\nInterrupted\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(held_then_reset(*board)) << "the port was closed under the controller's stop\n" << outcome.out;
    EXPECT_EQ(board->snapshot().resets, 2u) << "the restart, then the stop's reset";
    EXPECT_EQ(board->state(), "Idle");
    EXPECT_EQ(board->snapshot().last_alarm, 0);
    EXPECT_NE(outcome.out.find(std::string("\n") + kStoppingHoldNote + "\n"), std::string::npos) << outcome.out;
    // The stop of a restarted board says so, not that it stands at its position.
    EXPECT_NE(outcome.out.find(std::string("\n") + Tf("log.controller_restarted") + "\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find(kHoldCompletedNote), std::string::npos) << outcome.out;
    EXPECT_TRUE(port_closed());
    const std::vector<std::string> lines = board->received_lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "G0 X1"), lines.end()) << "handed over during the stop";
}

// A board that runs short moves faster than a 115200-baud link brings them
// has room in its planner when the hold comes: every line written during
// the wait for the standstill would be planned and answered. Once the hold
// is out, nothing more of the job is written.
TEST_F(MachineAction, OnceTheHoldIsOutNothingMoreOfTheJobIsWritten) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 1.0;
    options.link_bytes_per_second = test::kLinkBytesPerSecond115200;
    start_board(options);
    std::string program;
    for (int i = 0; i < 6000; ++i) program += (i % 2 ? "G1 X0 F6000\n" : "G1 X0.1 F6000\n");  // 1 ms each
    Options timed = run_file(program);
    timed.timeout = 1;
    const Outcome outcome = run(timed);
    EXPECT_EQ(outcome.code, 1) << outcome.err;
    EXPECT_TRUE(held_then_reset(*board));
    EXPECT_EQ(board->lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_EQ(board->snapshot().last_alarm, 0);
    EXPECT_LT(board->snapshot().completed_moves, 6000u);
}

// Standard output that its reader closes after `bytes` bytes, as `head`
// closes a pipe: every later write fails.
class ClosingOutput : public std::streambuf {
public:
    explicit ClosingOutput(std::size_t bytes) : left_(bytes) {}
    const std::string& text() const { return text_; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (left_ == 0) return traits_type::eof();
        --left_;
        text_ += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t left_;
    std::string text_;
};

// A run whose output goes away is not left running unattended: the job is
// held, reset at a standstill, and the action fails.
TEST_F(MachineAction, ARunWhoseOutputGoesAwayIsStoppedFirst) {
    start_board();
    std::string program;
    for (int i = 0; i < 1000; ++i) program += (i % 2 ? "G1 X0 F600\n" : "G1 X10 F600\n");  // 10 ms each here
    const Options options = run_file(program);
    ClosingOutput closing(600);
    std::ostream out(&closing);
    std::ostringstream err;
    const int code = run_machine(options, out, err);
    EXPECT_EQ(code, 1) << closing.text();
    EXPECT_EQ(err.str(), std::string("Machine connection/operation failed: ") + kOutputLostMessage + "\n");
    EXPECT_TRUE(held_then_reset(*board));
    EXPECT_EQ(board->lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_TRUE(port_closed());
    EXPECT_EQ(board->snapshot().last_alarm, 0);
    EXPECT_FALSE(board->snapshot().position_lost);
    EXPECT_LT(board->snapshot().completed_moves, 1000u);

    // A status drives nothing: its report just goes nowhere.
    ClosingOutput gone(0);
    std::ostream nowhere(&gone);
    std::ostringstream status_err;
    EXPECT_EQ(run_machine(machine(Mode::status), nowhere, status_err), 0) << status_err.str();
}

// Homing ignores a feed hold, and GRBL answers no status request while it
// homes: an interrupt resets the machine at once, without a hold or a wait
// for a report, and the output says that homing was stopped.
TEST_F(MachineAction, AnInterruptWhileHomingResetsAtOnceAndSaysHomingWasStopped) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 0.1;
    options.homing_seconds = 200.0;  // 20 s
    start_board(options);
    std::thread interrupter([&] {
        if (board->wait_for_state("Home", 10s)) ::kill(::getpid(), SIGINT);
    });
    MachineActionTiming timing;
    timing.stall_wait = 60s;  // a wait for a report while homing would outlast the test
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = run(command("$H"), timing);
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(outcome.code, 130) << outcome.err << outcome.out;
    const std::vector<std::uint8_t> bytes = board->realtime_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 0);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x18), 1);
    EXPECT_EQ(board->snapshot().last_alarm, 6);
    EXPECT_NE(outcome.out.find(std::string("\n") + kHomingStoppedNote + "\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find(kHoldTimedOutNote), std::string::npos) << outcome.out;
}

// A hard limit trips while the stop holds the machine: the reset goes out
// in Alarm, where GRBL no longer vouches for the position. The output says
// so, and not that the machine stands at its position.
TEST_F(MachineAction, AStopThatFindsTheMachineInAlarmSaysItMustBeHomedOrUnlocked) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 0.1;
    options.hold_never_completes = true;
    start_board(options);
    std::string program;
    for (int i = 0; i < 400; ++i) program += (i % 2 ? "G1 X0 F600\n" : "G1 X10 F600\n");  // 0.1 s each here
    Options timed = run_file(program);
    timed.timeout = 1;
    std::thread limit([&] {
        if (board->wait_for_state("Hold:1", 20s)) board->raise_alarm(1);
    });
    MachineActionTiming timing;
    timing.stall_wait = 60s;  // the stuck hold would keep the stop waiting long after the alarm
    const Outcome outcome = run(timed, timing);
    limit.join();
    EXPECT_EQ(outcome.code, 1) << outcome.err;
    EXPECT_TRUE(held_then_reset(*board));
    EXPECT_NE(outcome.out.find(std::string("\n") + kStopFoundAlarmNote + "\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find(kHoldCompletedNote), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find(kHoldTimedOutNote), std::string::npos) << outcome.out;
    EXPECT_TRUE(port_closed());
}

// A board that falls silent mid-job (a hung firmware: no status, no reply,
// no banner): the action fails once the controller has heard no report for
// its limit, and its stop still ends within its own bounds: the hold, the
// reset once the wait for the hold has passed, the port closed.
TEST_F(MachineAction, ARunOnABoardThatFallsSilentEndsWithinItsBounds) {
    start_board();
    std::string program;
    for (int i = 0; i < 400; ++i) program += (i % 2 ? "G1 X0 F600\n" : "G1 X10 F600\n");  // 10 ms each here
    std::thread freezer([&] {
        if (board->wait_for_state("Run", 10s)) board->set_frozen(true);
    });
    MachineActionTiming timing;
    timing.status_silence_limit = 3s;
    timing.stall_wait = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = run(run_file(program), timing);
    const auto took = std::chrono::steady_clock::now() - started;
    freezer.join();
    EXPECT_EQ(outcome.code, 1) << outcome.out;
    // The limit, and the second each of two lost status requests waits
    // before it is asked again.
    EXPECT_EQ(outcome.err.rfind("Machine connection/operation failed: The controller sent no status report for 5 s (a "
                                "status request unanswered all that time; the link's round trip measures ",
                                0),
              0u)
        << outcome.err;
    EXPECT_TRUE(held_then_reset(*board));
    // A frozen board shows nothing of the reset: nothing is said of it but that.
    EXPECT_NE(outcome.out.find(std::string("\n") + kHoldTimedOutUnconfirmedNote + "\n" + kResetUnconfirmedNote + "\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("soft reset sent"), std::string::npos) << outcome.out;
    EXPECT_TRUE(port_closed());
    // The silence, the wait for a fresh report, the hold's wait, the wait for
    // a report showing the board reset and a margin; generous for a loaded
    // machine.
    EXPECT_LT(took, 30s);
}

struct ReplyCase {
    const char* name;
    std::string command;
    std::string setting;  // "$22=0": homing disabled
    int alarm = 0;        // an alarm instead of the command's reply
    int code;
    std::string error;    // expected in standard error
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// A board that, like GRBL 1.1h compiled for a PC, parses a line only at the
// next status request and answers that request first: the report before the
// reply describes the machine before the command. The command ends with its
// own reply; "ok" needs a later report at rest.
class MachineActionReply : public MachineAction, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MachineActionReply, ACommandEndsWithItsOwnReply) {
    const ReplyCase& c = GetParam();
    SimulatedGrblOptions options = board_options();
    options.parse_after_status_request = true;
    start_board(options);
    if (!c.setting.empty()) board->set_setting(22, c.setting);
    if (c.alarm != 0) board->inject_alarm(LineMatch::text(c.command), c.alarm);
    const Outcome outcome = run(command(c.command));
    EXPECT_EQ(outcome.code, c.code) << outcome.err << outcome.out;
    if (c.code == 0) {
        EXPECT_EQ(outcome.err, "");
        // Done means moved: the board stands at the target, and the last
        // status printed says so.
        EXPECT_EQ(board->snapshot().mpos[0], 3.0);
        EXPECT_EQ(board->state(), "Idle");
        EXPECT_NE(outcome.out.find("\n<Idle|MPos:3,0,0|"), std::string::npos) << outcome.out;
    } else {
        EXPECT_EQ(outcome.err.rfind("Machine operation failed: " + c.error, 0), 0u) << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MachineActionReply,
    ::testing::Values(ReplyCase{"MoveDone", "G0 X3", "", 0, 0, ""},
                      ReplyCase{"UnsupportedCommand", "G99", "", 0, 1, "error:20 -> G99"},
                      ReplyCase{"HomingDisabled", "$H", "0", 0, 1, "error:5 -> $H"},
                      ReplyCase{"AlarmInsteadOfReply", "G0 X4", "", 1, 1, "ALARM:1"}),
    [](const ::testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

TEST_F(MachineAction, ABoardWithoutStatusReportsFailsInsteadOfWaitingForever) {
    start_board();
    board->set_status_reports(false);
    MachineActionTiming timing;
    timing.status_silence_limit = 1s;
    const Outcome outcome = run(machine(Mode::status), timing);
    EXPECT_EQ(outcome.code, 1) << outcome.out;
    // The limit, and the second each of two lost status requests waits
    // before it is asked again.
    EXPECT_EQ(outcome.err.rfind("Machine connection/operation failed: The controller sent no status report for 3 s (a "
                                "status request unanswered all that time; the link's round trip measures ",
                                0),
              0u)
        << outcome.err;
    EXPECT_EQ(outcome.err.substr(outcome.err.size() - 5), " ms)\n") << outcome.err;
    EXPECT_TRUE(port_closed());
}

// A link whose round trip is 0.3 s, with the silence limit at 2 s, and a
// board that answers every status request but one: a request lost on its
// way, or a report lost on its way back, goes unanswered until it is asked
// again, and how the controller paces its requests after that is its own
// affair, not the board's silence. A job that runs for seconds longer than
// the limit on such a board completes.
struct PacingCase {
    const char* name;
    std::string program;
    double time_scale;
    // Arms the losses as the job reaches them (on a thread of its own, while
    // the action runs); gives up quietly when the job never gets there.
    void (*lose)(SimulatedGrbl& board);
    std::size_t lost_requests;
    std::size_t lost_reports;
    // Each way of the link.
    std::chrono::milliseconds delay{150};
    // When set, no two status requests reach the board further apart than
    // the lost limit and a round trip (with a margin for a busy computer),
    // from the job's last line on.
    bool checks_gaps = false;
};

// While a dwell answers no line: `count` status requests (or reports) lost,
// one each time the board has made `every` reports more, the first once the
// dwell is read.
template <std::size_t count, bool reports, std::size_t every>
void LoseSpreadInADwell(SimulatedGrbl& board) {
    if (!board.wait_for_line("G4 P110", 20s)) return;
    for (std::size_t lost = 0; lost < count; ++lost) {
        const std::size_t made = board.snapshot().status_reports;
        if (!board.wait_until([&] { return board.snapshot().status_reports >= made + every; }, 30s)) return;
        if (reports) {
            board.lose_output_lines("<", 1);
            if (!board.wait_until([&] { return board.snapshot().lost_output_lines > lost; }, 30s)) return;
        } else {
            board.lose_realtime('?', 1);
            if (!board.wait_until([&] { return board.snapshot().lost_realtime_bytes > lost; }, 30s)) return;
        }
    }
}

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class MachineActionPacing : public MachineAction, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(MachineActionPacing, AHealthyJobCompletes) {
    const PacingCase& c = GetParam();
    SimulatedGrblOptions options = board_options();
    options.time_scale = c.time_scale;
    options.reply_delay = c.delay;
    options.request_delay = c.delay;
    start_board(options);
    std::thread loser([&] { c.lose(*board); });
    MachineActionTiming timing;
    timing.status_silence_limit = 2s;
    const Outcome outcome = run(run_file(c.program), timing);
    loser.join();
    EXPECT_EQ(outcome.code, 0) << outcome.err << outcome.out;
    if (c.checks_gaps) {
        // The lost limit is a second on a link this fast; a round trip and
        // a busy computer's delay on top, and the poll's interval before a
        // request lost on its way (which never arrives).
        const auto longest = std::chrono::milliseconds(1000) + 2 * c.delay + 201ms + 300ms;
        const std::vector<std::string> received = board->received_lines();
        const auto job = std::find(received.begin(), received.end(), c.program.substr(0, c.program.find('\n')));
        ASSERT_NE(job, received.end());
        const auto job_line = static_cast<std::size_t>(job - received.begin());
        std::optional<std::chrono::steady_clock::time_point> last;
        for (const auto& arrival : board->realtime_arrivals()) {
            if (arrival.byte != '?' || arrival.lines_before <= job_line) continue;
            if (last) {
                EXPECT_LE(arrival.at - *last, longest)
                    << "a gap of "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(arrival.at - *last).count() << " ms";
            }
            last = arrival.at;
        }
    }
    // Neither the board's silence nor anything else failed it.
    EXPECT_EQ(outcome.err, "");
    // The losses came while the job ran: the board had them to answer.
    EXPECT_EQ(board->snapshot().lost_realtime_bytes, c.lost_requests);
    EXPECT_EQ(board->snapshot().lost_output_lines, c.lost_reports);
    // Every line of the job ran, in order, and last.
    std::vector<std::string> job;
    std::istringstream lines(c.program);
    for (std::string line; std::getline(lines, line);) job.push_back(line);
    const std::vector<std::string> executed = board->executed_lines();
    std::string ran;
    for (const std::string& line : executed) ran += line + '\n';
    ASSERT_GE(executed.size(), job.size()) << ran;
    EXPECT_TRUE(std::equal(job.begin(), job.end(), executed.end() - static_cast<std::ptrdiff_t>(job.size())))
        << ran;
    const std::string total = std::to_string(job.size());
    EXPECT_NE(outcome.out.find("\nJob complete: acknowledged " + total + "/" + total + ", sent " + total),
              std::string::npos)
        << outcome.out;
}

// Two moves of 20 s of machine time each, 5 s here, with the spindle
// switched on ahead of them and off after them: GRBL answers the switch
// off only once they have run, so a line of the job is in flight all along.
const std::string kTwoLongMoves = "G21 G90\nM3 S10000\nG1 X200 F600\nG1 X0 F600\nM5\n";

INSTANTIATE_TEST_SUITE_P(
    Losses, MachineActionPacing,
    ::testing::Values(
        PacingCase{"TwoLongMovesLoseARequestThenAReport", kTwoLongMoves, 0.25,
                   [](SimulatedGrbl& board) {
                       // A request in the first move, ...
                       if (!board.wait_for_state("Run", 20s)) return;
                       board.lose_realtime('?', 1);
                       // ... a report in the second.
                       if (!board.wait_until([&] { return board.snapshot().completed_moves >= 1; }, 30s)) return;
                       board.lose_output_lines("<", 1);
                   },
                   1, 1},
        // GRBL reports Idle while it dwells, and answers the dwell at its end:
        // 60 s of machine time, 12 s here.
        PacingCase{"ADwellLosesARequest", "G4 P60\n", 0.2,
                   [](SimulatedGrbl& board) {
                       if (board.wait_for_line("G4 P60", 20s)) board.lose_realtime('?', 1);
                   },
                   1, 0},
        // A dwell of 110 s of machine time (55 s here) on a direct link, with
        // 8 and with 20 status requests, or their reports, lost along it:
        // nothing is answered to end the requests perhaps answered, and
        // no number of them stalls status.
        PacingCase{"ADirectLinksDwellLosesEightRequests", "G4 P110\n", 0.5, LoseSpreadInADwell<8, false, 12>, 8, 0,
                   0ms, true},
        PacingCase{"ADirectLinksDwellLosesTwentyRequests", "G4 P110\n", 0.5, LoseSpreadInADwell<20, false, 4>, 20, 0,
                   0ms, true},
        PacingCase{"ADirectLinksDwellLosesEightReports", "G4 P110\n", 0.5, LoseSpreadInADwell<8, true, 12>, 0, 8, 0ms,
                   true},
        PacingCase{"ADirectLinksDwellLosesTwentyReports", "G4 P110\n", 0.5, LoseSpreadInADwell<20, true, 4>, 0, 20,
                   0ms, true}),
    [](const ::testing::TestParamInfo<PacingCase>& param) { return std::string(param.param.name); });

// A board that hangs mid-job on a link whose round trip is 0.3 s: the
// action fails with what was measured, the seconds the board left a status
// request of ours unanswered, which reach the silence limit with the lost
// limits of two requests (a second each at least) and the round trip, and
// that round trip in ms, which no link slower than its delays can undercut.
TEST_F(MachineAction, TheSilenceFailureSaysWhatWasMeasured) {
    SimulatedGrblOptions options = board_options();
    options.time_scale = 0.25;
    options.reply_delay = 150ms;
    options.request_delay = 150ms;
    start_board(options);
    std::thread freezer([&] {
        if (!board->wait_for_state("Run", 20s)) return;
        board->set_frozen(true);
        // The firmware comes back once the stop's hold has reached it: the
        // stop then ends on what the board shows, not on a silent board's
        // bounds.
        const bool held = board->wait_until(
            [&] {
                const std::vector<std::uint8_t> bytes = board->realtime_bytes();
                return std::find(bytes.begin(), bytes.end(), '!') != bytes.end();
            },
            30s);
        if (held) board->set_frozen(false);
    });
    MachineActionTiming timing;
    timing.status_silence_limit = 2s;
    const Outcome outcome = run(run_file(kTwoLongMoves), timing);
    freezer.join();
    EXPECT_EQ(outcome.code, 1) << outcome.out;
    const std::regex failure(
        "Machine connection/operation failed: The controller sent no status report for ([0-9]+) s \\(a status "
        "request unanswered all that time; the link's round trip measures ([0-9]+) ms\\)\n");
    std::smatch measured;
    ASSERT_TRUE(std::regex_match(outcome.err, measured, failure)) << outcome.err;
    const long long seconds = std::stoll(measured[1].str());
    const long long round_trip_ms = std::stoll(measured[2].str());
    EXPECT_GE(round_trip_ms, 300) << outcome.err;
    EXPECT_LT(round_trip_ms, 3000) << outcome.err;
    // Whole seconds: the silence, cut down to them, covered the limit, two
    // lost requests' seconds and the round trip.
    EXPECT_GT((seconds + 1) * 1000, 2000 + 2 * 1000 + round_trip_ms) << outcome.err;
    EXPECT_LE(seconds, 7) << outcome.err;
    EXPECT_TRUE(held_then_reset(*board)) << outcome.out;
    EXPECT_TRUE(port_closed());
}

TEST_F(MachineAction, DiagnosticsSessionIsRecordedAndClosed) {
    const ScopedEnv recorder("DRIVER_SERIAL_DIAGNOSTICS", "true");
    start_board();
    const Outcome outcome = run(machine(Mode::status));
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // Named once the port is open and the folder made: after "Connecting".
    const std::string prefix = "\nDiagnostics: " + (logs / "serial-session-").string();
    const std::size_t line = outcome.out.find(prefix);
    ASSERT_NE(line, std::string::npos) << outcome.out;
    EXPECT_LT(outcome.out.find("Connecting "), line) << outcome.out;
    const std::size_t start = line + 14;
    const std::string folder = outcome.out.substr(start, outcome.out.find('\n', start) - start);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_FALSE(serial_flight::enabled());
}

TEST_F(MachineAction, DiagnosticsKeepTheNewestSessionsOnly) {
    const ScopedEnv recorder("DRIVER_SERIAL_DIAGNOSTICS", "true");
    start_board();
    for (int action = 0; action < 25; ++action) {
        const Outcome outcome = run(machine(Mode::status));
        ASSERT_EQ(outcome.code, 0) << outcome.err;
    }
    EXPECT_EQ(session_folders(logs.path()).size(), serial_flight::kKeptSessionFolders);
}

TEST_F(MachineAction, AJobRecordsItsStateChangesNotEveryPassOfItsLoop) {
    const ScopedEnv recorder("DRIVER_SERIAL_DIAGNOSTICS", "true");
    start_board();
    // About a second of moves at the board's time scale: some 200 passes.
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = run(run_file("G90\nG1 X50 F60\nG1 X0 F60\n"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(outcome.code, 0) << outcome.err << outcome.out;
    const std::vector<std::filesystem::path> folders = session_folders(logs.path());
    ASSERT_EQ(folders.size(), 1u);

    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folders[0]))
        if (entry.path().extension() == ".jsonl") bytes += entry.file_size();
    std::size_t tick_stages = 0;
    bool running = false;
    bool idle_after = false;
    for (const nlohmann::json& record : session_records(folders[0])) {
        if (record["event"] == "stage" && record["op"] == "cli.controller_tick") ++tick_stages;
        if (record["event"] != "controller_snapshot") continue;
        const std::string text = record["text"];
        if (text.find(" state=Run ") != std::string::npos) running = true;
        if (running && text.find(" state=Idle ") != std::string::npos) idle_after = true;
    }
    // What happened is there: the machine running, then standing.
    EXPECT_TRUE(running);
    EXPECT_TRUE(idle_after);
    // A pass of the loop is recorded only when something happened in it (or
    // it stalled); every pass used to write some 1.3 kB.
    EXPECT_LE(tick_stages, 20u);
    EXPECT_LE(static_cast<double>(bytes), 20'000.0 * std::max(seconds, 1.0)) << bytes << " bytes in " << seconds << " s";
}

}  // namespace
}  // namespace palvorin::driver

// palvorin-driver run as a user runs it: the built program in a process of
// its own, against a simulated board behind an accepted device name.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "golden_files.hpp"
#include "support/child_process.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Finished {
    std::optional<int> code;
    std::string output;  // standard output and error, interleaved
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kHoldNote =
    "Feed hold completed; soft reset sent: the machine stands at its position and the rest of the job was dropped";
constexpr const char* kHoldTimedOutNote =
    "Feed hold did not complete within the wait; soft reset sent anyway: the machine position may be lost";
constexpr const char* kStoppingNote =
    "Stopping the machine: feed hold sent, waiting for it to stand before the soft reset";
constexpr const char* kHomingStoppedNote =
    "The machine was homing, which a feed hold does not stop; soft reset sent at once: homing was stopped, home the "
    "machine ($H) again before it moves";

// Runs the driver with its diagnostics in a temporary folder.
class DriverProcess : public ::testing::Test {
protected:
    std::vector<std::string> command_line(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"/usr/bin/env", "DRIVER_LOG_DIR=" + (dir / "logs").string(),
                                      "DRIVER_SERIAL_DIAGNOSTICS=" + diagnostics, PALVORIN_DRIVER_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments) {
        return std::make_unique<ChildProcess>(command_line(arguments), dir / ("output-" + std::to_string(++runs_)));
    }

    // `pipeline` run by bash, where DRIVER stands for the driver's command
    // line with `arguments`; all in one process group, as a terminal runs it.
    std::unique_ptr<ChildProcess> start_pipeline(const std::vector<std::string>& arguments,
                                                 const std::string& pipeline) {
        std::string driver;
        for (const std::string& word : command_line(arguments)) driver += "'" + word + "' ";
        std::string script = pipeline;
        script.replace(script.find("DRIVER"), 6, driver);
        return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/bash", "-c", script},
                                              dir / ("output-" + std::to_string(++runs_)));
    }

    Finished run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = 30s) {
        const std::unique_ptr<ChildProcess> child = start(arguments);
        Finished finished;
        finished.code = child->wait_for(timeout);
        finished.output = child->output();
        return finished;
    }

    static SimulatedGrblOptions board_options(double time_scale) {
        SimulatedGrblOptions options;
        options.create_device_link = true;
        options.time_scale = time_scale;
        return options;
    }

    // A program of `moves` alternating moves between X0 and X10.
    std::string write_program(const std::string& name, int moves, const std::string& feed) const {
        std::string program = "G21\nG90\n";
        for (int i = 0; i < moves; ++i) program += (i % 2 ? "G1 X0" : "G1 X10") + std::string(" F") + feed + "\n";
        write_file(dir / name, program);
        return (dir / name).string();
    }

    static bool port_closed(const SimulatedGrbl& board) {
        return board.wait_until([&] { return !board.snapshot().port_open; }, 10s);
    }

    // The board received a feed hold and, after it, a soft reset.
    static bool held_then_reset(const SimulatedGrbl& board) {
        return board.wait_until([&] {
            const std::vector<std::uint8_t> bytes = board.realtime_bytes();
            const auto reset = std::find(bytes.begin(), bytes.end(), 0x18);
            return reset != bytes.end() && std::find(bytes.begin(), reset, '!') != reset;
        });
    }

    // The job of `moves` moves was held, then reset at a standstill with
    // nothing of it in between: no alarm, the position kept, the port closed.
    // The board reads the bytes on its own thread, possibly after the driver
    // has already exited.
    static void expect_stopped_mid_job(const SimulatedGrbl& board, std::size_t moves) {
        EXPECT_TRUE(held_then_reset(board));
        EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
        EXPECT_TRUE(port_closed(board));
        EXPECT_LT(board.snapshot().completed_moves, moves);
        EXPECT_TRUE(board.wait_until([&] { return board.state() == "Idle"; })) << board.state();
        EXPECT_EQ(board.snapshot().last_alarm, 0);
        EXPECT_FALSE(board.snapshot().position_lost);
    }

    // "G21", "G90" and `moves` moves "G1 X<n> F<feed>", n = 1, 2, ...: every
    // line is unique, so a fault can be tied to one of them.
    std::string write_numbered_program(const std::string& name, int moves, const std::string& feed) const {
        std::string program = "G21\nG90\n";
        for (int i = 1; i <= moves; ++i) program += "G1 X" + std::to_string(i) + " F" + feed + "\n";
        write_file(dir / name, program);
        return (dir / name).string();
    }

    TempDir dir;
    // DRIVER_SERIAL_DIAGNOSTICS of the driver's runs: the recorder is off.
    std::string diagnostics = "false";

private:
    int runs_ = 0;
};

TEST_F(DriverProcess, StatusOfTheMachine) {
    SimulatedGrbl board(board_options(0.01));
    const Finished finished = run({"--port", board.device_path(), "--status"});
    EXPECT_EQ(finished.code, 0) << finished.output;
    EXPECT_TRUE(contains(finished.output, "Connecting " + board.device_path() + " at 115200")) << finished.output;
    EXPECT_TRUE(contains(finished.output, "\n<Idle|MPos:0,0,0|")) << finished.output;
    EXPECT_TRUE(contains(finished.output, "\nJob idle: acknowledged 0/0, sent 0, ")) << finished.output;
    EXPECT_TRUE(port_closed(board));
}

// The recorder's folder is made once the port is open, and named only then:
// a port refused by its name leaves no folder and names none.
TEST_F(DriverProcess, TheDiagnosticsLineNamesAFolderThatExists) {
    diagnostics = "true";
    write_file(dir / "job.nc", "G0 X1\n");
    const Finished refused = run({"--port", (dir / "job.nc").string(), "--status"});
    EXPECT_EQ(refused.code, 2) << refused.output;
    EXPECT_TRUE(contains(refused.output, "Serial port must be a ")) << refused.output;
    EXPECT_FALSE(contains(refused.output, "Diagnostics:")) << refused.output;
    EXPECT_FALSE(fs::exists(dir / "logs"));

    SimulatedGrbl board(board_options(0.01));
    const Finished finished = run({"--port", board.device_path(), "--status"});
    EXPECT_EQ(finished.code, 0) << finished.output;
    const std::string prefix = "\nDiagnostics: " + (dir / "logs" / "serial-session-").string();
    const std::size_t line = finished.output.find(prefix);
    ASSERT_NE(line, std::string::npos) << finished.output;
    const std::size_t folder_start = line + std::string("\nDiagnostics: ").size();
    const fs::path folder = finished.output.substr(folder_start, finished.output.find('\n', folder_start) - folder_start);
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "logs"), fs::directory_iterator()), 1);
}

TEST_F(DriverProcess, OneCommand) {
    SimulatedGrbl board(board_options(0.01));
    const Finished finished = run({"--port", board.device_path(), "--baud", "115200", "--command", "G0 X3 Y-2"});
    EXPECT_EQ(finished.code, 0) << finished.output;
    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_EQ(after.mpos[0], 3.0);
    EXPECT_EQ(after.mpos[1], -2.0);
    EXPECT_EQ(after.state, "Idle");
}

TEST_F(DriverProcess, RunsAFiveThousandLineProgram) {
    SimulatedGrbl board(board_options(0.0));
    const std::string program = write_program("job.gcode", 4998, "3000");
    const Finished finished = run({"--port", board.device_path(), "--run", program});
    EXPECT_EQ(finished.code, 0) << finished.output.substr(0, 2000);
    EXPECT_TRUE(contains(finished.output, "\nJob complete: acknowledged 5000/5000, sent 5000, pending bytes 0\n"))
        << finished.output.substr(finished.output.size() > 2000 ? finished.output.size() - 2000 : 0);
    const std::vector<std::string> executed = board.executed_lines();
    EXPECT_EQ(std::count(executed.begin(), executed.end(), "G1 X10 F3000"), 2499);
    EXPECT_EQ(std::count(executed.begin(), executed.end(), "G1 X0 F3000"), 2499);
    EXPECT_EQ(board.overrun_bytes(), 0u);
    EXPECT_TRUE(port_closed(board));
}

// The board refuses a line mid-job while the lines behind it wait in its
// buffer: the run fails, and the command line holds the machine and resets
// the firmware, so that no cycle start can resume the rest of the job.
TEST_F(DriverProcess, ErrorReplyMidRunFailsTheRunAndClearsTheFirmware) {
    SimulatedGrbl board(board_options(0.01));
    // Fast moves up to X140, then 1 mm at F12 (50 ms each): when line X150
    // is refused, the board's planner holds about 15 slow moves, so the
    // machine is still moving however late the driver reads the error.
    std::string text = "G21\nG90\n";
    for (int i = 1; i <= 300; ++i) text += "G1 X" + std::to_string(i) + (i <= 140 ? " F3000\n" : " F12\n");
    write_file(dir / "job.gcode", text);
    const std::string program = (dir / "job.gcode").string();
    board.inject_error(LineMatch::text("G1 X150 F12"), 33);

    const auto began = std::chrono::steady_clock::now();
    const Finished finished = run({"--port", board.device_path(), "--run", program});
    EXPECT_EQ(finished.code, 1) << finished.output;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(contains(finished.output, "\nMachine operation failed: error:33")) << finished.output;
    EXPECT_TRUE(contains(finished.output, std::string("\n") + kHoldNote + "\n")) << finished.output;
    // The hold, then the reset at a standstill: no alarm, nothing left to resume.
    EXPECT_TRUE(held_then_reset(board));
    EXPECT_TRUE(port_closed(board));
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_EQ(board.snapshot().rx_fill, 0u);
    EXPECT_EQ(board.snapshot().planner_blocks, 0u);
    EXPECT_EQ(board.state(), "Idle");
    const std::vector<std::string> executed = board.executed_lines();
    EXPECT_EQ(std::find(executed.begin(), executed.end(), "G1 X300 F12"), executed.end());
    EXPECT_LT(board.snapshot().mpos[0], 150.0);
}

struct RebootCase {
    const char* name;
    std::string noise;  // bytes the board sends ahead of its banner
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class DriverProcessReboot : public DriverProcess, public ::testing::WithParamInterface<RebootCase> {};

// A board that reboots mid-job (its buffer lost) ends the run at once with
// the reason, also when noise comes ahead of the banner: the restarted board
// may run what reached it, so it was stopped, and must be homed.
TEST_P(DriverProcessReboot, ARebootMidRunEndsTheRun) {
    SimulatedGrblOptions options = board_options(0.01);
    options.reboot_noise = GetParam().noise;
    SimulatedGrbl board(options);
    const std::string program = write_numbered_program("job.gcode", 300, "600");
    board.inject_reboot(LineMatch::text("G1 X150 F600"));

    const auto began = std::chrono::steady_clock::now();
    const Finished finished = run({"--port", board.device_path(), "--run", program});
    EXPECT_EQ(finished.code, 1) << finished.output;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(contains(finished.output,
                         "\nMachine operation failed: The controller restarted on its own: it may have run what reached it after the "
                         "restart, so the machine was stopped (feed hold, then soft reset once it stood). Home it ($H) "
                         "before going on.\n"))
        << finished.output;
    EXPECT_GE(board.snapshot().resets, 1u);
    const std::vector<std::string> executed = board.executed_lines();
    EXPECT_EQ(std::find(executed.begin(), executed.end(), "G1 X150 F600"), executed.end());
    EXPECT_TRUE(port_closed(board));
    // Lines written before the driver read the banner reach the rebooted
    // board; the driver holds and resets those too, so nothing runs on.
    EXPECT_TRUE(board.wait_until([&] { return board.state() == "Idle"; })) << board.state();
    EXPECT_EQ(board.snapshot().last_alarm, 0);
}

// A board that reboots instead of answering the command: the command never
// ran, the restarted board was stopped, and the command line says so.
TEST_P(DriverProcessReboot, ARebootInsteadOfTheReplyFailsTheCommand) {
    SimulatedGrblOptions options = board_options(0.01);
    options.reboot_noise = GetParam().noise;
    SimulatedGrbl board(options);
    board.inject_reboot(LineMatch::text("G1 X5 F100"));

    const Finished finished = run({"--port", board.device_path(), "--command", "G1 X5 F100"});
    EXPECT_EQ(finished.code, 1) << finished.output;
    EXPECT_TRUE(contains(finished.output,
                         "\nMachine operation failed: The controller restarted on its own: it may have run what reached it after the "
                         "restart, so the machine was stopped (feed hold, then soft reset once it stood). Home it ($H) "
                         "before going on.\n"))
        << finished.output;
    EXPECT_EQ(board.snapshot().mpos[0], 0.0);
    EXPECT_TRUE(port_closed(board));
}

INSTANTIATE_TEST_SUITE_P(Boards, DriverProcessReboot,
                         ::testing::Values(RebootCase{"Clean", ""},
                                           RebootCase{"NoiseBeforeTheBanner", std::string("\xF8\x00\xFF\x1B", 4)}),
                         [](const ::testing::TestParamInfo<RebootCase>& param) { return std::string(param.param.name); });

struct StopSignal {
    const char* name;
    int signal;
};

void PrintTo(const StopSignal& c, std::ostream* os) { *os << c.name; }

class DriverProcessSignal : public DriverProcess, public ::testing::WithParamInterface<StopSignal> {};

// Ctrl-C, a stop from the system and a hangup (the terminal closed, an SSH
// session dropped) all stop the job the same way before the driver ends.
TEST_P(DriverProcessSignal, StopsTheRunningJob) {
    // 20 ms a move, 40 s for the whole program: however late the signal
    // arrives on a loaded machine, the job is still running.
    SimulatedGrbl board(board_options(0.01));
    const std::string program = write_program("job.gcode", 2000, "300");
    const std::unique_ptr<ChildProcess> child = start({"--port", board.device_path(), "--run", program});
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().completed_moves >= 50; }, 30s)) << child->output();
    ASSERT_TRUE(child->send_signal(GetParam().signal));

    EXPECT_EQ(child->wait_for(30s), 130) << child->output();
    const std::string output = child->output();
    EXPECT_TRUE(contains(output, "\nInterrupted\n")) << output;
    EXPECT_TRUE(contains(output, std::string("\n") + kHoldNote + "\n")) << output;
    expect_stopped_mid_job(board, 2000);
}

INSTANTIATE_TEST_SUITE_P(Signals, DriverProcessSignal,
                         ::testing::Values(StopSignal{"SIGINT", SIGINT}, StopSignal{"SIGTERM", SIGTERM},
                                           StopSignal{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopSignal>& param) { return std::string(param.param.name); });

// Started under nohup, a run was asked to outlive its terminal: a hangup
// neither stops nor ends it, and it runs to its end.
TEST_F(DriverProcess, AHangupUnderNohupLeavesTheRunGoing) {
    // 200 moves of 20 ms: mid-job when the hangup comes, however loaded.
    SimulatedGrbl board(board_options(0.01));
    const std::string program = write_program("job.gcode", 200, "300");
    std::vector<std::string> argv = command_line({"--port", board.device_path(), "--run", program});
    argv.insert(argv.begin(), "/usr/bin/nohup");
    ChildProcess child(argv, dir / "output-nohup");
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().completed_moves >= 5; }, 30s)) << child.output();
    ASSERT_TRUE(child.send_signal(SIGHUP));
    EXPECT_EQ(child.wait_for(60s), 0) << child.output();
    EXPECT_TRUE(contains(child.output(), "\nJob complete: acknowledged 202/202, sent 202, pending bytes 0\n"))
        << child.output();
    const std::vector<std::uint8_t> bytes = board.realtime_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 0);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x18), 0);
}

// The driver run in a terminal of its own (it leads the terminal's session,
// as a login shell's job does), the test playing the terminal: it reads what
// the driver prints until it hangs up, as when the window closes or an SSH
// session drops. The kernel then sends the driver SIGHUP, and its output
// fails from then on.
class TerminalSession {
public:
    explicit TerminalSession(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        reader_ = std::thread([this] { read(); });
    }
    ~TerminalSession() {
        hang_up();
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    void hang_up() {
        reading_ = false;
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        poll_until(
            [this] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_.has_value();
            },
            timeout);
        return status_;
    }
    std::string output() const {
        const std::lock_guard lock(mutex_);
        return output_;
    }

private:
    void read() {
        char buffer[4096];
        while (reading_) {
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) return;
            const std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::optional<int> status_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};

// The terminal of a run goes away mid-job: the driver holds the job, resets
// it at a standstill and ends as interrupted, though nothing it prints
// reaches anyone any more.
TEST_F(DriverProcess, ATerminalHangupMidRunHoldsThenResets) {
    SimulatedGrbl board(board_options(0.01));
    const std::string program = write_program("job.gcode", 2000, "300");
    TerminalSession terminal(command_line({"--port", board.device_path(), "--run", program}));
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().completed_moves >= 50; }, 30s)) << terminal.output();
    terminal.hang_up();

    EXPECT_EQ(terminal.wait_for(30s), 130) << terminal.output();
    expect_stopped_mid_job(board, 2000);
}

// A run piped into `head`: once head has its lines and goes, the driver's
// output is gone. The driver is not killed by SIGPIPE (141) leaving the
// machine running: it holds the job, resets it at a standstill, and fails.
TEST_F(DriverProcess, ARunPipedIntoHeadHoldsThenResetsWhenHeadGoes) {
    SimulatedGrbl board(board_options(0.01));
    const std::string program = write_program("job.gcode", 2000, "300");
    const std::unique_ptr<ChildProcess> child = start_pipeline(
        {"--port", board.device_path(), "--run", program}, "DRIVER | head -12; echo \"driver-exit=${PIPESTATUS[0]}\"");
    EXPECT_EQ(child->wait_for(60s), 0) << child->output();
    const std::string output = child->output();
    EXPECT_TRUE(contains(output, "\ndriver-exit=1\n")) << output;
    EXPECT_TRUE(held_then_reset(board));
    EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_TRUE(port_closed(board));
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_FALSE(board.snapshot().position_lost);
    EXPECT_LT(board.snapshot().completed_moves, 2000u);
}

// Ctrl-C in a terminal reaches every program of the pipeline: the reader
// dies at once, the driver stops its job first and exits 130, not 141.
TEST_F(DriverProcess, InterruptThroughAPipeHoldsThenResets) {
    SimulatedGrbl board(board_options(0.01));
    const std::string program = write_program("job.gcode", 2000, "300");
    const std::string code_file = (dir / "driver-exit").string();
    const std::unique_ptr<ChildProcess> child = start_pipeline(
        {"--port", board.device_path(), "--run", program}, "(DRIVER; echo $? > '" + code_file + "') | grep -v tx");
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().completed_moves >= 50; }, 30s)) << child->output();
    ASSERT_TRUE(child->send_group_signal(SIGINT));
    ASSERT_TRUE(child->wait_for(30s).has_value()) << child->output();
    ASSERT_TRUE(poll_until([&] { return fs::exists(code_file) && read_file(code_file) != ""; }, 10s));
    EXPECT_EQ(read_file(code_file), "130\n") << child->output();
    EXPECT_TRUE(held_then_reset(board));
    EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_TRUE(port_closed(board));
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_FALSE(board.snapshot().position_lost);
}

// `--timeout` on a machine that slows down for 3.5 s after the feed hold,
// reporting Hold:1 with its position moving (GRBL with low accelerations);
// on one whose hold sticks (Hold:1 without progress); on one that loses the
// first hold and runs on (the driver sends it again, and the machine then
// slows down for 3.5 s); and on one that runs on whatever holds it gets.
enum class SlowStop { SlowingDown, Stuck, FirstHoldLost, HoldsIgnored };

struct SlowStopCase {
    const char* name;
    SlowStop board;
    // How late the board's replies reach the driver.
    std::chrono::milliseconds delay{0};
    // The run's --timeout: long enough on a late link for the job to be
    // under way (connecting takes a few round trips there).
    int timeout_seconds = 1;
};

void PrintTo(const SlowStopCase& c, std::ostream* os) { *os << c.name; }

class DriverProcessSlowStop : public DriverProcess, public ::testing::WithParamInterface<SlowStopCase> {};

TEST_P(DriverProcessSlowStop, ATimeoutWaitsForTheMachineToStandUnlessItMakesNoProgress) {
    SimulatedGrblOptions options = board_options(0.1);
    options.reply_delay = GetParam().delay;
    const SlowStop kind = GetParam().board;
    if (kind == SlowStop::Stuck) options.hold_never_completes = true;
    if (kind == SlowStop::SlowingDown || kind == SlowStop::FirstHoldLost) options.hold_decel_real_seconds = 3.5;
    if (kind == SlowStop::FirstHoldLost) options.lost_feed_holds = 1;
    if (kind == SlowStop::HoldsIgnored) options.lost_feed_holds = std::numeric_limits<std::size_t>::max();
    SimulatedGrbl board(options);
    // 1 s a move here: the planner holds far more than the deceleration covers.
    const std::string program = write_program("job.gcode", 400, "60");
    const auto started = std::chrono::steady_clock::now();
    const int timeout = GetParam().timeout_seconds;
    const Finished finished =
        run({"--port", board.device_path(), "--run", program, "--timeout", std::to_string(timeout)}, 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(finished.code, 1) << finished.output;
    EXPECT_TRUE(contains(finished.output, "Configured CLI timeout exceeded")) << finished.output;
    EXPECT_TRUE(held_then_reset(board));
    EXPECT_TRUE(port_closed(board));
    const SimulatedGrblSnapshot after = board.snapshot();
    const std::vector<std::uint8_t> bytes = board.realtime_bytes();
    const auto holds = std::count(bytes.begin(), bytes.end(), '!');
    if (kind == SlowStop::Stuck || kind == SlowStop::HoldsIgnored) {
        // Reset after the no-progress wait: the cap alone would take the
        // timeout and 20 s.
        EXPECT_TRUE(contains(finished.output, std::string("\n") + kHoldTimedOutNote + "\n")) << finished.output;
        EXPECT_EQ(after.last_alarm, 3);
        EXPECT_TRUE(after.position_lost);
        EXPECT_LT(took, 15s);
        if (kind == SlowStop::HoldsIgnored) {
            EXPECT_GE(holds, 3) << "sent again after each report showing Run";
        }
    } else {
        // No reset in motion: the machine kept its position and stands Idle.
        EXPECT_TRUE(contains(finished.output, std::string("\n") + kHoldNote + "\n")) << finished.output;
        EXPECT_EQ(after.last_alarm, 0);
        EXPECT_FALSE(after.position_lost);
        EXPECT_EQ(after.state, "Idle");
        EXPECT_GE(took, std::chrono::seconds(timeout) + 3500ms) << "the timeout, then the deceleration";
        EXPECT_EQ(holds, kind == SlowStop::FirstHoldLost ? 2 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, DriverProcessSlowStop,
                         ::testing::Values(SlowStopCase{"SlowingDown", SlowStop::SlowingDown},
                                           SlowStopCase{"Stuck", SlowStop::Stuck},
                                           SlowStopCase{"FirstHoldLost", SlowStop::FirstHoldLost},
                                           SlowStopCase{"HoldsIgnored", SlowStop::HoldsIgnored},
                                           SlowStopCase{"SlowingDownOnALateLink", SlowStop::SlowingDown, 450ms, 4},
                                           SlowStopCase{"FirstHoldLostOnALateLink", SlowStop::FirstHoldLost, 450ms, 4}),
                         [](const ::testing::TestParamInfo<SlowStopCase>& param) {
                             return std::string(param.param.name);
                         });

// On a link whose replies take 1.5 s, a machine that takes 2 s to stand
// after its feed hold is reset some 4 s after the hold, and the driver ends
// a round trip later. Interrupted or timed out, the driver says at once that
// it is stopping the machine, before the reset goes out, and once the stop
// has ended how it ended.
struct PromptStopCase {
    const char* name;
    int signal;                // 0: the run's --timeout ends it
    // Long enough for the job to be under way however late the connection's
    // exchange ends (some 6 s here), and within its 30 s of moves.
    int timeout_seconds = 0;
};

void PrintTo(const PromptStopCase& c, std::ostream* os) { *os << c.name; }

class DriverProcessPromptStop : public DriverProcess, public ::testing::WithParamInterface<PromptStopCase> {};

TEST_P(DriverProcessPromptStop, SaysAtOnceThatItStopsTheMachine) {
    SimulatedGrblOptions options = board_options(1.0);
    options.reply_delay = 1500ms;
    options.hold_decel_real_seconds = 2.0;
    SimulatedGrbl board(options);
    // Three moves of 10 s.
    write_file(dir / "job.gcode", "G21\nG90\nG1 F600\nX100\nX0\nX100\n");
    std::vector<std::string> arguments{"--port", board.device_path(), "--run", (dir / "job.gcode").string()};
    const PromptStopCase& c = GetParam();
    if (c.timeout_seconds != 0) {
        arguments.push_back("--timeout");
        arguments.push_back(std::to_string(c.timeout_seconds));
    }
    const std::unique_ptr<ChildProcess> child = start(arguments);
    if (c.signal != 0) {
        ASSERT_TRUE(board.wait_until([&] { return board.state() == "Run" && board.snapshot().mpos[0] > 1.0; }, 30s))
            << child->output();
        ASSERT_TRUE(child->send_signal(c.signal));
    }
    const std::string stopping = std::string("\n") + kStoppingNote + "\n";
    poll_until([&] { return contains(child->output(), stopping) || child->exit_code(); }, 60s);
    const auto told = std::chrono::steady_clock::now();
    ASSERT_TRUE(contains(child->output(), stopping)) << child->output();
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().resets >= 1; }, 30s)) << child->output();
    const std::vector<RealtimeArrival> arrivals = board.realtime_arrivals();
    const auto reset = std::find_if(arrivals.begin(), arrivals.end(), [](const RealtimeArrival& a) { return a.byte == 0x18; });
    ASSERT_NE(reset, arrivals.end());
    EXPECT_LT(told, reset->at) << "told "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(told - reset->at).count()
                               << " ms after the reset";

    EXPECT_EQ(child->wait_for(30s), c.signal != 0 ? 130 : 1) << child->output();
    const std::string output = child->output();
    const std::size_t held = output.find(std::string("\n") + kHoldNote + "\n");
    ASSERT_NE(held, std::string::npos) << output;
    EXPECT_LT(output.find(stopping), held) << output;
    EXPECT_TRUE(contains(output, c.signal != 0 ? "\nInterrupted\n" : "Configured CLI timeout exceeded")) << output;
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_FALSE(board.snapshot().position_lost);
}

INSTANTIATE_TEST_SUITE_P(Causes, DriverProcessPromptStop,
                         ::testing::Values(PromptStopCase{"Interrupt", SIGINT}, PromptStopCase{"Timeout", 0, 15}),
                         [](const ::testing::TestParamInfo<PromptStopCase>& param) {
                             return std::string(param.param.name);
                         });

// Ctrl-C while the machine does something of its own that a plain feed hold
// does not stop as in a job: a jog whose first hold is lost on the link
// (GRBL reports Jog at full feed: the hold goes out again with a jog cancel,
// and the jog is reset once it stands), homing (GRBL ignores a hold there:
// the reset goes out at once, and the machine must be homed again), and a
// tool change the magazine runs on its own (it takes no hold: the change is
// waited for, then the standing machine is reset), also where the magazine
// pauses inside its change (Idle with TC:1: the change is not over); a job
// whose "$H" waits behind its moves (the driver writes it only once the
// machine stands: the moving machine is held, then reset standing, and the
// board never gets the "$H"); and a job whose "$H" comes after a spindle
// stop: it goes out alone once a report shows the machine standing, and the
// board homes (reset at once, within half a second). And a job of long moves
// on a link whose replies take 0.9 s: the hold goes out as the signal comes,
// without waiting for a fresh report first, and reaches the board well
// within one reply's delay of the signal.
enum class BusyMachine {
    JogHoldLost,
    Homing,
    ToolChange,
    ToolChangePause,
    QueuedHoming,
    HomingInAJob,
    MoveStarting,
    LongMoves,
};

struct BusyStopCase {
    const char* name;
    BusyMachine machine;
    // How late the board's replies reach the driver.
    std::chrono::milliseconds delay{0};
};

void PrintTo(const BusyStopCase& c, std::ostream* os) { *os << c.name; }

class DriverProcessBusyStop : public DriverProcess, public ::testing::WithParamInterface<BusyStopCase> {};

TEST_P(DriverProcessBusyStop, InterruptStopsTheMachineAsItsStateNeeds) {
    constexpr double kDeceleration = 1.5;  // real seconds a hold takes to stand
    SimulatedGrblOptions options = board_options(1.0);
    options.hold_decel_real_seconds = kDeceleration;
    options.reply_delay = GetParam().delay;
    std::vector<std::string> arguments{"--port", "", "--command", "$J=G91 X500 F3000"};
    std::function<bool(const SimulatedGrbl&)> busy = [](const SimulatedGrbl& b) { return b.state() == "Jog"; };
    const BusyMachine machine = GetParam().machine;
    if (machine == BusyMachine::JogHoldLost) options.lost_feed_holds = 1;
    if (machine == BusyMachine::Homing) {
        options.homing_seconds = 60.0;
        arguments[3] = "$H";
        busy = [](const SimulatedGrbl& b) { return b.state() == "Home"; };
    }
    if (machine == BusyMachine::ToolChange) {
        // 8 s, with the magazine's trip out along X and back.
        options.tool_change.seconds = 8.0;
        write_file(dir / "job.gcode", "G21\nG90\nG1 X10 F600\n$KNIFE_REPL=#5\nG1 X20 F600\n");
        arguments[2] = "--run";
        arguments[3] = (dir / "job.gcode").string();
        // About 1.3 s into the change, the magazine under way.
        busy = [](const SimulatedGrbl& b) {
            const SimulatedGrblSnapshot now = b.snapshot();
            return now.tool_change_active && now.mpos[0] > 16.0;
        };
    }
    if (machine == BusyMachine::ToolChangePause) {
        // 8 s: 1 s out along X, a 4 s pause, 3 s more.
        options.tool_change.seconds = 8.0;
        options.tool_change.pause_at = 1.0;
        options.tool_change.pause_seconds = 4.0;
        write_file(dir / "job.gcode", "G21\nG90\nG1 X10 F600\n$KNIFE_REPL=#5\nG1 X20 F600\n");
        arguments[2] = "--run";
        arguments[3] = (dir / "job.gcode").string();
        // In the pause.
        busy = [](const SimulatedGrbl& b) {
            const SimulatedGrblSnapshot now = b.snapshot();
            return now.tool_change_active && now.state == "Idle";
        };
    }
    if (machine == BusyMachine::QueuedHoming) {
        // Forty moves of 0.5 s, then "$H": the last move is in the
        // board's planner 12.5 s in, the "$H" waits for all of them to run.
        std::string program = "G21\nG90\nG1 F600\n";
        for (int i = 0; i < 40; ++i) program += i % 2 ? "X0\n" : "X5\n";
        write_file(dir / "job.gcode", program + "$H\n");
        arguments[2] = "--run";
        arguments[3] = (dir / "job.gcode").string();
        busy = [](const SimulatedGrbl& b) {
            const SimulatedGrblSnapshot now = b.snapshot();
            return now.state == "Run" && now.lines_received >= 43 && now.completed_moves >= 2;
        };
    }
    if (machine == BusyMachine::MoveStarting) {
        // Four 2 s moves from standing; Ctrl-C as the board takes the
        // first: the reports the driver has read were all made before it.
        write_file(dir / "job.gcode", "G21\nG90\nG1 F600\nX20\nX0\nX20\nX0\n");
        arguments[2] = "--run";
        arguments[3] = (dir / "job.gcode").string();
        busy = [](const SimulatedGrbl& b) {
            const std::vector<std::string> lines = b.received_lines();
            return std::find(lines.begin(), lines.end(), "X20") != lines.end();
        };
    }
    if (machine == BusyMachine::LongMoves) {
        // 10 s moves; Ctrl-C once the first is under way.
        write_file(dir / "job.gcode", "G21\nG90\nG1 F600\nX100\nX0\nX100\n");
        arguments[2] = "--run";
        arguments[3] = (dir / "job.gcode").string();
        busy = [](const SimulatedGrbl& b) { return b.state() == "Run" && b.snapshot().mpos[0] > 1.0; };
    }
    if (machine == BusyMachine::HomingInAJob) {
        options.homing_seconds = 60.0;
        write_file(dir / "job.gcode", "G21\nG90\nM3 S1000\nG1 X5 F600\nG1 X0\nM5\n$H\nG1 X3 F600\n");
        arguments[2] = "--run";
        arguments[3] = (dir / "job.gcode").string();
        busy = [](const SimulatedGrbl& b) { return b.state() == "Home"; };
    }
    SimulatedGrbl board(options);
    arguments[1] = board.device_path();
    const std::unique_ptr<ChildProcess> child = start(arguments);
    ASSERT_TRUE(board.wait_until([&] { return busy(board); }, 30s)) << child->output();
    const auto interrupted = std::chrono::steady_clock::now();
    ASSERT_TRUE(child->send_signal(SIGINT));
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().resets >= 1; }, 30s)) << child->output();
    const auto reset_after = std::chrono::steady_clock::now() - interrupted;
    EXPECT_EQ(child->wait_for(30s), 130) << child->output();
    const std::string output = child->output();
    EXPECT_TRUE(contains(output, "\nInterrupted\n")) << output;
    EXPECT_TRUE(port_closed(board));
    const SimulatedGrblSnapshot after = board.snapshot();
    const std::vector<std::uint8_t> bytes = board.realtime_bytes();
    const auto holds = std::count(bytes.begin(), bytes.end(), '!');
    const auto jog_cancels = std::count(bytes.begin(), bytes.end(), 0x85);
    switch (machine) {
    case BusyMachine::JogHoldLost:
        // The hold again with a jog cancel at the first report after it,
        // then the deceleration: not the rest of a 10 s jog.
        EXPECT_GE(holds, 2);
        EXPECT_GE(jog_cancels, 1);
        EXPECT_LT(reset_after, std::chrono::duration<double>(kDeceleration) + 3s);
        EXPECT_LT(after.mpos[0], 400.0) << "the rest of the jog was dropped";
        break;
    case BusyMachine::Homing:
    case BusyMachine::HomingInAJob:
        // A "$H" goes to the board only standing: homing from then on, and
        // reset at once, without a hold.
        EXPECT_EQ(holds, 0);
        EXPECT_LT(reset_after, 500ms);
        EXPECT_EQ(after.last_alarm, 6);
        EXPECT_TRUE(contains(output, std::string("\n") + kHomingStoppedNote + "\n")) << output;
        EXPECT_FALSE(contains(output, "may be lost")) << output;
        EXPECT_FALSE(contains(output, kHoldNote)) << output;
        return;
    case BusyMachine::ToolChange:
        EXPECT_EQ(after.tool, 5) << "the change ran to its end";
        EXPECT_GE(reset_after, 2s) << "the rest of the change was waited for";
        EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
        break;
    case BusyMachine::ToolChangePause:
        EXPECT_EQ(after.tool, 5) << "the change ran to its end, pause and all";
        EXPECT_GE(reset_after, 3s) << "no reset inside the change";
        EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
        break;
    case BusyMachine::MoveStarting:
        EXPECT_GE(holds, 1);
        break;
    case BusyMachine::LongMoves: {
        EXPECT_EQ(holds, 1) << output;
        const std::vector<RealtimeArrival> arrivals = board.realtime_arrivals();
        const auto hold = std::find_if(arrivals.begin(), arrivals.end(),
                                       [](const RealtimeArrival& a) { return a.byte == '!'; });
        ASSERT_NE(hold, arrivals.end());
        EXPECT_LT(hold->at - interrupted, GetParam().delay)
            << "the hold waited for a report: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(hold->at - interrupted).count() << " ms";
        EXPECT_LT(after.mpos[0], 100.0) << "the move was stopped";
        break;
    }
    case BusyMachine::QueuedHoming: {
        EXPECT_GE(holds, 1);
        EXPECT_FALSE(contains(output, kHomingStoppedNote)) << output;
        const std::vector<std::string> lines = board.received_lines();
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "$H"), lines.end()) << "the $H waited for the moves";
        break;
    }
    }
    // Reset standing: no alarm, the position kept.
    EXPECT_TRUE(contains(output, std::string("\n") + kHoldNote + "\n")) << output;
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_EQ(after.state, "Idle");
}

INSTANTIATE_TEST_SUITE_P(Machines, DriverProcessBusyStop,
                         ::testing::Values(BusyStopCase{"JogHoldLost", BusyMachine::JogHoldLost},
                                           BusyStopCase{"Homing", BusyMachine::Homing},
                                           BusyStopCase{"ToolChange", BusyMachine::ToolChange},
                                           BusyStopCase{"ToolChangePause", BusyMachine::ToolChangePause},
                                           BusyStopCase{"QueuedHoming", BusyMachine::QueuedHoming},
                                           BusyStopCase{"HomingInAJob", BusyMachine::HomingInAJob},
                                           BusyStopCase{"MoveStartingOnALateLink", BusyMachine::MoveStarting, 450ms},
                                           BusyStopCase{"LongMovesOnASlowLink", BusyMachine::LongMoves, 900ms},
                                           BusyStopCase{"HomingOnALateLink", BusyMachine::Homing, 450ms},
                                           BusyStopCase{"QueuedHomingOnALateLink", BusyMachine::QueuedHoming, 450ms},
                                           BusyStopCase{"HomingInAJobOnALateLink", BusyMachine::HomingInAJob, 450ms}),
                         [](const ::testing::TestParamInfo<BusyStopCase>& param) {
                             return std::string(param.param.name);
                         });

// A "$H" inside a job goes to the board alone, once the lines before it are
// answered and a report asked for since shows the machine standing: right
// behind moves (GRBL would refuse it while they run), after a line GRBL
// answers only once the moves before it have run. GRBL homes, answering no
// status request for as long as the cycle takes (here longer than the 10 s
// a board may otherwise stay silent). The run waits for the cycle and runs
// on to its end. Also on GRBL built for a PC, which parses a line only after
// its next status report.
struct HomingInAJobCase {
    const char* name;
    bool parse_after_status_request;
    std::string program;
    // How late the board's replies reach the driver.
    std::chrono::milliseconds delay{0};
};

void PrintTo(const HomingInAJobCase& c, std::ostream* os) { *os << c.name; }

class DriverProcessHomingInAJob : public DriverProcess, public ::testing::WithParamInterface<HomingInAJobCase> {};

TEST_P(DriverProcessHomingInAJob, HomesToItsEndAndRunsOn) {
    SimulatedGrblOptions options = board_options(1.0);
    options.homing_seconds = 11.0;
    options.reply_delay = GetParam().delay;
    options.parse_after_status_request = GetParam().parse_after_status_request;
    if (options.parse_after_status_request) options.firmware = GrblFirmware::StockGrbl11h;
    SimulatedGrbl board(options);
    write_file(dir / "job.gcode", GetParam().program);
    const Finished finished = run({"--port", board.device_path(), "--run", (dir / "job.gcode").string()}, 60s);
    EXPECT_EQ(finished.code, 0) << finished.output;
    EXPECT_FALSE(contains(finished.output, "sent no status report")) << finished.output;
    EXPECT_TRUE(contains(finished.output, "\nJob complete: ")) << finished.output;
    const std::vector<AnsweredLine> answered = board.answered_lines();
    const auto homing = std::find_if(answered.begin(), answered.end(), [](const AnsweredLine& l) { return l.text == "$H"; });
    ASSERT_NE(homing, answered.end());
    EXPECT_EQ(homing->reply, "ok");
    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_EQ(after.mpos[0], 3.0) << "the move after the homing ran";
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_EQ(after.resets, 0u);
    EXPECT_TRUE(port_closed(board));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DriverProcessHomingInAJob,
    ::testing::Values(HomingInAJobCase{"RightAfterMoves", false, "G21\nG90\nG1 X5 F600\nG1 X0\n$H\nG1 X3 F600\n"},
                      HomingInAJobCase{"AfterASpindleStop", false,
                                       "G21\nG90\nM3 S1000\nG1 X5 F600\nG1 X0\nG1 X5\nG1 X0\nM5\n$H\nG1 X3 F600\n"},
                      HomingInAJobCase{"AfterADwellOnGrblBuiltForAPc", true,
                                       "G21\nG91\nG1 X5 F300\nG4 P0\n$H\nG90\nG1 X3 F600\n"},
                      HomingInAJobCase{"RightAfterMovesOnALateLink", false,
                                       "G21\nG90\nG1 X5 F600\nG1 X0\n$H\nG1 X3 F600\n", 450ms},
                      HomingInAJobCase{"AfterACoordinateSystemOnALateLink", false,
                                       "G21\nG90\nG1 X10 F600\nG54\n$H\nG1 X3 F600\n", 190ms}),
    [](const ::testing::TestParamInfo<HomingInAJobCase>& param) { return std::string(param.param.name); });

// GRBL answers the status requests of a homing cycle with one report as the
// cycle ends: "--command '$H'" returns within about a poll interval of the
// cycle's end, not one interval for each request the cycle left unanswered;
// on a link whose replies come late, within a few of its round trips (the
// answer, then a report asked for after it).
class DriverProcessHomingCommand : public DriverProcess,
                                   public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(DriverProcessHomingCommand, ReturnsOnceTheCycleHasEnded) {
    SimulatedGrblOptions options = board_options(1.0);
    options.homing_seconds = 4.0;
    options.reply_delay = GetParam();
    SimulatedGrbl board(options);
    const std::unique_ptr<ChildProcess> child = start({"--port", board.device_path(), "--command", "$H"});
    ASSERT_TRUE(board.wait_for_state("Home", 30s)) << child->output();
    ASSERT_TRUE(board.wait_until([&] { return board.state() != "Home"; }, 30s)) << child->output();
    const auto cycle_ended = std::chrono::steady_clock::now();
    EXPECT_EQ(child->wait_for(30s), 0) << child->output();
    EXPECT_LT(std::chrono::steady_clock::now() - cycle_ended, 1s + 3 * GetParam()) << child->output();
    EXPECT_EQ(board.snapshot().last_alarm, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, DriverProcessHomingCommand, ::testing::Values(0ms, 450ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return info.param.count() == 0 ? std::string("OnTime")
                                                            : "Late" + std::to_string(info.param.count()) + "ms";
                         });

// A port that cannot be opened says why and what to do, without the usage
// hint: the options were right.
TEST_F(DriverProcess, PortsThatCannotBeUsed) {
    SimulatedGrbl board(board_options(0.01));
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--port", "/dev/tty.palvorin-test-absent", "--status"},
         "vesk-cnc could not open the serial port: Serial port /dev/tty.palvorin-test-absent does not exist (No such "
         "file or directory); run --list-ports to see the serial ports\n"},
        // A pty has no custom divisor for a rate termios does not name.
        {{"--port", board.device_path(), "--baud", "12345", "--status"},
         "vesk-cnc could not open the serial port: Serial port " + board.device_path() +
             " does not support the baud rate 12345 (Inappropriate ioctl for device); GRBL boards run at 115200 "
             "unless configured otherwise\n"},
    };
    for (const auto& c : cases) {
        const Finished finished = run(c.arguments);
        EXPECT_EQ(finished.code, 2) << finished.output;
        EXPECT_TRUE(finished.output.ends_with(c.message)) << finished.output;
        EXPECT_FALSE(contains(finished.output, "Run --help for usage.")) << finished.output;
    }
    EXPECT_EQ(board.snapshot().bytes_received, 0u);

    // Marked exclusive by a program that is gone, with no lock left on it:
    // not "in use", and what clears the mark.
    {
        const int killed = ::open(board.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(killed, 0);
        ASSERT_EQ(::ioctl(killed, TIOCEXCL), 0);
        ::close(killed);
    }
    const Finished marked = run({"--port", board.device_path(), "--status"});
    EXPECT_EQ(marked.code, 2) << marked.output;
    EXPECT_TRUE(marked.output.ends_with(
        "vesk-cnc could not open the serial port: Serial port " + board.device_path() +
        " is marked for exclusive use, but no program holds the driver's lock on it; another program may have it "
        "open in exclusive mode, or one that was killed left the mark behind; closing that program, unplugging and "
        "replugging the device, or restarting the program that provides a virtual port (or having it clear the "
        "mark) frees it\n"))
        << marked.output;
    {
        const int owner = ::open(board.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(owner, 0);
        ASSERT_EQ(::ioctl(owner, TIOCNXCL), 0);
        ::close(owner);
    }
    EXPECT_EQ(run({"--port", board.device_path(), "--status"}).code, 0);

    const Finished refused = run({"--port", "COM3", "--command", "$H"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(contains(refused.output, "Connecting COM3 at 115200")) << refused.output;
    EXPECT_TRUE(contains(refused.output, "Serial port must be a ")) << refused.output;
    EXPECT_TRUE(contains(refused.output, "Run --help for usage.")) << refused.output;
}

// One machine, one driver: while a job streams, a second driver on the same
// port is refused before it writes a byte, and the job runs to its end.
TEST_F(DriverProcess, ASecondDriverOnABusyPortIsRefusedWhileTheFirstRunCompletes) {
    // 400 moves of 1 mm at 300 mm/min: 20 ms each, about 8 s in all.
    SimulatedGrbl board(board_options(0.1));
    const std::string program = write_numbered_program("job.gcode", 400, "300");
    const std::unique_ptr<ChildProcess> first = start({"--port", board.device_path(), "--run", program});
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().completed_moves >= 5; }, 30s)) << first->output();

    for (const std::vector<std::string>& second :
         {std::vector<std::string>{"--port", board.device_path(), "--command", "G0 X50"},
          std::vector<std::string>{"--port", board.device_path(), "--status"}}) {
        const Finished refused = run(second);
        EXPECT_EQ(refused.code, 2) << refused.output;
        EXPECT_TRUE(contains(refused.output, "vesk-cnc could not open the serial port: Serial port " +
                                                 board.device_path() + " is in use by another program"))
            << refused.output;
        EXPECT_FALSE(contains(refused.output, "Run --help for usage.")) << refused.output;
    }
    ASSERT_FALSE(first->exit_code()) << "the job ended before the second driver tried: " << first->output();

    EXPECT_EQ(first->wait_for(60s), 0) << first->output();
    EXPECT_TRUE(contains(first->output(), "\nJob complete: acknowledged 402/402, sent 402, pending bytes 0\n"))
        << first->output();
    const std::vector<std::string> received = board.received_lines();
    EXPECT_EQ(std::count(received.begin(), received.end(), "G0 X50"), 0);
    EXPECT_EQ(board.snapshot().port_opens, 1u);
    EXPECT_EQ(board.snapshot().last_alarm, 0);
}

TEST_F(DriverProcess, FileActionsWriteTheGoldenOutputs) {
    for (const char* name : {"body.gcode", "finish.gcode"}) fs::copy_file(golden_path(name), dir / name);
    write_plane_level_map(dir / "surface.map");
    const std::string body = (dir / "body.gcode").string();

    const Finished prepared = run({"--prepare", body, "--finish", (dir / "finish.gcode").string(), "--output",
                                   (dir / "job.gcode").string(), "--tool1-slot", "A", "--tool2-slot", "B"});
    EXPECT_EQ(prepared.code, 0) << prepared.output;
    EXPECT_EQ(prepared.output,
              "Prepared " + (dir / "job.gcode").string() + " (27 executable commands); no machine connected\n");
    EXPECT_EQ(read_file(dir / "job.gcode"), golden("prepared_dual.gcode"));

    const Finished leveled = run({"--compensate", body, "--level-map", (dir / "surface.map").string(), "--output",
                                  (dir / "leveled.gcode").string(), "--initial-x", "0", "--initial-y", "0",
                                  "--initial-z", "5", "--reference-z", "0"});
    EXPECT_EQ(leveled.code, 0) << leveled.output;
    EXPECT_EQ(read_file(dir / "leveled.gcode"), golden("leveled.gcode"));
    // No device, no diagnostics.
    EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST_F(DriverProcess, RefusesTheInputAsOutput) {
    fs::copy_file(golden_path("body.gcode"), dir / "body.gcode");
    fs::create_directory(dir / "sub");
    const Finished refused = run({"--prepare", (dir / "body.gcode").string(), "--output",
                                  (dir / "sub" / ".." / "body.gcode").string(), "--tool1-slot", "A"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.output, "Output file must differ from the source machining body\nRun --help for usage.\n");
    EXPECT_EQ(read_file(dir / "body.gcode"), golden("body.gcode"));
}

TEST_F(DriverProcess, ActionsWithoutAMachine) {
    const Finished version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output, std::string("palvorin-driver 1.18.22\n"));

    const Finished help = run({"-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.output.rfind("Palvorin native CNC driver 1.18.22\nUsage:\n", 0), 0u) << help.output;

    const Finished ports = run({"--list-ports"});
    EXPECT_EQ(ports.code, 0);
    EXPECT_FALSE(ports.output.empty());

    const Finished usage = run({"--status", "--run", "job.gcode"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.output, "Choose exactly one action\nRun --help for usage.\n");

    // Without arguments the program serves; a port it refuses ends it before it listens.
    const ScopedEnv port("DRIVER_WS_PORT", "abc");
    const Finished service = run({});
    EXPECT_EQ(service.code, 2);
    EXPECT_TRUE(contains(service.output, "DRIVER_WS_PORT must be an integer between 1024 and 65535"))
        << service.output;
    EXPECT_FALSE(contains(service.output, "listening")) << service.output;
}

}  // namespace
}  // namespace palvorin::test

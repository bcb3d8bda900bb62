// The launcher's sequence run in this process against stub drivers, with a
// view that records what it would show and time handed in by the test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/cnc_controller.hpp"
#include "gateway/background_work.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "launcher/instance_lock.hpp"
#include "launcher/launcher.hpp"
#include "launcher/launcher_texts.hpp"
#include "launcher_copy.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "service/websocket_service.hpp"

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;
namespace text = launcher_text;
using namespace std::chrono_literals;
using palvorin::test::contains;
using palvorin::test::poll_until;
using palvorin::test::read_file;
using palvorin::test::ScopedEnv;
using palvorin::test::TempDir;
using palvorin::test::write_file;
using Clock = Launcher::Clock;

// Drives a Launcher inside the test process, with shell scripts as the driver and a view that
// records the calls made to it. The fixture points the XDG folders and TMPDIR into a temporary
// folder and replaces the service probe with a counter. A test calls start, lets tick read the
// driver's output, may call quit, and has child_ended collect the child before it checks exit
// code, alerts and session log. The launcher's time is an argument, so a long stop bound is
// crossed by passing a later time point; the scripts run in real time, so their effects are polled
// for.
class RecordingView : public LauncherView {
public:
    void show_error(const std::string& message) override { errors.push_back(message); }
    void present(const std::string& version_row) override { presented.push_back(version_row); }
    void show_state(LauncherState state, const std::string& row) override {
        // Both lists grow together, so the same index in states and rows belongs to one call.
        states.push_back(state);
        rows.push_back(row);
    }
    std::vector<std::string> errors;
    std::vector<std::string> presented;
    std::vector<LauncherState> states;
    std::vector<std::string> rows;
};

// A user's folders and a program folder for the stub driver.
class LauncherRun : public ::testing::Test {
protected:
    LauncherRun() {
        fs::create_directories(dir / "bin");
        settings.version = "9.8.7";
        settings.program_directory = dir / "bin";
        // The lambda captures the fixture, so even a copy of the settings counts into the same
        // probes and sees a service_found changed later by the test.
        settings.existing_service = [this] {
            ++probes;
            return service_found;
        };
        settings.report = [this](const std::string& line) { reports.push_back(line); };
    }

    // Adds the shebang line and sets the mode explicitly. With 0644 the file exists but cannot be
    // executed, which gives a different start failure from having no file.
    void write_driver(const std::string& body, mode_t mode = 0755) {
        write_file(dir / "bin" / "palvorin-driver", "#!/bin/sh\n" + body + "\n");
        ::chmod((dir / "bin" / "palvorin-driver").c_str(), mode);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // This and log_folder spell out where the launcher is expected to put its files under the two
    // XDG variables; a renamed folder in the launcher must be followed here.
    fs::path data_folder() const { return dir / "data" / "Brenvia-Driver"; }
    fs::path log_folder() const { return dir / "state" / "Brenvia-Driver" / "logs"; }

    // Lets the launcher see the child's end; true once it has.
    static bool ended(Launcher& launcher, Clock::time_point now) {
        // The same `now` is passed on every attempt, so the launcher's time stands still however
        // long the child takes. Real waiting here can therefore not push a stop past its bound.
        return poll_until([&] {
            launcher.child_ended(now);
            return !launcher.child_running();
        }, 20s);
    }

    // Declared before the environment members because their initialisers use it, and so it also
    // outlives them.
    TempDir dir{"launcher-run"};
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv state_home{"XDG_STATE_HOME", (dir / "state").string()};
    ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
    LauncherSettings settings;
    RecordingView view;
    int probes = 0;
    bool service_found = false;
    std::vector<std::string> reports;
};

TEST_F(LauncherRun, ASecondInstanceEndsWithoutProbingOrStartingAnything) {
    write_driver("touch " + path("driver-ran"));
    fs::create_directories(data_folder());
    // The test holds the lock in its own process, so the lock has to shut out a second holder
    // within one process as well as between processes.
    InstanceLock first(data_folder() / "app.lock");

    Launcher launcher(settings, view);
    EXPECT_FALSE(launcher.start());
    EXPECT_EQ(launcher.exit_code(), 1);
    EXPECT_EQ(view.errors, std::vector<std::string>{text::kAlreadyRunning});
    // The lock is tried before the probe: a second instance must not get as far as probing,
    // presenting itself or opening a session log.
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(view.presented.empty());
    EXPECT_TRUE(palvorin::test::LauncherCopy::session_logs(log_folder()).empty());
    EXPECT_FALSE(fs::exists(dir / "driver-ran"));
}

TEST_F(LauncherRun, AnExistingServiceStopsNormalRunsButIsNotProbedInSmokeRuns) {
    write_driver("echo started > " + path("driver-ran"));
    service_found = true;
    {
        // The block ends this launcher before the smoke run below begins.
        Launcher launcher(settings, view);
        EXPECT_FALSE(launcher.start());
        EXPECT_EQ(launcher.exit_code(), 1);
        EXPECT_EQ(view.errors, std::vector<std::string>{text::kExistingService});
        EXPECT_EQ(probes, 1);
        EXPECT_TRUE(palvorin::test::LauncherCopy::session_logs(log_folder()).empty());
        EXPECT_FALSE(fs::exists(dir / "driver-ran"));
    }
    settings.smoke = true;
    Launcher smoke(settings, view);
    ASSERT_TRUE(smoke.start());
    // Still 1 from the normal run: the smoke run started although service_found is true, because
    // it did not ask.
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(ended(smoke, Clock::now()));
    EXPECT_TRUE(fs::exists(dir / "driver-ran"));
}

TEST_F(LauncherRun, StartFailuresShowTheCauseAndEndWithOne) {
    struct Case {
        const char* name;
        std::string driver;  // empty: no driver file
        mode_t mode;
        bool block_data_folder;
        std::vector<std::string> expected_parts;
    };
    // The first case has no file, so its mode is unused. The expected parts are searched for one
    // by one, which leaves the wording around the system's error text free.
    const std::vector<Case> cases = {
        {"missing driver", "", 0755, false, {"No such file or directory", (dir / "bin" / "palvorin-driver").string()}},
        {"driver not executable", "exit 0", 0644, false, {"Permission denied"}},
        {"data folder not creatable", "exit 0", 0755, true, {text::kCannotCreateFolders, "Not a directory"}},
    };
    for (const Case& c : cases) {
        // Takes away the previous case's driver, so the case without one really has none.
        fs::remove(dir / "bin" / "palvorin-driver");
        if (!c.driver.empty()) write_driver(c.driver, c.mode);
        // The blocked case uses the driver file itself as data home. A folder cannot be created
        // below a regular file, hence "Not a directory"; the file was written just above.
        ScopedEnv blocked("XDG_DATA_HOME", c.block_data_folder ? path("bin/palvorin-driver") : path("data"));
        RecordingView seen;
        Launcher launcher(settings, seen);
        EXPECT_FALSE(launcher.start()) << c.name;
        EXPECT_EQ(launcher.exit_code(), 1) << c.name;
        ASSERT_EQ(seen.errors.size(), 1u) << c.name;
        for (const std::string& part : c.expected_parts) EXPECT_TRUE(contains(seen.errors[0], part)) << seen.errors[0];
        EXPECT_FALSE(launcher.child_running()) << c.name;
    }
}

TEST_F(LauncherRun, TheStatesFollowTheDriverFromStartToAConfirmedQuit) {
    // The script records its surroundings, sets its trap, and then holds back the listening line
    // until the go file exists. As the trap is set before that line, a quit sent once the state is
    // Running cannot arrive too early. The sleeps are short because a shell runs its trap after
    // the current command has ended.
    write_driver("pwd > " + path("cwd") + "\necho \"$@\" > " + path("args") + "\nenv > " + path("env") +
                 "\ntrap 'echo stopping; exit 0' TERM\n"
                 "while [ ! -e " + path("go") + " ]; do sleep 0.01; done\n"
                 "echo 'Palvorin WebSocket driver 1.18.22 listening at ws://localhost:7503/ws'\n"
                 "while :; do sleep 0.01; done");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    EXPECT_EQ(view.presented, std::vector<std::string>{"Brenvia Driver 9.8.7"});
    EXPECT_EQ(probes, 1);
    // The env file proves that the driver is running. The state must still be Starting after a
    // tick, since a live process without a listening line is not yet a running service.
    ASSERT_TRUE(poll_until([&] { return fs::exists(dir / "env"); }));
    launcher.tick(Clock::now());
    EXPECT_EQ(launcher.state(), LauncherState::Starting);

    write_file(dir / "go", "");
    EXPECT_TRUE(poll_until([&] {
        launcher.tick(Clock::now());
        return launcher.state() == LauncherState::Running;
    }));
    launcher.quit(Clock::now());
    EXPECT_EQ(launcher.state(), LauncherState::Quitting);
    EXPECT_TRUE(ended(launcher, Clock::now()));
    EXPECT_EQ(launcher.exit_code(), 0);
    EXPECT_TRUE(view.errors.empty());
    // Port 7503 comes from the driver's line. The full list also shows that the repeated ticks
    // while polling added no second row for the same state.
    EXPECT_EQ(view.rows, (std::vector<std::string>{"正在启动…", "驱动运行中 · 端口 7503", "正在退出…", "驱动已停止"}));
    EXPECT_EQ(view.states.back(), LauncherState::Stopped);
    EXPECT_TRUE(reports.empty());

    EXPECT_EQ(read_file(dir / "cwd"), data_folder().string() + "\n");
    // A normal run passes no --timeout, which a smoke run does, and so the driver serves until it
    // is stopped.
    EXPECT_EQ(read_file(dir / "args"), "--serve\n");
    const std::string env = read_file(dir / "env");
    EXPECT_TRUE(contains(env, "DRIVER_LOG_DIR=" + log_folder().string() + "\n")) << env;
    EXPECT_TRUE(contains(env, "DRIVER_MQTT_ENABLED=false\n"));
    // The driver inherits the test's environment, so this holds just when the variable is not set
    // for the test run either.
    EXPECT_FALSE(contains(env, "DRIVER_WS_PORT="));
    EXPECT_TRUE(contains(env, "XDG_DATA_HOME=" + path("data") + "\n"));  // the launcher's own environment
    // Printed by the trap after the quit, so the log must keep taking output until the driver has
    // ended.
    EXPECT_TRUE(contains(read_file(launcher.session_log()), "stopping\n"));
}

TEST_F(LauncherRun, ADriverThatStopsOnItsOwnIsReportedAndTheLauncherStays) {
    write_driver("echo 'listening at ws://localhost:7500/ws'; exit 3");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    // No tick has run since the start, so child_ended has to pick up the driver's last output
    // itself for the alert to quote it.
    EXPECT_TRUE(ended(launcher, Clock::now()));
    EXPECT_EQ(launcher.state(), LauncherState::Stopped);
    EXPECT_EQ(view.errors, std::vector<std::string>{std::string(text::kServiceStopped) +
                                                    "\n\n驱动退出码：3\n驱动最后的输出：listening at ws://localhost:7500/ws"});
    EXPECT_TRUE(contains(read_file(launcher.session_log()), "\nbrenvia-driver: palvorin-driver exited with code 3\n"));
    // No exit code yet means the launcher goes on running, with the stopped state on show, until
    // the user quits.
    EXPECT_EQ(launcher.exit_code(), std::nullopt);
    // Quitting now needs no confirmation and ends at once.
    launcher.quit(Clock::now());
    // The driver's exit 3 has already been reported; a quit after that counts as success.
    EXPECT_EQ(launcher.exit_code(), 0);
}

TEST_F(LauncherRun, TheLogAndTheAlertSayHowTheDriverEnded) {
    struct Case {
        const char* name;
        std::string driver;
        std::string log_line;  // written by the launcher when the driver ended
        std::string alert;     // below the stopped alert's first line
    };
    // The quoted line is the last useful one. The usage hint is passed over for the message before
    // it, blank lines and lines of spaces are skipped, and "half a line\r" loses its carriage
    // return. A driver that printed nothing gets no such row. The 500 zeros are cut to
    // kLastLineShownBytes, with an ellipsis added.
    const std::vector<Case> cases = {
        {"refused setting",
         "echo 'Diagnostics: /tmp/d'\necho 'DRIVER_WS_PORT must be an integer between 1024 and 65535' >&2\n"
         "echo 'Run --help for usage.' >&2\nexit 2",
         "palvorin-driver exited with code 2\n",
         "驱动退出码：2\n驱动最后的输出：DRIVER_WS_PORT must be an integer between 1024 and 65535"},
        {"killed", "echo 'listening at ws://localhost:7500/ws'\nprintf 'half a line\\r\\n\\n  \\n'\nkill -KILL $$",
         "palvorin-driver was ended by signal 9 (SIGKILL)\n", "驱动被信号结束：SIGKILL\n驱动最后的输出：half a line"},
        {"silent", "exit 0", "palvorin-driver exited with code 0\n", "驱动退出码：0"},
        {"long line", "printf '%0500d\\n' 0\nexit 1", "palvorin-driver exited with code 1\n",
         "驱动退出码：1\n驱动最后的输出：" + std::string(kLastLineShownBytes, '0') + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_driver(c.driver);
        RecordingView seen;
        Launcher launcher(settings, seen);
        ASSERT_TRUE(launcher.start());
        EXPECT_TRUE(ended(launcher, Clock::now()));
        EXPECT_EQ(seen.errors, std::vector<std::string>{std::string(text::kServiceStopped) + "\n\n" + c.alert});
        const std::string log = read_file(launcher.session_log());
        EXPECT_TRUE(contains(log, "brenvia-driver: " + c.log_line)) << log;
        // Compares the tail of the log, so the launcher's line must come after everything the
        // driver wrote.
        EXPECT_EQ(log.substr(log.size() - c.log_line.size()), c.log_line);  // the last line
    }
}

TEST_F(LauncherRun, TheRealDriverRefusingItsPortSettingIsExplainedInTheAlert) {
    fs::create_symlink(PALVORIN_DRIVER_EXE, dir / "bin" / "palvorin-driver");
    // Port 80 is below the driver's lower limit of 1024. The launcher sets no port in a normal
    // run, so this value reaches the driver through the inherited environment.
    const ScopedEnv port("DRIVER_WS_PORT", "80");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    EXPECT_TRUE(ended(launcher, Clock::now()));
    ASSERT_EQ(view.errors.size(), 1u);
    // The same message as in the stub's "refused setting" case; if the driver's wording or its
    // usage hint changes, this test shows that the stub has to follow.
    EXPECT_EQ(view.errors[0], std::string(text::kServiceStopped) +
                                  "\n\n驱动退出码：2\n驱动最后的输出：DRIVER_WS_PORT must be an integer between 1024 and "
                                  "65535");
    EXPECT_TRUE(contains(read_file(launcher.session_log()), "brenvia-driver: palvorin-driver exited with code 2\n"));
}

TEST_F(LauncherRun, OpeningTheLogFolderThatFailsSaysSo) {
    write_driver("echo 'listening at ws://localhost:7500/ws'\nexec sleep 120");
    // An opener that records its argument, one that finds no file manager
    // (xdg-open's exit code 3), and none at all.
    write_file(dir / "bin" / "opener-ok", "#!/bin/sh\necho \"$@\" > " + path("opened") + "\n");
    write_file(dir / "bin" / "opener-none", "#!/bin/sh\nexit 3\n");
    for (const char* opener : {"opener-ok", "opener-none"}) ::chmod((dir / "bin" / opener).c_str(), 0755);

    // The opener is a command with its own arguments; the log folder is added after them, which
    // gives "--flag <folder>" in the recorded file.
    settings.folder_opener = {(dir / "bin" / "opener-ok").string(), "--flag"};
    {
        Launcher launcher(settings, view);
        ASSERT_TRUE(launcher.start());
        launcher.open_logs();
        // open_logs does not wait for the opener. The flag stays set until a tick finds that the
        // opener has ended, so the recorded file is complete once the polling below succeeds.
        EXPECT_TRUE(launcher.opening_logs());
        EXPECT_TRUE(poll_until([&] {
            launcher.tick(Clock::now());
            return !launcher.opening_logs();
        }));
        EXPECT_EQ(read_file(dir / "opened"), "--flag " + log_folder().string() + "\n");
        EXPECT_TRUE(view.errors.empty());
    }

    settings.folder_opener = {(dir / "bin" / "opener-none").string()};
    {
        // The previous launcher ended with its block. Had it kept the instance lock, this start
        // would fail.
        RecordingView seen;
        Launcher launcher(settings, seen);
        ASSERT_TRUE(launcher.start());
        launcher.open_logs();
        EXPECT_TRUE(poll_until([&] {
            launcher.tick(Clock::now());
            return !seen.errors.empty();
        }));
        EXPECT_EQ(seen.errors, std::vector<std::string>{"无法打开日志文件夹（" + (dir / "bin" / "opener-none").string() +
                                                        " 退出码 3，可能没有安装文件管理器）。日志文件夹：" +
                                                        log_folder().string()});
    }

    settings.folder_opener = {(dir / "bin" / "no-such-opener").string()};
    {
        RecordingView seen;
        Launcher launcher(settings, seen);
        ASSERT_TRUE(launcher.start());
        launcher.open_logs();
        // An opener that cannot be started is reported from within open_logs, so no tick is
        // needed, unlike the exit code 3 above.
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_TRUE(contains(seen.errors[0], "无法打开日志文件夹（No such file or directory")) << seen.errors[0];
        EXPECT_TRUE(contains(seen.errors[0], "）。日志文件夹：" + log_folder().string())) << seen.errors[0];
    }
}

TEST_F(LauncherRun, TheKillBoundIsLongerThanTheDriversOwnStop) {
    // The driver's bounds on its orderly stop, one after the other: the
    // background worker's job giving up, the touch-screen transfer's stop,
    // the browsers' closes and the service's wait for a moving machine's
    // stop (which covers the stop's own bounds). The transfer holds the port,
    // so a machine stop and a transfer's stop never both take their time.
    const auto with_transfer = kBackgroundStopBound + kScreenTransferStopBound + kServiceCloseGrace;
    // No driver runs in this test. It compares constants, so raising one of the driver's bounds
    // without raising kDriverOrderlyStop fails here and not in a stop cut short.
    const auto with_machine_stop = kBackgroundStopBound + kServiceCloseGrace + kShutdownStopWait;
    // This sum takes the transfer's stop and the machine's stop together but leaves out the
    // background worker; the two sums below include the worker.
    EXPECT_GE(kDriverOrderlyStop, kScreenTransferStopBound + kServiceCloseGrace + kShutdownStopWait);
    EXPECT_GE(kDriverOrderlyStop, with_transfer);
    EXPECT_GE(kDriverOrderlyStop, with_machine_stop);
    // The longest stop: a machine slowing down after its hold for up to the
    // cap, then the wait for the reset's banner.
    EXPECT_GT(kShutdownStopWait, CncController::kLongestStop);
    EXPECT_GE(CncController::kLongestStop, CncController::kStopHoldCap + CncController::kStopResetLimit);
    // Strictly greater, so a driver that uses its whole orderly stop still ends before the
    // launcher kills it.
    EXPECT_GT(kDriverStopBound, kDriverOrderlyStop);
}

TEST_F(LauncherRun, ADriverStoppingWithinItsOwnBoundIsNotKilled) {
    // The trap records SIGTERM without exiting, so the script goes on until the go file appears,
    // like a driver still busy with an orderly stop.
    write_driver("trap 'touch " + path("asked") + "' TERM\necho 'listening at ws://localhost:7500/ws'\n"
                 "while [ ! -e " + path("go") + " ]; do sleep 0.01; done\nexit 0");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(poll_until([&] {
        launcher.tick(Clock::now());
        return launcher.state() == LauncherState::Running;
    }));
    const Clock::time_point asked = Clock::now();
    launcher.quit(asked);
    // Waits for the trap to have run. If the go file came first, the script could exit without
    // having handled the signal.
    ASSERT_TRUE(poll_until([&] { return fs::exists(dir / "asked"); }));
    // Still stopping when the driver's longest orderly stop is over.
    launcher.tick(asked + kDriverOrderlyStop);
    EXPECT_TRUE(launcher.child_running());
    write_file(dir / "go", "");
    // Uses the same late time point as the tick, so the launcher's time does not go backwards
    // while the child ends.
    EXPECT_TRUE(ended(launcher, asked + kDriverOrderlyStop));
    EXPECT_EQ(launcher.exit_code(), 0);
    EXPECT_TRUE(view.errors.empty());
    const std::string log = read_file(launcher.session_log());
    // A killed child could still count as running for a moment, so the check above is not proof
    // enough; the log would name the signal.
    EXPECT_FALSE(contains(log, "SIGKILL")) << log;
    EXPECT_TRUE(contains(log, "brenvia-driver: palvorin-driver exited with code 0\n")) << log;
}

TEST_F(LauncherRun, ADriverIgnoringSigtermIsKilledAtTheBoundWithTheMessage) {
    write_driver("trap '' TERM\necho 'listening at ws://localhost:7500/ws'\ntouch " + path("ignoring") +
                 "\nexec sleep 120");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    // The file is touched after the trap is set, so the quit below cannot end the script. No tick
    // has run yet, so the launcher may not have read the listening line; quitting must work all
    // the same.
    ASSERT_TRUE(poll_until([&] { return fs::exists(dir / "ignoring"); }));
    const Clock::time_point asked = Clock::now();
    launcher.quit(asked);
    // One millisecond before the bound nothing may happen; at the bound itself, below, the kill is
    // due. The limit is inclusive, and the test reaches it without waiting.
    launcher.tick(asked + kDriverStopBound - 1ms);
    EXPECT_TRUE(launcher.child_running());
    EXPECT_TRUE(view.errors.empty());

    launcher.tick(asked + kDriverStopBound);
    EXPECT_TRUE(ended(launcher, asked + kDriverStopBound));
    EXPECT_EQ(view.errors, std::vector<std::string>{"驱动未能在 59 秒内停止，已强制结束。请检查机床状态。"});
    // The user asked to quit, yet a forced end counts as a failure, unlike the 0 after an orderly
    // stop.
    EXPECT_EQ(launcher.exit_code(), 1);
    // One string spans both lines, so the kill notice must be followed directly by the line on how
    // the driver ended.
    EXPECT_TRUE(contains(read_file(launcher.session_log()),
                         "palvorin-driver did not stop within 59 s after SIGTERM; sending SIGKILL\n"
                         "brenvia-driver: palvorin-driver was ended by signal 9 (SIGKILL)\n"));
}

}  // namespace
}  // namespace palvorin::driver

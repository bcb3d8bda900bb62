// The launcher's sequence run in this process against stub drivers, with a
// view that records what it would show and time handed in by the test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/instance_lock.hpp"
#include "launcher/launcher.hpp"
#include "launcher/launcher_texts.hpp"
#include "launcher_copy.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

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

class RecordingView : public LauncherView {
public:
    void show_error(const std::string& message) override { errors.push_back(message); }
    void present(const std::string& version_row) override { presented.push_back(version_row); }
    void show_state(LauncherState state, const std::string& row) override {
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
        settings.existing_service = [this] {
            ++probes;
            return service_found;
        };
        settings.report = [this](const std::string& line) { reports.push_back(line); };
    }

    void write_driver(const std::string& body, mode_t mode = 0755) {
        write_file(dir / "bin" / "palvorin-driver", "#!/bin/sh\n" + body + "\n");
        ::chmod((dir / "bin" / "palvorin-driver").c_str(), mode);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    fs::path data_folder() const { return dir / "data" / "Brenvia-Driver"; }
    fs::path log_folder() const { return dir / "state" / "Brenvia-Driver" / "logs"; }

    // Lets the launcher see the child's end; true once it has.
    static bool ended(Launcher& launcher, Clock::time_point now) {
        return poll_until([&] {
            launcher.child_ended(now);
            return !launcher.child_running();
        }, 20s);
    }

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
    InstanceLock first(data_folder() / "app.lock");

    Launcher launcher(settings, view);
    EXPECT_FALSE(launcher.start());
    EXPECT_EQ(launcher.exit_code(), 1);
    EXPECT_EQ(view.errors, std::vector<std::string>{text::kAlreadyRunning});
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(view.presented.empty());
    EXPECT_TRUE(palvorin::test::LauncherCopy::session_logs(log_folder()).empty());
    EXPECT_FALSE(fs::exists(dir / "driver-ran"));
}

TEST_F(LauncherRun, AnExistingServiceStopsNormalRunsButIsNotProbedInSmokeRuns) {
    write_driver("echo started > " + path("driver-ran"));
    service_found = true;
    {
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
    const std::vector<Case> cases = {
        {"missing driver", "", 0755, false, {"No such file or directory", (dir / "bin" / "palvorin-driver").string()}},
        {"driver not executable", "exit 0", 0644, false, {"Permission denied"}},
        {"data folder not creatable", "exit 0", 0755, true, {text::kCannotCreateFolders, "Not a directory"}},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "bin" / "palvorin-driver");
        if (!c.driver.empty()) write_driver(c.driver, c.mode);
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
    write_driver("pwd > " + path("cwd") + "\necho \"$@\" > " + path("args") + "\nenv > " + path("env") +
                 "\ntrap 'echo stopping; exit 0' TERM\n"
                 "while [ ! -e " + path("go") + " ]; do sleep 0.01; done\n"
                 "echo 'Palvorin WebSocket driver 1.18.22 listening at ws://localhost:7503/ws'\n"
                 "while :; do sleep 0.01; done");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    EXPECT_EQ(view.presented, std::vector<std::string>{"Brenvia Driver 9.8.7"});
    EXPECT_EQ(probes, 1);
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
    EXPECT_EQ(view.rows, (std::vector<std::string>{"正在启动…", "驱动运行中 · 端口 7503", "正在退出…", "驱动已停止"}));
    EXPECT_EQ(view.states.back(), LauncherState::Stopped);
    EXPECT_TRUE(reports.empty());

    EXPECT_EQ(read_file(dir / "cwd"), data_folder().string() + "\n");
    EXPECT_EQ(read_file(dir / "args"), "--serve\n");
    const std::string env = read_file(dir / "env");
    EXPECT_TRUE(contains(env, "DRIVER_LOG_DIR=" + log_folder().string() + "\n")) << env;
    EXPECT_TRUE(contains(env, "DRIVER_MQTT_ENABLED=false\n"));
    EXPECT_FALSE(contains(env, "DRIVER_WS_PORT="));
    EXPECT_TRUE(contains(env, "XDG_DATA_HOME=" + path("data") + "\n"));  // the launcher's own environment
    EXPECT_TRUE(contains(read_file(launcher.session_log()), "stopping\n"));
}

TEST_F(LauncherRun, ADriverThatStopsOnItsOwnIsReportedAndTheLauncherStays) {
    write_driver("echo 'listening at ws://localhost:7500/ws'; exit 3");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    EXPECT_TRUE(ended(launcher, Clock::now()));
    EXPECT_EQ(launcher.state(), LauncherState::Stopped);
    EXPECT_EQ(view.errors, std::vector<std::string>{text::kServiceStopped});
    EXPECT_EQ(launcher.exit_code(), std::nullopt);
    // Quitting now needs no confirmation and ends at once.
    launcher.quit(Clock::now());
    EXPECT_EQ(launcher.exit_code(), 0);
}

TEST_F(LauncherRun, ADriverIgnoringSigtermIsKilledAtTheBoundWithTheMessage) {
    write_driver("trap '' TERM\necho 'listening at ws://localhost:7500/ws'\ntouch " + path("ignoring") +
                 "\nexec sleep 120");
    Launcher launcher(settings, view);
    ASSERT_TRUE(launcher.start());
    ASSERT_TRUE(poll_until([&] { return fs::exists(dir / "ignoring"); }));
    const Clock::time_point asked = Clock::now();
    launcher.quit(asked);
    launcher.tick(asked + kDriverStopBound - 1ms);
    EXPECT_TRUE(launcher.child_running());
    EXPECT_TRUE(view.errors.empty());

    launcher.tick(asked + kDriverStopBound);
    EXPECT_TRUE(ended(launcher, asked + kDriverStopBound));
    EXPECT_EQ(view.errors, std::vector<std::string>{"驱动未能在 10 秒内停止，已强制结束。请检查机床状态。"});
    EXPECT_EQ(launcher.exit_code(), 1);
    EXPECT_TRUE(contains(read_file(launcher.session_log()),
                         "palvorin-driver did not stop within 10 s after SIGTERM; sending SIGKILL\n"));
}

}  // namespace
}  // namespace palvorin::driver

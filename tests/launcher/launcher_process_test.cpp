// brenvia-driver run as a program: a copy of the built launcher beside a
// stub palvorin-driver, mostly in smoke mode (no display needed).

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "launcher/launcher.hpp"
#include "launcher_copy.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the launcher as a separate process and judges it from outside, by its output, exit code,
// session logs and files left behind. A test makes a LauncherCopy, writes a shell script as the
// driver beside it, then either runs the launcher to its end or starts it and sends signals. The
// scripts report back through files in the copy's folder, which the tests read or wait for. Where
// a script echoes kBanner, its own shell fills in DRIVER_WS_PORT, so the printed port is the one
// the launcher handed down.
const std::string kBanner = "echo \"Palvorin WebSocket driver 1.18.22 listening at ws://localhost:$DRIVER_WS_PORT/ws\"";

// Gone, or a zombie its adopter has not reaped yet.
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the pid exists. Other errors, such as EPERM,
    // still mean a process is there, so ESRCH alone counts as gone. A zombie also answers, hence
    // the look at its state below.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    try {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // search runs from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the state
        // letter at 12.
        const std::size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
    } catch (const std::exception&) {
        // The process can vanish between the kill and the read; a stat file that cannot be read
        // therefore counts as gone.
        return true;
    }
}

// stol stops at the newline echo adds, but throws on an empty file. The scripts therefore write
// the pid to a .tmp file and rename it, so the file holds the whole pid as soon as it exists.
pid_t read_pid(const fs::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

struct SmokeCase {
    const char* name;
    std::string driver;
    std::string line_start;  // the smoke line up to " logs="
    // The launcher's own exit code, not the driver's: a driver ending with 3 shows exit=3 in the
    // line while the launcher ends with 1.
    int code;
};

TEST(LauncherProgram, SmokeRunsReportTheDriverOutcome) {
    // Counted in UTF-8 bytes: whole sentences are added until the text reaches 71680 bytes, so no
    // character is cut and the line before the banner is longer than 64 KiB.
    std::string chinese;
    while (chinese.size() < 70 * 1024) chinese += "加工文件 /用户/张三/作业.nc 已载入，主轴转速正常";
    // Success needs both a listening line with a valid port and driver exit 0. The six digits
    // 175190 begin with the valid port 17519, so a reader stopping after five digits would wrongly
    // report ready. A driver killed by signal 9 is reported as 128 + 9 = 137.
    const std::vector<SmokeCase> cases = {
        {"banner then exit 0", kBanner + "\nexit 0", "APP_SMOKE ready=yes exit=0", 0},
        {"no banner", "echo starting\nexit 0", "APP_SMOKE ready=no exit=0", 1},
        {"banner then exit 3", kBanner + "\nexit 3", "APP_SMOKE ready=yes exit=3", 1},
        {"junk port", "echo 'listening at ws://localhost:75o1/ws'\nexit 0", "APP_SMOKE ready=no exit=0", 1},
        {"too long a port", "echo 'listening at ws://localhost:175190/ws'\nexit 0", "APP_SMOKE ready=no exit=0", 1},
        {"banner after 64 KiB of Chinese text without line breaks",
         "printf '%s\\n' '" + chinese + "'\n" + kBanner + "\nexit 0", "APP_SMOKE ready=yes exit=0", 0},
        {"killed by a signal", kBanner + "\nkill -KILL $$", "APP_SMOKE ready=yes exit=137", 1},
    };
    for (const SmokeCase& c : cases) {
        LauncherCopy copy;
        copy.write_driver(c.driver);
        const LauncherCopy::Finished finished = copy.run({"--smoke-test"});
        // A fresh copy per case keeps earlier runs' folders out of this count. It is an ASSERT
        // because the next line indexes the first folder.
        ASSERT_EQ(copy.smoke_folders().size(), 1u) << c.name;
        const fs::path logs = copy.smoke_folders()[0] / "logs";
        // Compared whole, so one extra line of output fails the case.
        EXPECT_EQ(finished.output, c.line_start + " logs=" + logs.string() + "\n") << c.name;
        EXPECT_EQ(finished.code, c.code) << c.name;
        EXPECT_EQ(LauncherCopy::session_logs(logs).size(), 1u) << c.name;
    }
}

TEST(LauncherProgram, TheDriverGetsItsArgumentsEnvironmentAndFolderInSmokeRuns) {
    LauncherCopy copy;
    const fs::path record = copy.folder() / "record";
    // The banner comes last, so the three record files are already written when the launcher sees
    // the driver as ready.
    copy.write_driver("pwd > " + record.string() + ".cwd\necho \"$@\" > " + record.string() + ".args\nenv > " +
                      record.string() + ".env\n" + kBanner);
    const LauncherCopy::Finished finished = copy.run({"--smoke-test"}, {"BRENVIA_TEST_MARK=kept"});
    EXPECT_EQ(finished.code, 0) << finished.output;
    ASSERT_EQ(copy.smoke_folders().size(), 1u);
    const fs::path data = copy.smoke_folders()[0];
    EXPECT_EQ(read_file(record.string() + ".cwd"), data.string() + "\n");
    EXPECT_EQ(read_file(record.string() + ".args"), "--serve --timeout 2\n");
    const std::string env = read_file(record.string() + ".env");
    // The newline added to each setting pins the end of its value: DRIVER_WS_PORT=175190 would not
    // pass for 17519. The mark shows that the launcher's own environment reaches the driver too.
    for (const std::string& setting : {"DRIVER_LOG_DIR=" + (data / "logs").string(), std::string("DRIVER_MQTT_ENABLED=false"),
                                       std::string("DRIVER_WS_PORT=17519"), std::string("BRENVIA_TEST_MARK=kept")})
        EXPECT_TRUE(contains(env, setting + "\n")) << setting;
    const std::vector<fs::path> logs = LauncherCopy::session_logs(data / "logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(contains(read_file(logs[0]), "listening at ws://localhost:17519/ws\n"));
    // Masked to the nine rwx bits, the mode must be exactly 0600: no access for group or others.
    EXPECT_EQ(fs::status(logs[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data / "app.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LauncherProgram, StartFailuresInSmokeRunsGoToStandardErrorWithExitOne) {
    {
        LauncherCopy copy;  // no driver beside the launcher
        const LauncherCopy::Finished finished = copy.run({"--smoke-test"});
        EXPECT_EQ(finished.code, 1);
        EXPECT_EQ(finished.output,
                  "No such file or directory (" + (copy.program_folder() / "palvorin-driver").string() + ")\n");
    }
    LauncherCopy copy;
    copy.write_driver("exit 0");
    // /dev/null is not a directory, so creating a folder below it fails for root as well. The
    // driver written above keeps this from being the failure of the first block.
    const LauncherCopy::Finished finished = copy.run({"--smoke-test"}, {"TMPDIR=/dev/null/tmp"});
    EXPECT_EQ(finished.code, 1);
    EXPECT_TRUE(contains(finished.output, "无法创建驱动数据目录：Not a directory")) << finished.output;
}

TEST(LauncherProgram, WithoutADisplayANormalRunSaysSoAndStartsNothing) {
    LauncherCopy copy;
    const fs::path data_home = copy.folder() / "data";
    copy.write_driver("touch " + (copy.folder() / "driver-ran").string());
    // XDG_DATA_HOME points into the copy, so the check below that no data folder appeared looks at
    // this run and not at the user's real folder.
    const LauncherCopy::Finished finished =
        copy.run({}, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME=" + data_home.string()});
    EXPECT_EQ(finished.code, 1);
    EXPECT_TRUE(contains(finished.output, "no display is available")) << finished.output;
    EXPECT_FALSE(fs::exists(data_home));
    EXPECT_FALSE(fs::exists(copy.folder() / "driver-ran"));
}

// A stop signal to the launcher stops the driver as a confirmed quit does.
TEST(LauncherProgram, StopSignalsEndTheDriverFirst) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        LauncherCopy copy;
        const fs::path pid_file = copy.folder() / "driver.pid";
        // exec keeps the shell's pid for sleep, so the recorded pid is the process that gets
        // SIGTERM and no child outlives it. The banner is printed before the pid file appears, so
        // ready=yes is due by the time the signal is sent.
        copy.write_driver(kBanner + "\necho $$ > " + pid_file.string() + ".tmp\nmv " + pid_file.string() + ".tmp " +
                          pid_file.string() + "\nexec sleep 120");
        const auto launcher = copy.start({"--smoke-test"});
        ASSERT_TRUE(poll_until([&] { return fs::exists(pid_file); }, 20s));
        ASSERT_TRUE(launcher->send_signal(signal_number));
        const std::optional<int> code = launcher->wait_for(20s);
        EXPECT_EQ(code, 1) << signal_number;  // the driver ended by SIGTERM: exit=143
        EXPECT_TRUE(contains(launcher->output(), "APP_SMOKE ready=yes exit=143 logs=")) << launcher->output();
        // Checked without polling: the driver must already be gone when the launcher has exited.
        EXPECT_TRUE(process_gone(read_pid(pid_file)));
    }
}

TEST(LauncherProgram, AKilledLauncherTakesItsDriverWithIt) {
    LauncherCopy copy;
    const fs::path pid_file = copy.folder() / "driver.pid";
    copy.write_driver("echo $$ > " + pid_file.string() + ".tmp\nmv " + pid_file.string() + ".tmp " +
                      pid_file.string() + "\nexec sleep 120");
    const auto launcher = copy.start({"--smoke-test"});
    ASSERT_TRUE(poll_until([&] { return fs::exists(pid_file); }, 20s));
    const pid_t driver = read_pid(pid_file);
    // Without this, a driver that had ended by itself would let the last check pass.
    ASSERT_FALSE(process_gone(driver));
    // SIGKILL cannot be caught, so the launcher gets no chance to stop the driver itself; the
    // driver's end must not depend on launcher code still running.
    ASSERT_TRUE(launcher->send_signal(SIGKILL));
    EXPECT_EQ(launcher->wait_for(20s), 128 + SIGKILL);
    // The driver, now an orphan, is reaped by whoever adopted it.
    EXPECT_TRUE(poll_until([&] { return process_gone(driver); }, 20s));
}

TEST(LauncherProgram, ADriverIgnoringSigtermIsKilledAtTheStopBound) {
    LauncherCopy copy;
    const fs::path ready = copy.folder() / "ignoring";
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as the shell did. The
    // ready file is touched after the trap is set, so the signal cannot arrive too early.
    copy.write_driver("trap '' TERM\n" + kBanner + "\ntouch " + ready.string() + "\nexec sleep 120");
    const auto launcher = copy.start({"--smoke-test"});
    ASSERT_TRUE(poll_until([&] { return fs::exists(ready); }, 20s));
    // Taken before the signal is sent, so the measured wait cannot come out shorter than the
    // launcher's own. The bound passes in real time here.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(launcher->send_signal(SIGTERM));
    const std::optional<int> code = launcher->wait_for(driver::kDriverStopBound + 60s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(code, 1);
    EXPECT_GE(waited, driver::kDriverStopBound);
    const std::string output = launcher->output();
    // The 59 is spelled out here and in the log check below; a change to kDriverStopBound must be
    // carried into both.
    EXPECT_TRUE(contains(output, "驱动未能在 59 秒内停止，已强制结束。请检查机床状态。\n")) << output;
    EXPECT_TRUE(contains(output, "APP_SMOKE ready=yes exit=137 logs=")) << output;
    const std::vector<fs::path> logs = LauncherCopy::session_logs(copy.smoke_folders().at(0) / "logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(contains(read_file(logs[0]), "did not stop within 59 s after SIGTERM; sending SIGKILL"));
}

}  // namespace
}  // namespace palvorin::test

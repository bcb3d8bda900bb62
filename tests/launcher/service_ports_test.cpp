// Launcher runs that probe or use the shared service ports 7500..7504 and
// the smoke port 17519; CTest runs them one at a time (see tests/CMakeLists).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "launcher/launcher.hpp"
#include "launcher/launcher_texts.hpp"
#include "launcher/service_probe.hpp"
#include "launcher_copy.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using driver::Launcher;
using driver::LauncherSettings;
using driver::LauncherState;

// Something listening on 127.0.0.1:port for the object's life: our own
// listener, or, when the port is taken, whatever already listens there.
class Listener {
public:
    explicit Listener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        void* raw = &address;
        if (::bind(fd_, static_cast<sockaddr*>(raw), sizeof(address)) == 0) {
            EXPECT_EQ(::listen(fd_, 4), 0);
        } else {
            EXPECT_EQ(errno, EADDRINUSE);
            EXPECT_TRUE(driver::service_listening(port, port)) << "port " << port << " taken but not listening";
        }
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    int fd_ = -1;
};

class RecordingView : public driver::LauncherView {
public:
    void show_error(const std::string& message) override { errors.push_back(message); }
    void present(const std::string&) override {}
    void show_state(LauncherState, const std::string&) override {}
    std::vector<std::string> errors;
};

TEST(ServicePortsProbe, AListenerOnPort7502StopsANormalRunButNotASmokeRun) {
    const Listener listener(7502);
    EXPECT_TRUE(driver::service_listening());

    LauncherCopy copy;
    copy.write_driver("echo \"listening at ws://localhost:$DRIVER_WS_PORT/ws\"");
    ScopedEnv data_home("XDG_DATA_HOME", (copy.folder() / "data").string());
    ScopedEnv state_home("XDG_STATE_HOME", (copy.folder() / "state").string());
    LauncherSettings settings;
    settings.program_directory = copy.program_folder();
    settings.existing_service = [] { return driver::service_listening(); };
    RecordingView view;
    Launcher launcher(settings, view);
    EXPECT_FALSE(launcher.start());
    EXPECT_EQ(launcher.exit_code(), 1);
    EXPECT_EQ(view.errors, std::vector<std::string>{driver::launcher_text::kExistingService});
    EXPECT_FALSE(launcher.child_running());

    const LauncherCopy::Finished smoke = copy.run({"--smoke-test"});
    EXPECT_EQ(smoke.code, 0);
    EXPECT_TRUE(contains(smoke.output, "APP_SMOKE ready=yes exit=0 logs=")) << smoke.output;
}

// The launcher beside the real palvorin-driver: the smoke run sees the
// service's listening line and its clean exit.
TEST(ServicePortsRealDriver, ASmokeRunBesideTheBuiltDriverReportsItsOutcome) {
    LauncherCopy copy;
    fs::create_symlink(PALVORIN_DRIVER_EXE, copy.program_folder() / "palvorin-driver");
    const LauncherCopy::Finished finished = copy.run({"--smoke-test"}, {"DRIVER_SERIAL_DIAGNOSTICS=false"});
    ASSERT_EQ(copy.smoke_folders().size(), 1u);
    const fs::path logs = copy.smoke_folders()[0] / "logs";
    const std::vector<fs::path> session = LauncherCopy::session_logs(logs);
    ASSERT_EQ(session.size(), 1u);
    const std::string log = read_file(session[0]);
    EXPECT_TRUE(contains(log, "listening at ws://localhost:17519/ws")) << log;
    EXPECT_EQ(finished.output, "APP_SMOKE ready=yes exit=0 logs=" + logs.string() + "\n");
    EXPECT_EQ(finished.code, 0);
}

// The tray item as a desktop panel sees it, on an X server and a session
// bus of the test's own (tray_check.py does the driving and the checks).
class ServicePortsTray : public ::testing::Test {
protected:
    // Runs tray_check.py in `mode` with a stub driver that records its pid,
    // waits for the go file, prints its listening line, then runs `ending`.
    std::string run_check(const std::string& mode, const std::string& ending) {
        EXPECT_TRUE(poll_until([] { return !driver::service_listening(); }, 60s)) << "7500..7504 stay busy";
        copy.write_driver("echo $$ > " + pid.string() + ".tmp\nmv " + pid.string() + ".tmp " + pid.string() +
                          "\nwhile [ ! -e " + go.string() + " ]; do sleep 0.01; done\n"
                          "echo 'Palvorin WebSocket driver 1.18.22 listening at ws://localhost:7123/ws'\n" + ending);
        fs::create_directories(stubs);
        write_file(stubs / "xdg-open", "#!/bin/sh\necho \"$@\" > " + opened.string() + ".tmp\nmv " +
                                           opened.string() + ".tmp " + opened.string() + "\n");
        fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        ChildProcess check({"/usr/bin/env", "PATH=" + stubs.string() + ":" + (path ? path : "/usr/bin:/bin"),
                            "XDG_DATA_HOME=" + (copy.folder() / "data").string(),
                            "XDG_STATE_HOME=" + (copy.folder() / "state").string(), "NO_AT_BRIDGE=1",
                            "/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
                            std::string(PALVORIN_SOURCE_DIR) + "/tests/launcher/tray_check.py", mode,
                            (copy.program_folder() / "brenvia-driver").string(), go.string(), pid.string(),
                            opened.string(), picture.string()},
                           copy.folder() / "tray-check-output");
        const std::optional<int> code = check.wait_for(180s);
        const std::string output = check.output();
        EXPECT_EQ(code, 0) << output;
        EXPECT_TRUE(contains(output, "TRAY_OK")) << output;
        EXPECT_GT(fs::exists(picture) ? fs::file_size(picture) : 0u, 1000u);
        // Keep the picture for a person to look at.
        const char* keep = std::getenv("BRENVIA_TRAY_PICTURE");
        if (keep != nullptr && fs::exists(picture))
            fs::copy_file(picture, std::string(keep) + "-" + mode + ".png", fs::copy_options::overwrite_existing);
        return output;
    }

    LauncherCopy copy;
    const fs::path go = copy.folder() / "go";
    const fs::path pid = copy.folder() / "driver.pid";
    const fs::path stubs = copy.folder() / "stubs";
    const fs::path opened = copy.folder() / "opened";
    const fs::path picture = copy.folder() / "dialog.png";
    const fs::path logs = copy.folder() / "state" / "Brenvia-Driver" / "logs";
};

TEST_F(ServicePortsTray, TheMenuFollowsTheDriverOpensTheLogsAndSigtermQuits) {
    // 25 session logs from earlier runs: the start keeps the newest 20.
    fs::create_directories(logs);
    for (int i = 0; i < 25; ++i) {
        write_file(logs / ("launcher-old-" + std::to_string(i) + ".log"), "old run");
        fs::last_write_time(logs / ("launcher-old-" + std::to_string(i) + ".log"),
                            fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    run_check("quit", "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done");
    EXPECT_EQ(read_file(opened), logs.string() + "\n");
    // The 6 oldest went; this run's own log is among the 20 kept.
    EXPECT_EQ(LauncherCopy::session_logs(logs).size(), 20u);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(fs::exists(logs / ("launcher-old-" + std::to_string(i) + ".log"))) << i;
    for (int i = 6; i < 25; ++i) EXPECT_TRUE(fs::exists(logs / ("launcher-old-" + std::to_string(i) + ".log"))) << i;
}

TEST_F(ServicePortsTray, ADriverEndingOnItsOwnShowsStoppedAndQuitNeedsNoConfirmation) {
    run_check("stopped", "exit 3");
    EXPECT_FALSE(fs::exists(opened));
}

}  // namespace
}  // namespace palvorin::test

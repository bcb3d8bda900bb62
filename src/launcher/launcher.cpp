#include "launcher/launcher.hpp"

#include "launcher/banner_scanner.hpp"
#include "launcher/driver_child.hpp"
#include "launcher/instance_lock.hpp"
#include "launcher/launcher_texts.hpp"
#include "launcher/session_logs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::driver {

namespace fs = std::filesystem;
namespace text = launcher_text;

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // a full disk must not stop the quit
        done += static_cast<std::size_t>(wrote);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct Launcher::Impl {
    Impl(LauncherSettings given, LauncherView& shown) : settings(std::move(given)), view(shown) {}
    ~Impl() {
        close_fd(log.fd);
        close_fd(read_fd);
    }

    bool fail(const std::string& message) {
        view.show_error(message);
        exit = 1;
        return false;
    }

    void enter(LauncherState next, const std::string& row) {
        state = next;
        view.show_state(next, row);
    }

    void refresh() {
        if (scanner.port() || read_fd < 0) return;
        std::vector<char> buffer(kReadChunkBytes);
        std::size_t budget = kMaxLogBytesPerRefresh;
        while (budget > 0) {
            const ssize_t got = ::pread(read_fd, buffer.data(), std::min(buffer.size(), budget),
                                        static_cast<off_t>(read_offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            const auto count = static_cast<std::size_t>(got);
            read_offset += count;
            budget -= count;
            if (const auto port = scanner.feed(std::string_view(buffer.data(), count))) {
                if (state == LauncherState::Starting) enter(LauncherState::Running, text::kRunningPrefix + *port);
                close_fd(read_fd);
                return;
            }
        }
    }

    LauncherSettings settings;
    LauncherView& view;
    LauncherFolders folders;
    std::unique_ptr<InstanceLock> lock;
    SessionLog log;
    int read_fd = -1;
    std::uint64_t read_offset = 0;
    BannerScanner scanner;
    std::unique_ptr<DriverChild> child;
    LauncherState state = LauncherState::Starting;
    bool quitting = false;
    bool killed = false;
    std::optional<Clock::time_point> kill_at;
    std::optional<int> exit;
};

Launcher::Launcher(LauncherSettings settings, LauncherView& view)
    : impl_(std::make_unique<Impl>(std::move(settings), view)) {}

Launcher::~Launcher() = default;

bool Launcher::start() {
    Impl& s = *impl_;
    try {
        s.folders = choose_launcher_folders(s.settings.smoke);
        create_launcher_folders(s.folders);
    } catch (const std::exception& error) {
        return s.fail(text::kCannotCreateFolders + std::string(error.what()));
    }
    try {
        s.lock = std::make_unique<InstanceLock>(s.folders.lock_file());
    } catch (const std::exception&) {
        return s.fail(text::kAlreadyRunning);
    }
    if (!s.settings.smoke && s.settings.existing_service && s.settings.existing_service())
        return s.fail(text::kExistingService);

    s.view.present(std::string(text::kAppName) + " " + s.settings.version);
    s.enter(LauncherState::Starting, text::kStarting);

    try {
        s.log = create_session_log(s.folders.logs);
    } catch (const std::exception& error) {
        return s.fail(error.what());
    }
    prune_session_logs(s.folders.logs, s.log.path);
    s.read_fd = ::open(s.log.path.c_str(), O_RDONLY | O_CLOEXEC);

    DriverCommand command;
    command.executable = s.settings.program_directory / kDriverProgramName;
    command.arguments = {"--serve"};
    command.working_directory = s.folders.data;
    command.environment = {{"DRIVER_LOG_DIR", s.folders.logs.string()}, {"DRIVER_MQTT_ENABLED", "false"}};
    if (s.settings.smoke) {
        command.arguments.insert(command.arguments.end(), {"--timeout", "2"});
        command.environment.emplace_back("DRIVER_WS_PORT", kSmokeDriverPort);
    }
    command.output_fd = s.log.fd;
    try {
        s.child = std::make_unique<DriverChild>(command);
    } catch (const std::exception& error) {
        return s.fail(error.what());
    }
    return true;
}

void Launcher::tick(Clock::time_point now) {
    Impl& s = *impl_;
    if (!s.child || !s.child->running()) return;
    if (s.child->pidfd() < 0 && s.child->reap()) {
        child_ended(now);
        return;
    }
    s.refresh();
    if (s.kill_at && !s.killed && now >= *s.kill_at) {
        write_all(s.log.fd, "brenvia-driver: palvorin-driver did not stop within " +
                                std::to_string(kDriverStopBound.count()) + " s after SIGTERM; sending SIGKILL\n");
        s.child->send(SIGKILL);
        s.killed = true;
    }
}

void Launcher::child_ended(Clock::time_point) {
    Impl& s = *impl_;
    if (!s.child || !s.child->running()) return;
    const std::optional<int> status = s.child->reap();
    if (!status) return;
    s.refresh();
    close_fd(s.read_fd);
    close_fd(s.log.fd);
    s.enter(LauncherState::Stopped, text::kStopped);
    const bool ready = s.scanner.port().has_value();
    if (s.killed) s.view.show_error(text::kDriverKilled);
    if (s.settings.smoke) {
        if (s.settings.report)
            s.settings.report("APP_SMOKE ready=" + std::string(ready ? "yes" : "no") +
                              " exit=" + std::to_string(*status) + " logs=" + s.folders.logs.string() + "\n");
        s.exit = ready && *status == 0 ? 0 : 1;
    } else if (s.quitting) {
        s.exit = s.killed ? 1 : 0;
    } else {
        s.view.show_error(text::kServiceStopped);
    }
}

void Launcher::quit(Clock::time_point now) {
    Impl& s = *impl_;
    if (s.exit) return;
    if (!child_running()) {
        s.exit = 0;
        return;
    }
    if (s.quitting) return;
    s.quitting = true;
    s.enter(LauncherState::Quitting, text::kQuitting);
    s.child->send(SIGTERM);
    s.kill_at = now + kDriverStopBound;
}

bool Launcher::child_running() const { return impl_->child && impl_->child->running(); }

int Launcher::child_pidfd() const { return child_running() ? impl_->child->pidfd() : -1; }

LauncherState Launcher::state() const { return impl_->state; }

std::optional<int> Launcher::exit_code() const { return impl_->exit; }

const LauncherFolders& Launcher::folders() const { return impl_->folders; }

const fs::path& Launcher::session_log() const { return impl_->log.path; }

fs::path own_program_directory() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return fs::current_path();
    return self.parent_path();
}

}  // namespace palvorin::driver

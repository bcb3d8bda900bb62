/*
 * Runs the driver as a child process from start to exit code, paced by the caller's event loop.
 * start prepares folders, lock, session log and child; tick follows the log and enforces the stop
 * deadline; child_ended records how the child ended. The driver writes straight into the session
 * log, and the launcher finds the port by reading that same file through a second descriptor. The
 * state lives in Impl without any locking, so calls must not overlap.
 */
#include "launcher/launcher.hpp"

#include "launcher/banner_scanner.hpp"
#include "launcher/driver_child.hpp"
#include "launcher/instance_lock.hpp"
#include "launcher/launcher_texts.hpp"
#include "launcher/session_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

namespace fs = std::filesystem;
namespace text = launcher_text;

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// A write may take only part of the bytes, so the loop goes on from `done`. Other errors than
// EINTR end it silently and the rest is lost.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // a full disk must not stop the quit
        done += static_cast<std::size_t>(wrote);
    }
}

// Resetting to -1 makes a repeated close harmless: child_ended closes both descriptors and ~Impl
// closes them again.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The line of usage help the driver prints after a refusal of its options;
// the line before it says what was refused.
constexpr std::string_view kUsageHint = "Run --help for usage.";
// Lines the launcher itself writes into the session log.
constexpr std::string_view kOwnLinePrefix = "brenvia-driver: ";

// The last line the driver wrote into the session log that says something:
// not empty, not the usage hint, not one of the launcher's own lines. Cut
// to `kLastLineShownBytes` (at a character boundary). Empty when there is none.
std::string last_driver_line(const fs::path& log) {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    std::string tail;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // Only the file's tail is read. In a larger log the read may begin in the middle of a
        // line, so the earliest line seen can lack its start.
        const std::uint64_t from = size > kLastLineSearchBytes ? size - kLastLineSearchBytes : 0;
        tail.resize(static_cast<std::size_t>(size - from));
        const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(from));
        tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::close(fd);
    std::string_view rest = tail;
    while (!rest.empty()) {
        // Walks the lines from the end. For "a\nb\n" the first round finds an empty line after the
        // last newline and skips it, the second finds "b" and returns it.
        const std::size_t start = rest.find_last_of('\n', rest.size() - 1);
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        rest = start == std::string_view::npos ? std::string_view{} : rest.substr(0, start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty() || line == kUsageHint || line.substr(0, kOwnLinePrefix.size()) == kOwnLinePrefix) continue;
        std::string shown(line.substr(0, kLastLineShownBytes));
        // A cut inside a UTF-8 sequence drops the sequence's start.
        if (line.size() > kLastLineShownBytes) {
            // Continuation bytes (10xxxxxx) go first, then the lead byte before them. A multi-byte
            // character that just fits is dropped too, while a cut after ASCII removes nothing.
            // The ellipsis comes on top of kLastLineShownBytes.
            std::size_t end = shown.size();
            while (end > 0 && (static_cast<unsigned char>(shown[end - 1]) & 0xC0) == 0x80) --end;
            if (end > 0 && (static_cast<unsigned char>(shown[end - 1]) & 0x80) != 0) --end;
            shown.resize(end);
            shown += "…";
        }
        return shown;
    }
    return {};
}

// The stopped alert's lines on how the driver ended.
std::string ending_lines(const ChildEnd& end, const std::string& last_line) {
    // The local `text` does not hide the namespace alias, because a name before :: is looked up
    // only among namespaces and types.
    std::string text = end.signaled ? text::kDriverSignal + signal_name(end.number)
                                    : text::kDriverExitCode + std::to_string(end.number);
    if (!last_line.empty()) {
        text += '\n';
        text += text::kDriverLastLine;
        text += last_line;
    }
    return text;
}

std::string opener_failure(const std::string& reason, const fs::path& folder) {
    return text::kOpenLogsFailed + reason + text::kOpenLogsFolder + folder.string();
}

}  // namespace

struct Launcher::Impl {
    Impl(LauncherSettings given, LauncherView& shown) : settings(std::move(given)), view(shown) {}
    ~Impl() {
        close_fd(log.fd);
        close_fd(read_fd);
    }

    // Returns false so that start can pass the result straight on. The exit code 1 tells the
    // caller that there is nothing left to run.
    bool fail(const std::string& message) {
        view.show_error(message);
        exit = 1;
        return false;
    }

    void enter(LauncherState next, const std::string& row) {
        state = next;
        view.show_state(next, row);
    }

    // Reads what the log has gained since the last call and feeds it to the scanner. Once the port
    // is known the descriptor is closed and further calls do nothing.
    void refresh() {
        if (scanner.port() || read_fd < 0) return;
        std::vector<char> buffer(kReadChunkBytes);
        // Limits the work of one call, so a driver that writes a lot cannot hold up the event
        // loop. read_offset keeps the place for the next call.
        std::size_t budget = kMaxLogBytesPerRefresh;
        while (budget > 0) {
            const ssize_t got = ::pread(read_fd, buffer.data(), std::min(buffer.size(), budget),
                                        static_cast<off_t>(read_offset));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the end of the file as it is now, not the end of the output; a later call
            // reads on from the same offset.
            if (got <= 0) break;
            const auto count = static_cast<std::size_t>(got);
            read_offset += count;
            budget -= count;
            if (const auto port = scanner.feed(std::string_view(buffer.data(), count))) {
                // A banner that turns up after quit must not turn Quitting back into Running. The
                // scanner keeps the port all the same, and child_ended uses it for the smoke
                // result.
                if (state == LauncherState::Starting) enter(LauncherState::Running, text::kRunningPrefix + *port);
                close_fd(read_fd);
                return;
            }
        }
    }

    LauncherSettings settings;
    LauncherView& view;
    LauncherFolders folders;
    // Declared before child and so destroyed after it: a driver still running is killed and reaped
    // before the lock is released to another launcher.
    std::unique_ptr<InstanceLock> lock;
    SessionLog log;
    int read_fd = -1;
    std::uint64_t read_offset = 0;
    BannerScanner scanner;
    std::unique_ptr<DriverChild> child;
    FolderOpener opener;
    LauncherState state = LauncherState::Starting;
    bool quitting = false;
    bool killed = false;
    // Set by quit and checked by tick; empty while no stop has been requested.
    std::optional<Clock::time_point> kill_at;
    // Empty while the launcher should stay up. Once it is set, quit leaves it unchanged.
    std::optional<int> exit;
};

Launcher::Launcher(LauncherSettings settings, LauncherView& view)
    : impl_(std::make_unique<Impl>(std::move(settings), view)) {}

Launcher::~Launcher() = default;

// The order matters: the lock file lies in the chosen folders, and the lock must be held before a
// log is created or a driver started, so that a second launcher stops early. Each failure goes
// through fail, which shows the reason and sets the exit code.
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
    // The child's copies of this descriptor share one file offset with the launcher's, so lines
    // from write_all land after the driver's output instead of over it.
    command.output_fd = s.log.fd;
    try {
        s.child = std::make_unique<DriverChild>(command);
    } catch (const std::exception& error) {
        return s.fail(error.what());
    }
    return true;
}

// Has to be called regularly, as the stop deadline is checked only here. The opener comes first
// because it may still be running after the driver has ended.
void Launcher::tick(Clock::time_point now) {
    Impl& s = *impl_;
    if (const std::optional<ChildEnd> opened = s.opener.reap(); opened && opened->status() != 0) {
        const std::string program = s.settings.folder_opener.empty() ? "" : s.settings.folder_opener.front();
        s.view.show_error(opener_failure(program + text::kOpenLogsExitCode + std::to_string(opened->status()) +
                                             text::kOpenLogsNoFileManager,
                                         s.folders.logs));
    }
    if (!s.child || !s.child->running()) return;
    if (s.child->pidfd() < 0 && s.child->reap()) {
        child_ended(now);
        return;
    }
    s.refresh();
    // `killed` keeps later ticks from logging and sending again while the child has not been
    // reaped yet.
    if (s.kill_at && !s.killed && now >= *s.kill_at) {
        write_all(s.log.fd, std::string(kOwnLinePrefix) + kDriverProgramName + " did not stop within " +
                                std::to_string(kDriverStopBound.count()) + " s after SIGTERM; sending SIGKILL\n");
        s.child->send(SIGKILL);
        s.killed = true;
    }
}

void Launcher::child_ended(Clock::time_point) {
    Impl& s = *impl_;
    if (!s.child || !s.child->running()) return;
    const std::optional<int> status = s.child->reap();
    // A call that comes too early changes nothing, since reap returns no status for a child that
    // still runs.
    if (!status) return;
    // Picks up output written just before the end, so a driver that printed its banner and exited
    // at once can still count as ready. The state then passes through Running to Stopped.
    s.refresh();
    close_fd(s.read_fd);
    // The log says how the driver ended; the alert also shows its last line.
    const ChildEnd end = *s.child->end();
    const std::string last_line = last_driver_line(s.log.path);
    write_all(s.log.fd, std::string(kOwnLinePrefix) + kDriverProgramName + " " + describe_end(end) + "\n");
    close_fd(s.log.fd);
    s.enter(LauncherState::Stopped, text::kStopped);
    const bool ready = s.scanner.port().has_value();
    if (s.killed)
        s.view.show_error(text::kDriverKilledBefore + std::to_string(kDriverStopBound.count()) +
                          text::kDriverKilledAfter);
    if (s.settings.smoke) {
        if (s.settings.report)
            s.settings.report("APP_SMOKE ready=" + std::string(ready ? "yes" : "no") +
                              " exit=" + std::to_string(*status) + " logs=" + s.folders.logs.string() + "\n");
        // Success needs both the banner and a clean exit. A driver ended by SIGKILL has status 137
        // and gives 1, as does one that exits with 0 without having shown a port.
        s.exit = ready && *status == 0 ? 0 : 1;
    } else if (s.quitting) {
        // After a requested stop the driver's own exit code does not matter; only a forced kill
        // makes it 1.
        s.exit = s.killed ? 1 : 0;
    } else {
        // `exit` stays empty here, so the launcher remains open with its alert until quit sets the
        // code to 0.
        s.view.show_error(std::string(text::kServiceStopped) + "\n\n" + ending_lines(end, last_line));
    }
}

void Launcher::open_logs() {
    Impl& s = *impl_;
    // FolderOpener can follow only one process, so a second request is ignored while one runs. The
    // logs path is empty until start has chosen the folders.
    if (s.opener.running() || s.folders.logs.empty()) return;
    try {
        s.opener.start(s.settings.folder_opener, s.folders.logs);
    } catch (const std::exception& error) {
        s.view.show_error(opener_failure(error.what(), s.folders.logs));
    }
}

// Asks the driver to stop and returns without waiting; the exit code follows in child_ended. With
// no child running it is set to 0 at once.
void Launcher::quit(Clock::time_point now) {
    Impl& s = *impl_;
    if (s.exit) return;
    if (!child_running()) {
        s.exit = 0;
        return;
    }
    // A repeated quit neither sends SIGTERM again nor moves the deadline.
    if (s.quitting) return;
    s.quitting = true;
    s.enter(LauncherState::Quitting, text::kQuitting);
    s.child->send(SIGTERM);
    s.kill_at = now + kDriverStopBound;
}

bool Launcher::opening_logs() const { return impl_->opener.running(); }

bool Launcher::child_running() const { return impl_->child && impl_->child->running(); }

// Gives -1 once the child has been reaped, because a pidfd stays readable after the end and would
// keep waking an event loop.
int Launcher::child_pidfd() const { return child_running() ? impl_->child->pidfd() : -1; }

LauncherState Launcher::state() const { return impl_->state; }

std::optional<int> Launcher::exit_code() const { return impl_->exit; }

const LauncherFolders& Launcher::folders() const { return impl_->folders; }

const fs::path& Launcher::session_log() const { return impl_->log.path; }

// The link names the running program whatever the working directory or PATH: "/opt/x/driver" gives
// "/opt/x". The current directory serves when the link cannot be read.
fs::path own_program_directory() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return fs::current_path();
    return self.parent_path();
}

}  // namespace palvorin::driver

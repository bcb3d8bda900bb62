/*
 * Starts a program with fork and exec and follows it until it is reaped. The constructor builds
 * the argument and environment strings before the fork, because the child may not allocate memory,
 * and then waits on a pipe that tells whether exec worked. reap stores the end in end_; from then
 * on send and the destructor leave the pid alone, as the kernel may give it to another process.
 */
#include "launcher/driver_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace palvorin::driver {
namespace {

// The child's environment: the launcher's own with the command's values
// set on top.
std::vector<std::string> child_environment(const DriverCommand& command) {
    std::map<std::string, std::string> overrides(command.environment.begin(), command.environment.end());
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An entry without '=' counts as a name as a whole, since substr up to npos returns the
        // full text.
        if (overrides.count(text.substr(0, text.find('='))) == 0) result.push_back(text);
    }
    for (const auto& [name, value] : command.environment) result.push_back(name + "=" + value);
    return result;
}

// The result points into `texts`, which must stay alive and unchanged until exec has used it. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// si_status holds the exit code for CLD_EXITED and the signal's number for a child that was killed
// or dumped core.
ChildEnd decode(const siginfo_t& info) { return ChildEnd{info.si_code != CLD_EXITED, info.si_status}; }

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const DriverCommand& command, char* const* argv, char* const* envp, int null_fd,
                             int error_fd, pid_t parent) {
    auto fail = [error_fd](int error) {
        [[maybe_unused]] const ssize_t written = ::write(error_fd, &error, sizeof(error));
        ::_exit(127);
    };
    // Requested before the parent check, so a launcher that dies earlier is caught by getppid and
    // one that dies later by the signal. Linux ties this signal to the thread that forked, so that
    // thread must live as long as the driver should.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the launcher died before the line above
    // Blocked and ignored signals survive exec. Without this reset a driver started from a
    // launcher that blocks SIGTERM would not react to it.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(signal_number, SIG_DFL);
    if (::chdir(command.working_directory.c_str()) != 0) fail(errno);
    if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(command.output_fd, STDOUT_FILENO) < 0 ||
        ::dup2(command.output_fd, STDERR_FILENO) < 0)
        fail(errno);
    ::execve(command.executable.c_str(), argv, envp);
    // Reached only when execve failed, as it does not return on success.
    fail(errno);
    ::_exit(127);
}

}  // namespace

std::string signal_name(int number) {
    const char* abbreviation = ::sigabbrev_np(number);
    return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(number);
}

std::string describe_end(const ChildEnd& end) {
    if (!end.signaled) return "exited with code " + std::to_string(end.number);
    return "was ended by signal " + std::to_string(end.number) + " (" + signal_name(end.number) + ")";
}

DriverChild::DriverChild(const DriverCommand& command) {
    std::vector<std::string> argument_texts{command.executable.string()};
    argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
    std::vector<std::string> environment_texts = child_environment(command);
    const std::vector<char*> argv = pointers(argument_texts);
    const std::vector<char*> envp = pointers(environment_texts);

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(null_fd);
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(error));
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) exec_child(command, argv.data(), envp.data(), null_fd, error_pipe[1], parent);
    // Saved before the closes, which may change errno. The write end must be closed before the
    // read below: while the parent held it open, the read would never see the end of the pipe.
    const int fork_error = errno;
    ::close(error_pipe[1]);
    ::close(null_fd);
    if (pid_ < 0) {
        ::close(error_pipe[0]);
        throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(fork_error));
    }
    // The pipe closes without data when exec succeeds; otherwise it carries
    // the child's errno.
    int child_error = 0;
    ssize_t got = -1;
    do {
        got = ::read(error_pipe[0], &child_error, sizeof(child_error));
    } while (got < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (got > 0) {
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
        // The destructor does not run for a constructor that throws, so the failed child has to be
        // reaped here.
        pid_ = -1;
        throw std::runtime_error(std::string(std::strerror(child_error)) + " (" + command.executable.string() + ")");
    }
    // The child has not been reaped yet, so its pid cannot have passed to another process, even if
    // it has already ended.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

DriverChild::~DriverChild() {
    if (pid_ > 0 && !end_) {
        ::kill(pid_, SIGKILL);
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> DriverChild::reap() {
    if (end_) return end_->status();
    if (pid_ <= 0) return std::nullopt;
    // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays 0
    // and differs from pid_ below.
    siginfo_t info{};
    int result = -1;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } while (result != 0 && errno == EINTR);
    if (result == 0 && info.si_pid == pid_) end_ = decode(info);
    if (!end_) return std::nullopt;
    return end_->status();
}

void DriverChild::send(int signal_number) {
    if (pid_ > 0 && !end_) ::kill(pid_, signal_number);
}

}  // namespace palvorin::driver

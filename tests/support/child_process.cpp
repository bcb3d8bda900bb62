/*
 * Runs a program as the leader of its own process group, with its output going to a file, and
 * tracks how it ends. The constructor forks and execs; exit_code() looks at the child without
 * reaping it, and the waiting and signalling methods build on that look. Only stop() reaps, after
 * signalling the group, so the group id stays valid until then. The output file is the sole
 * channel back from the child, which is how wait_for_port_line() learns the port.
 */
#include "support/child_process.hpp"

#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace palvorin::test {

namespace {

int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file)
    : output_file_(output_file) {
    if (argv.empty()) throw std::invalid_argument("empty command");
    std::vector<char*> args;
    // The pointers refer into argv's strings, which outlive the execv call; execv needs the
    // closing null and does not write through them.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::system_error(errno, std::generic_category(), "open " + output_file.string());
    pid_ = ::fork();
    if (pid_ < 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(out);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Reading standard input gives end of file at once instead of taking the terminal's input.
        // The dup2 copies below lose the close-on-exec flag set on `out`, so they survive execv.
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the parent's exit handlers and buffered
        // streams, which the fork copied.
        _exit(127);
    }
    ::setpgid(pid_, pid_);  // also from here, so the group exists before any kill
    ::close(out);
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::exit_code() {
    if (status_ || pid_ < 0) return status_;
    // Look without reaping: while the child is an unreaped zombie its id, and
    // so its process group id, cannot be reused.
    siginfo_t info{};
    // With WNOHANG a running child leaves si_pid at 0, hence the comparison. A child ended by
    // signal 9 gives 128 + 9 = 137.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    poll_until([this] { return exit_code().has_value(); }, timeout);
    return status_;
}

bool ChildProcess::send_signal(int signal) {
    if (pid_ < 0 || exit_code()) return false;
    return ::kill(pid_, signal) == 0;
}

bool ChildProcess::send_group_signal(int signal) {
    if (pid_ < 0 || exit_code()) return false;
    return ::kill(-pid_, signal) == 0;
}

void ChildProcess::stop() {
    if (pid_ < 0) return;
    // The group may hold helpers the child started (a browser's renderers),
    // so it is signalled even when the child itself has already ended.
    ::kill(-pid_, SIGTERM);
    wait_for(std::chrono::seconds(3));
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // A status that exit_code() already recorded is kept; the call is needed in either case to
    // reap the zombie.
    if (::waitpid(pid_, &status, 0) == pid_ && !status_) status_ = decode(status);
    pid_ = -1;
}

std::string ChildProcess::output() const { return read_file(output_file_); }

std::uint16_t wait_for_port_line(ChildProcess& child, const std::string& what) {
    std::string output;
    std::size_t line = std::string::npos;
    const bool started = poll_until(
        [&] {
            output = child.output();
            line = output.find("PORT ");
            // Waits for the line's end too, since a read could catch "PORT 80" while "PORT 8080"
            // is still being written.
            return (line != std::string::npos && output.find('\n', line) != std::string::npos) ||
                   child.exit_code().has_value();
        },
        std::chrono::seconds(60));
    if (!started || line == std::string::npos) throw std::runtime_error(what + " did not start: " + output);
    return static_cast<std::uint16_t>(std::stoi(output.substr(line + 5)));
}

}  // namespace palvorin::test

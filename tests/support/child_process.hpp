#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {

// A program started in its own process group with its standard output and
// error written to `output_file`. The destructor ends the whole group (SIGTERM,
// then SIGKILL after a grace period) and reaps the child.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once the child has ended (its exit code, or 128 + signal).
    std::optional<int> exit_code();
    // Waits up to `timeout` for the child to end.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Sends `signal` to the child alone (not its group); false once it has ended.
    bool send_signal(int signal);
    // Sends `signal` to the child's whole process group, as a terminal's
    // Ctrl-C reaches every program of a pipeline; false once it has ended.
    bool send_group_signal(int signal);
    // Ends the process group now and reaps the child.
    void stop();
    // What the child has written so far.
    std::string output() const;
    // Its process id (for reading its /proc entries).
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_file_;
};

// Waits up to a minute for `child` to print "PORT <n>" on a line of its own
// (other output, such as a warning, may come first) and returns n; throws
// std::runtime_error naming `what` with the output when it does not.
std::uint16_t wait_for_port_line(ChildProcess& child, const std::string& what);

}  // namespace palvorin::test

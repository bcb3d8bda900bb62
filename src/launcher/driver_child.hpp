#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palvorin::driver {

// How a child process ended: its exit code, or the signal that ended it.
struct ChildEnd {
    bool signaled = false;
    int number = 0;  // the exit code, or the signal's number
    // The shell's convention: the exit code, or 128 + the signal.
    int status() const { return signaled ? 128 + number : number; }
};

// "SIGKILL" for 9; the number when the signal has no name.
std::string signal_name(int number);
// "exited with code 2", "was ended by signal 9 (SIGKILL)".
std::string describe_end(const ChildEnd& end);

// How the driver is started.
struct DriverCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after the program name
    std::filesystem::path working_directory;
    // Set on top of the launcher's own environment (replacing same names).
    std::vector<std::pair<std::string, std::string>> environment;
    int output_fd = -1;  // standard output and error; standard input is /dev/null
};

// The driver as a child process. The child gets SIGTERM when the launcher
// dies, so a crashed launcher leaves no driver holding the port. A pidfd
// tells the owner's event loop when the child has ended.
class DriverChild {
public:
    // Starts the child; throws std::runtime_error with the system's
    // description when it cannot be started (a missing or non-executable
    // program included: the error from the child's exec is passed back).
    explicit DriverChild(const DriverCommand& command);
    // A child still running is killed and reaped.
    ~DriverChild();
    DriverChild(const DriverChild&) = delete;
    DriverChild& operator=(const DriverChild&) = delete;

    // Readable once the child has ended; -1 when the kernel has no pidfds
    // (then the owner calls `reap` on its timer).
    int pidfd() const { return pidfd_; }
    pid_t pid() const { return pid_; }
    // Reaps the child when it has ended, without waiting; its status is its
    // exit code, or 128 + the signal that ended it.
    std::optional<int> reap();
    bool running() const { return !end_; }
    // How the child ended, once it has been reaped.
    const std::optional<ChildEnd>& end() const { return end_; }
    // Sends `signal` while the child has not been reaped.
    void send(int signal);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ChildEnd> end_;
};

}  // namespace palvorin::driver

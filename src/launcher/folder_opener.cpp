/*
 * Spawns a helper program and returns without waiting for it. start keeps the pid, and reap polls
 * it and tells the end once. There is room for one pid, so a caller checks running() before start;
 * a second start would lose track of the first process.
 */
#include "launcher/folder_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace palvorin::driver {

FolderOpener::~FolderOpener() {
    // Reaped if it has ended; one still running is left to finish on its own.
    reap();
}

void FolderOpener::start(const std::vector<std::string>& command, const std::filesystem::path& folder) {
    if (command.empty()) throw std::runtime_error("no folder opener configured");
    // A copy, since argv needs writable character pointers.
    std::vector<std::string> texts = command;
    texts.push_back(folder.string());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the spawned process, so the launcher's own streams stay as they are.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno. pid_ is set only after success.
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error(std::string(std::strerror(error)) + " (" + command.front() + ")");
    pid_ = pid;
}

std::optional<ChildEnd> FolderOpener::reap() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t result = -1;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return std::nullopt;
    // Cleared for either outcome, so running() turns false and later calls return nothing.
    pid_ = -1;
    if (result < 0) return std::nullopt;  // reaped elsewhere: nothing to tell
    if (WIFSIGNALED(status)) return ChildEnd{true, WTERMSIG(status)};
    return ChildEnd{false, WEXITSTATUS(status)};
}

}  // namespace palvorin::driver

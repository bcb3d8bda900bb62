/*
 * Sets up a private copy of the launcher with a scripted driver beside it, starts it with a
 * controlled environment and finds the files it leaves behind. The constructor lays out the
 * folders; a test then normally writes the driver before calling start or run.
 */
#include "launcher_copy.hpp"

#include <sys/stat.h>

namespace palvorin::test {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

LauncherCopy::LauncherCopy() {
    // Both folders must exist first, since copy_file does not create missing parents.
    fs::create_directories(program_folder());
    fs::create_directories(temporary_folder());
    fs::copy_file(BRENVIA_LAUNCHER_EXE, program_folder() / "brenvia-driver");
    // Without the recursive option this copies the files directly in the icon folder but none of
    // its subfolders.
    fs::copy(fs::path(BRENVIA_LAUNCHER_EXE).parent_path() / "brenvia-driver-icons",
             program_folder() / "brenvia-driver-icons");
}

void LauncherCopy::write_driver(const std::string& body, bool executable) const {
    const fs::path path = program_folder() / "palvorin-driver";
    // The mode is set after each write, so rewriting the script can also turn an executable driver
    // into one that cannot be started, and back.
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::unique_ptr<ChildProcess> LauncherCopy::start(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment) {
    // Going through env changes variables for the child only and leaves the test process as it is.
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + temporary_folder().string()};
    for (const std::string& setting : environment) {
        if (setting.find('=') == std::string::npos) {
            // env takes its options before the first NAME=value, so removals go to the front. The
            // settings {"A=1", "B"} give: env -u B TMPDIR=... A=1 launcher.
            argv.insert(argv.begin() + 1, {"-u", setting});
        } else {
            argv.push_back(setting);
        }
    }
    argv.push_back((program_folder() / "brenvia-driver").string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The counter gives each run its own output file, so a later run does not mix with an earlier
    // one.
    return std::make_unique<ChildProcess>(argv, folder() / ("launcher-output-" + std::to_string(++runs_)));
}

LauncherCopy::Finished LauncherCopy::run(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment,
                                         std::chrono::milliseconds timeout) {
    const std::unique_ptr<ChildProcess> child = start(arguments, environment);
    Finished finished;
    finished.code = child->wait_for(timeout);
    finished.output = child->output();
    return finished;
}

std::vector<fs::path> LauncherCopy::smoke_folders() const {
    std::vector<fs::path> folders;
    // rfind with position 0 looks only at the start of the name, so it tests for a prefix. The
    // order of the folders found is unspecified.
    for (const auto& entry : fs::directory_iterator(temporary_folder()))
        if (entry.path().filename().string().rfind("brenvia-app-smoke-", 0) == 0) folders.push_back(entry.path());
    return folders;
}

std::vector<fs::path> LauncherCopy::session_logs(const fs::path& log_folder) {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(log_folder)) {
        const std::string name = entry.path().filename().string();
        // The prefix alone has nine characters, so size() - 4 cannot wrap below zero. A missing
        // log folder makes the iterator throw.
        if (name.rfind("launcher-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
            logs.push_back(entry.path());
    }
    return logs;
}

}  // namespace palvorin::test

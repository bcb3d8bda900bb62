/*
 * Starts the driver program as a child process with settings passed through environment variables,
 * and watches its output for the listening line. The log folder and port are settled before the
 * child starts, so port() and url() can be used at once, but connections should wait for
 * wait_listening().
 */
#include "support/driver_service.hpp"

#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_harness.hpp"

#include <list>

namespace palvorin::test {

DriverService::DriverService(const std::filesystem::path& folder,
                             const std::map<std::string, std::string>& environment,
                             const std::vector<std::string>& extra_arguments, const std::string& program)
    : logs_(folder / "logs"), port_(free_port()) {
    std::filesystem::create_directories(folder);
    // These entries live until the constructor returns, so the child started on its last line
    // inherits the variables.
    std::list<ScopedEnv> scoped;
    scoped.emplace_back("DRIVER_LOG_DIR", logs_.string());
    scoped.emplace_back("DRIVER_WS_PORT", std::to_string(port_));
    for (const auto& [name, value] : environment) {
        scoped.emplace_back(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
    }
    std::vector<std::string> argv = {program.empty() ? std::string(PALVORIN_DRIVER_EXE) : program, "--serve"};
    argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
    child_ = std::make_unique<ChildProcess>(argv, folder / "driver.txt");
}

bool DriverService::wait_listening(std::chrono::milliseconds timeout) {
    return poll_until(
        [&] {
            // The exit check stops the wait early when the program ends. It also makes poll_until
            // succeed, so the line is looked for once more afterwards to tell the two cases apart.
            return output().find("listening at ws://localhost:") != std::string::npos ||
                   child_->exit_code().has_value();
        },
        timeout) &&
           output().find("listening at ws://localhost:") != std::string::npos;
}

std::string all_file_contents(const std::filesystem::path& folder) {
    std::string contents;
    // The iterator would throw on a missing folder; a service that has not logged yet gives an
    // empty string.
    if (!std::filesystem::exists(folder)) return contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) contents += read_file(entry.path());
    }
    return contents;
}

}  // namespace palvorin::test

#pragma once

// The real palvorin-driver binary running as the service, with its own log
// folder and WebSocket port, for tests and benchmarks that need the whole
// program.

#include "support/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {

class DriverService {
public:
    // Starts `palvorin-driver --serve` plus `extra_arguments` with
    // DRIVER_LOG_DIR = folder/logs, DRIVER_WS_PORT = a free port, and the
    // variables in `environment` (an empty value removes the variable).
    // `program` runs instead of this build's palvorin-driver when given (a
    // benchmark comparing another build).
    DriverService(const std::filesystem::path& folder, const std::map<std::string, std::string>& environment,
                  const std::vector<std::string>& extra_arguments = {}, const std::string& program = {});

    // Waits for the listening line; false when the program ended or `timeout` passed.
    bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    const std::filesystem::path& log_folder() const { return logs_; }
    ChildProcess& process() { return *child_; }
    std::string output() const { return child_->output(); }

private:
    std::filesystem::path logs_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

// Every byte of every file below `folder`, file after file.
std::string all_file_contents(const std::filesystem::path& folder);

}  // namespace palvorin::test

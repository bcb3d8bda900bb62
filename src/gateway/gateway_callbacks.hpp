#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace palvorin::driver {

// How the browser gateway reaches the service host: the machine's serial
// transport, the service log and the touch-screen transfer.
struct GatewayCallbacks {
    // Serial ports that can be opened, in the order to show. Required.
    std::function<std::vector<std::string>()> list_ports;
    // Opens the machine's transport; may throw with a message for the browser. Required.
    std::function<void(const std::string& port, std::uint32_t baud)> open;
    // Closes the machine's transport. Required.
    std::function<void()> close;
    // Whether the machine's transport is open. Required.
    std::function<bool()> is_connected;
    // One line for the service log. May be empty.
    std::function<void(const std::string& line)> log;
    // One touch-screen file transfer (the contract of transfer_screen_task):
    // runs on a worker thread and must end soon after `stop` is requested.
    // May be empty.
    std::function<std::string(const std::string& port, const std::filesystem::path& file,
                              std::shared_ptr<const std::string> content, bool compress,
                              std::function<void(int)> progress, std::stop_token stop)>
        transfer_screen;
    // Starts the thread of a touch-screen transfer; may throw
    // (std::system_error) when it cannot. May be empty: a new std::jthread.
    std::function<std::jthread(std::function<void(std::stop_token)>)> start_screen_worker;
    // Called from any thread when work for the loop is ready; may be empty.
    std::function<void()> wake;
    // Called on the gateway's background worker before each of its jobs
    // (uploads, merges, result stores). May be empty: a seam for tests that
    // hold the worker.
    std::function<void()> background_gate;
    // Called on the gateway's background worker at each stop point of its
    // jobs (every few MiB of their reading, hashing and parsing) with its
    // number in the job, 1 for the first. May be empty: a seam for tests
    // that hold a job in the middle of its work.
    std::function<void(std::size_t point)> background_pause;
};

}  // namespace palvorin::driver

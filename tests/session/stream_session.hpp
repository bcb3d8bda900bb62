#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/machine_controller.hpp"
#include "session/session_state.hpp"
#include "session/vesk_machine_controls.hpp"
#include "support/pty_transport.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::test {

// A transport-mode machine session on a simulated board: the session streams
// GRBL itself over a recording pty transport, and the test loop plays the
// service loop (reads what the board sent into receive(), ticks with the
// current steady time, drains the events).
class StreamSession {
public:
    using Clock = std::chrono::steady_clock;

    static SimulatedGrblOptions fast_board() {
        SimulatedGrblOptions options;
        options.time_scale = 0.002;
        return options;
    }

    explicit StreamSession(SimulatedGrblOptions options = fast_board(), driver::ControllerPolicy policy = {},
                           bool with_facade = false)
        : board(options),
          transport(board.device_path()),
          controller(transport, policy, Clock::now()),
          controls(with_facade ? std::make_unique<driver::VeskMachineControls>(controller) : nullptr) {}

    // Begins a session and waits for a ready session in Idle with the
    // start-up build-info query answered.
    void connect() {
        controller.begin_session(Clock::now());
        ASSERT_TRUE(run_until([&] {
            return controller.snapshot().session == driver::session_state::Ready && base_state() == "Idle" &&
                   !controller.has_manual_operation() && has_event("ack", "$I -> ok");
        })) << controller.snapshot().raw_status;
        executed_at_connect = board.executed_lines().size();
    }

    std::string base_state() const {
        const auto& status = controller.snapshot().status;
        return status ? status->state.substr(0, status->state.find(':')) : std::string();
    }

    // One pass of the loop: what arrived (waiting a little for it), a tick.
    void step() {
        const std::string bytes = transport.read_available(std::chrono::milliseconds(2));
        if (!bytes.empty()) controller.receive(bytes, Clock::now());
        controller.tick(Clock::now());
        for (driver::MachineEvent& event : controller.drain_events()) events.push_back(std::move(event));
    }

    bool run_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            step();
            if (condition()) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    std::vector<std::string> executed_since_connect() const {
        std::vector<std::string> lines = board.executed_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(executed_at_connect));
        return lines;
    }

    std::vector<driver::MachineEvent> of_kind(const std::string& kind) const {
        std::vector<driver::MachineEvent> found;
        for (const driver::MachineEvent& event : events) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }

    bool has_event(const std::string& kind, const std::string& text) const {
        for (const driver::MachineEvent& event : events) {
            if (event.kind == kind && event.text == text) return true;
        }
        return false;
    }

    // How often this byte went down the link.
    std::size_t written_count(char byte) const {
        std::size_t count = 0;
        for (const char c : transport.written()) count += c == byte ? 1 : 0;
        return count;
    }

    driver::JobState job() const { return controller.snapshot().job; }

    SimulatedGrbl board;
    PtyTransport transport;
    driver::MachineController controller;
    std::unique_ptr<driver::VeskMachineControls> controls;
    std::vector<driver::MachineEvent> events;
    std::size_t executed_at_connect = 0;
};

// Lines of varied length, all under the board's line limit.
inline std::vector<std::string> make_stream_program(std::size_t lines) {
    std::vector<std::string> program;
    program.reserve(lines);
    program.push_back("G21 G90 G94");
    while (program.size() < lines) {
        const std::size_t i = program.size();
        program.push_back("G1 X" + std::to_string(i % 40) + "." + std::to_string(i % 7) + " Y" +
                          std::to_string((i * 7) % 30) + " F6000");
    }
    return program;
}

}  // namespace palvorin::test

#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/cnc_controller.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::test {

using driver::JobState;
using driver::MachineController;
using driver::MachineEvent;
using driver::VeskMachineControls;

// A machine session (controller and facade) connected to a simulated board
// through a device link, driven the way the service loop drives it: a tick
// every few milliseconds with the current steady time, events drained into
// `events` after every tick.
class BoardSession {
public:
    static SimulatedGrblOptions default_options() {
        SimulatedGrblOptions options;
        options.create_device_link = true;
        options.time_scale = 0.01;
        return options;
    }

    explicit BoardSession(SimulatedGrblOptions options = default_options())
        : board(options), controls(controller) {}

    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    // Connects the core and waits for a ready session with nothing pending
    // (the core's own start-up queries answered).
    void connect() {
        ASSERT_TRUE(controller.native()->Connect(board.device_path(), 115200));
        controls.set_connection_info(board.device_path(), 115200);
        controller.begin_session(now());
        drain();
        ASSERT_TRUE(run_until([&] { return controller.fresh_status(now()) && controls.base_state() == "Idle"; }))
            << controller.snapshot().raw_status;
        ASSERT_TRUE(run_until([&] {
            return controller.native()->GetGrblCapabilities().options_reported && controls.availability().jog;
        })) << controller.snapshot().raw_status;
        executed_at_connect = board.executed_lines().size();
    }

    // Lines the board ran since connect() returned.
    std::vector<std::string> executed_since_connect() const {
        std::vector<std::string> lines = board.executed_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(executed_at_connect));
        return lines;
    }

    // Ticks until an event of this kind and text was raised (events lag the
    // machine by up to the bridge's log-read interval).
    bool wait_event(const std::string& kind, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return run_until([&] { return has_event(kind, text); }, timeout);
    }

    void drain() {
        for (MachineEvent& event : controller.drain_events()) events.push_back(std::move(event));
    }

    // Ticks until `condition` holds or `timeout` passes.
    bool run_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = now() + timeout;
        for (;;) {
            controller.tick(now());
            drain();
            if (condition()) return true;
            if (now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Ticks for a while (lets answers that must not come show up).
    void run_for(std::chrono::milliseconds duration) {
        run_until([] { return false; }, duration);
    }

    std::vector<MachineEvent> of_kind(const std::string& kind) const {
        std::vector<MachineEvent> found;
        for (const MachineEvent& event : events) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }

    bool has_event(const std::string& kind, const std::string& text) const {
        for (const MachineEvent& event : events) {
            if (event.kind == kind && event.text == text) return true;
        }
        return false;
    }

    JobState job() const { return controller.snapshot().job; }

    SimulatedGrbl board;
    MachineController controller;
    VeskMachineControls controls;
    std::vector<MachineEvent> events;
    std::size_t executed_at_connect = 0;
};

}  // namespace palvorin::test

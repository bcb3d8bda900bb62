#pragma once

// The gateway driving the simulated GRBL board on a pty, under an accepted
// device name, the way the service loop drives it: the machine session's
// tick, then the gateway's.

#include "gateway_fixture.hpp"

#include "controller/cnc_controller.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"
#include "support/test_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace palvorin::test {

struct BoardGateway {
    static SimulatedGrblOptions board_options() {
        SimulatedGrblOptions options;
        options.create_device_link = true;
        options.time_scale = 0.01;
        return options;
    }

    explicit BoardGateway(SimulatedGrblOptions options = board_options()) : BoardGateway(nullptr, std::move(options)) {}

    // The machine session reads `clock`, which stands still unless moved:
    // each pass moves it by a status poll's interval and waits for the
    // report of that poll, while `polling` is set; a test that clears it
    // decides when the next status query goes out (and when the stop's
    // bounds pass). `toolpath`: the toolpath service the gateway relays
    // generations to (none when null).
    explicit BoardGateway(TestClock* clock, SimulatedGrblOptions options = board_options(),
                          driver::ToolpathService* toolpath = nullptr)
        : board(std::move(options)),
          f(toolpath, true,
            MachineClock{clock != nullptr ? clock->reader() : driver::MachineController::ClockSource()}),
          clock_(clock) {
        f.now = std::chrono::steady_clock::now();
        f.on_open = [this](const std::string& port, std::uint32_t baud) {
            if (!f.machine.native()->Connect(port, static_cast<int>(baud))) throw std::runtime_error("Could not open");
        };
        f.connected_probe = [this] { return f.machine.native()->IsConnected(); };
        f.on_close = [this] { f.machine.native()->Disconnect(); };
    }

    void pass() {
        if (clock_ != nullptr && polling) poll_status();
        f.now = std::chrono::steady_clock::now();
        f.machine.tick(f.now);
        f.tick();
    }

    // Runs service passes until `condition` holds.
    bool until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return poll_until([&] {
            pass();
            return condition();
        }, timeout);
    }

    std::vector<nlohmann::json> of_type(std::uint64_t connection, const std::string& type) const {
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& reply : f.sent_to(connection)) {
            if (reply.is_object() && reply.value("type", "") == type) found.push_back(reply);
        }
        return found;
    }

    bool has(std::uint64_t connection, const std::string& type, const std::string& code) const {
        for (const nlohmann::json& reply : of_type(connection, type)) {
            if (reply["code"] == code) return true;
        }
        return false;
    }

    void connect(std::uint64_t connection) {
        f.now = std::chrono::steady_clock::now();
        f.text(connection,
               nlohmann::json{{"action", "connect"}, {"port", board.device_path()}, {"baudRate", 115200}}.dump());
        ASSERT_TRUE(until([&] { return has(connection, "DEVICE_STATUS_CHANGE", "21000005"); }))
            << nlohmann::json(f.sent_to(connection)).dump();
        ASSERT_TRUE(until([&] { return f.machine.native()->GetGrblCapabilities().options_reported; }));
    }

    bool machine_state_is(const std::string& state) const {
        const auto& status = f.machine.snapshot().status;
        return status && status->state == state;
    }

    // Saves `text` as the connection's uploaded G-code; true when accepted.
    bool upload(std::uint64_t connection, const std::string& text) {
        f.event(WebSocketEvent::Kind::binary, connection, std::string(1, '\x01') + text);
        return f.sent_to(connection).back()["code"] == "23000001";
    }

    // Asks for an unlock and waits for its final reply; that reply, or null.
    nlohmann::json unlock(std::uint64_t connection) {
        f.text(connection, R"({"action":"unlock"})");
        nlohmann::json last;
        until([&] {
            const auto replies = of_type(connection, "DEVICE_CONTROL_UNLOCK");
            if (!replies.empty() && replies.back()["status"] != "progress") last = replies.back();
            return !last.is_null();
        }, std::chrono::seconds(20));
        return last;
    }

    // Registers the owner on connection 1, connects and carves moves of
    // minutes; returns once the machine has moved, with the traffic forgotten.
    void start_long_carve(const std::string& token) {
        f.register_user(1, token, "owner");
        connect(1);
        f.event(WebSocketEvent::Kind::binary, 1, "\x01G21\nG90\nG1 X200 F100\nG1 Y200 F100\n");
        f.text(1, R"({"action":"carve"})");
        ASSERT_EQ(f.sent_to(1).back()["code"], "23300001") << f.sent_to(1).back().dump();
        ASSERT_TRUE(until([&] { return board.snapshot().mpos[0] > 1.0; })) << board.state();
        f.forget_traffic();
    }

    bool board_ran(const std::string& prefix) const {
        const std::vector<std::string> lines = board.received_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    // Moves the machine's clock on to its next status query and waits (at
    // most 2 s, a silent board answers nothing) for that query's report.
    bool poll_status() {
        const CncController& core = *f.machine.native();
        const std::uint64_t reports = core.GetExchangeCounters().status_reports;
        clock_->advance(CncController::kStatusPollInterval);
        return poll_until([&] { return core.GetExchangeCounters().status_reports > reports; },
                          std::chrono::seconds(2));
    }

    SimulatedGrbl board;
    GatewayFixture f;
    bool polling = true;

private:
    TestClock* clock_ = nullptr;
};

}  // namespace palvorin::test

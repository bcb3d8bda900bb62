#pragma once

// The gateway driving the simulated GRBL board on a pty, under an accepted
// device name, the way the service loop drives it: the machine session's
// tick, then the gateway's.

#include "gateway_fixture.hpp"

#include "controller/cnc_controller.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"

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

    explicit BoardGateway(SimulatedGrblOptions options = board_options()) : board(std::move(options)) {
        f.now = std::chrono::steady_clock::now();
        f.on_open = [this](const std::string& port, std::uint32_t baud) {
            if (!f.machine.native()->Connect(port, static_cast<int>(baud))) throw std::runtime_error("Could not open");
        };
        f.connected_probe = [this] { return f.machine.native()->IsConnected(); };
        f.on_close = [this] { f.machine.native()->Disconnect(); };
    }

    void pass() {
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

    bool board_ran(const std::string& prefix) const {
        const std::vector<std::string> lines = board.received_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    SimulatedGrbl board;
    GatewayFixture f;
};

}  // namespace palvorin::test

#pragma once

// A browser gateway for the gateway benchmarks: logins are accepted at once,
// the toolpath service is scripted, the machine is never connected, and what
// the gateway sends either reaches a loopback WebSocket server or is counted
// and dropped.

#include "gateway/driver_websocket_gateway.hpp"
#include "link/websocket_server.hpp"
#include "session/machine_controller.hpp"

#include "support/fake_toolpath.hpp"
#include "support/temp_dir.hpp"

#include "process_memory.hpp"
#include "upload_frame.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palvorin::bench {

class GatewayRig {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // With `server` the gateway answers through it, else its messages are dropped.
    explicit GatewayRig(driver::WebSocketServer* server = nullptr) : server_(server) {
        driver::GatewayOutbound outbound;
        outbound.send_text = [this](std::uint64_t connection, std::string_view text) {
            ++texts;
            if (server_) server_->send_text(connection, text);
        };
        outbound.send_binary = [this](std::uint64_t connection, std::string_view bytes) {
            binary_bytes += bytes.size();
            if (server_) server_->send_binary(connection, bytes);
        };
        outbound.send_shared_binary = [this](std::uint64_t connection, std::shared_ptr<const std::string> bytes) {
            binary_bytes += bytes->size();
            if (server_) server_->send_binary(connection, std::move(bytes));
        };
        outbound.close = [this](std::uint64_t connection, std::uint16_t code, std::string_view reason) {
            if (server_) server_->close_client(connection, code, reason);
        };
        driver::GatewayAuthentication authentication;
        authentication.submit = [this](std::uint64_t client, const std::string&, const std::string&) {
            accepted_logins.push_back(driver::GatewayAuthResult{client, true, ""});
            return true;
        };
        authentication.poll = [this] { return std::exchange(accepted_logins, {}); };
        authentication.cancel = [](std::uint64_t) {};
        authentication.allow_missing_origin = true;
        driver::GatewayCallbacks callbacks;
        callbacks.list_ports = [] { return std::vector<std::string>{}; };
        callbacks.open = [](const std::string&, std::uint32_t) {};
        callbacks.close = [] {};
        callbacks.is_connected = [] { return false; };
        gateway.emplace(std::move(outbound), machine, std::move(authentication), std::move(callbacks), "bench",
                        tasks.path(), &cloud);
    }

    void event(driver::WebSocketEvent::Kind kind, std::uint64_t connection, std::string payload) {
        driver::WebSocketEvent e;
        e.kind = kind;
        e.client = connection;
        e.payload = std::move(payload);
        gateway->handle(std::move(e), std::chrono::steady_clock::now());
        settle();
    }

    // Waits for the gateway's background work and applies what it hands
    // back, as the service's next ticks would.
    void settle() {
        for (;;) {
            while (!gateway->background_idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!gateway->apply_background(std::chrono::steady_clock::now())) return;
        }
    }

    // Opens and logs in a connection without a server.
    void login(std::uint64_t connection, const std::string& token) {
        event(driver::WebSocketEvent::Kind::open, connection, {});
        event(driver::WebSocketEvent::Kind::text, connection, nlohmann::json{{"type", "auth"}, {"token", token}}.dump());
        gateway->tick(std::chrono::steady_clock::now());
        settle();
    }

    // One pass of the service loop: the server's events, then the tick.
    void pass() {
        const TimePoint now = std::chrono::steady_clock::now();
        if (server_) {
            for (driver::WebSocketEvent& e : server_->poll()) gateway->handle(std::move(e), now);
        }
        gateway->tick(now);
    }

    driver::WebSocketServer* server_;
    driver::MachineController machine;
    test::FakeToolpath cloud;
    test::TempDir tasks{"palvorin-gateway-bench"};
    std::vector<driver::GatewayAuthResult> accepted_logins;
    std::uint64_t texts = 0;
    std::uint64_t binary_bytes = 0;
    std::optional<driver::DriverWebSocketGateway> gateway;
};

}  // namespace palvorin::bench

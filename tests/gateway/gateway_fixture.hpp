#pragma once

// A browser gateway with every neighbour faked: outbound deliveries and
// closes are recorded, the authentication service is a script the test
// drives, the host callbacks count their calls. Time is whatever the test
// hands to handle and tick.

#include "gateway/driver_websocket_gateway.hpp"
#include "relay/gcode_artifact_publisher.hpp"
#include "session/machine_controller.hpp"

#include "support/fake_mqtt_transport.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace palvorin::test {

using driver::DriverWebSocketGateway;
using driver::GatewayAuthResult;
using driver::WebSocketEvent;

struct Close {
    std::uint64_t connection = 0;
    std::uint16_t code = 0;
    std::string reason;
};

// The clock the machine session and its controller core read (their status
// polls and the stop's bounds); empty: the steady clock.
struct MachineClock {
    driver::MachineController::ClockSource read;
};

struct GatewayFixture {
    using TimePoint = DriverWebSocketGateway::TimePoint;

    explicit GatewayFixture(bool allow_missing_origin = true);
    // A gateway that relays toolpaths through `toolpath` (may be null).
    explicit GatewayFixture(driver::ToolpathService* toolpath, bool allow_missing_origin = true,
                            MachineClock machine_clock = {});
    explicit GatewayFixture(MachineClock machine_clock);
    // Makes the gateway again with the current host callbacks (the
    // constructor made the first one).
    void build();

    // The gateway under test; made by the constructor.
    TimePoint now{std::chrono::seconds(1000)};
    driver::MachineController machine;
    TempDir tasks{"palvorin-gateway"};

    // Recorded outbound traffic. `text_keys` runs beside `texts`: the key a
    // text was queued with through send_latest, empty for send_text.
    std::vector<std::pair<std::uint64_t, std::string>> texts;
    std::vector<std::string> text_keys;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> binaries;
    // The buffers of the binaries that went out shared (also in `binaries`).
    std::vector<std::shared_ptr<const std::string>> shared_binaries;
    std::vector<Close> closes;
    std::set<std::uint64_t> failing_connections;  // send_text throws for these
    // Every send throws WebSocketClientNotOpen for these, as the server does
    // for a connection the browser has closed before its `closed` event.
    std::set<std::uint64_t> ended_connections;

    // The scripted authentication service.
    bool accept_submissions = true;
    std::vector<std::pair<std::uint64_t, std::string>> submissions;  // client, token
    std::vector<std::uint64_t> cancels;
    std::vector<GatewayAuthResult> results;  // handed out by the next poll

    // The host callbacks.
    std::vector<std::string> ports{"/dev/ttyUSB0", "/dev/ttyACM1"};
    bool transport_connected = false;
    // Called by the host's open callback; may throw like the host does.
    std::function<void(const std::string&, std::uint32_t)> on_open;
    // When set, answers the host's is_connected instead of transport_connected.
    std::function<bool()> connected_probe;
    std::function<void()> on_close;
    int host_closes = 0;
    // Lines the gateway wrote to the service log.
    std::vector<std::string> log_lines;
    // Handed to the gateway as they are by build().
    decltype(driver::GatewayCallbacks::transfer_screen) transfer_screen;
    decltype(driver::GatewayCallbacks::start_screen_worker) start_screen_worker;

    // Sessions in MQTT mode (after with_mqtt): their remote devices behind a
    // fake transport, and the publisher of their jobs, whose uploads only
    // name the file.
    std::unique_ptr<FakeMqttTransport> mqtt;
    std::unique_ptr<driver::GcodeArtifactPublisher> publisher;
    // Makes the gateway again, with an MQTT gateway on those two.
    void with_mqtt();

    std::optional<DriverWebSocketGateway> gateway;

    void advance(std::chrono::nanoseconds step) { now += step; }
    void event(WebSocketEvent::Kind kind, std::uint64_t connection, std::string payload = {}, std::string origin = {});
    void open(std::uint64_t connection, std::string origin = {}) {
        event(WebSocketEvent::Kind::open, connection, {}, std::move(origin));
    }
    void text(std::uint64_t connection, std::string payload) {
        event(WebSocketEvent::Kind::text, connection, std::move(payload));
    }
    void tick();

    // With `settle` (the default) every event and tick waits for the
    // gateway's background work (uploads, merges, results) and applies what
    // it hands back, so that replies are there when they return. Tests of
    // that work itself turn it off and hold the worker with `gate`.
    bool settle = true;
    void finish_background();
    // Called on the gateway's worker before each job (build() hands it over).
    std::function<void()> gate;
    // Called on the gateway's worker at each stop point of a job, with its
    // number in the job (build() hands it over).
    std::function<void(std::size_t)> pause;
    // Calls of the gateway's wake callback.
    std::atomic<int> wakes{0};

    // Opens, logs in with `token`, lets the validator accept and forgets the
    // replies so far.
    void login(std::uint64_t connection, const std::string& token, const std::string& identity = {});
    // Logs in and registers `user_id`.
    void register_user(std::uint64_t connection, const std::string& token, const std::string& user_id);

    // Texts sent to `connection`, in order; JSON replies parsed (heartbeat texts as strings).
    std::vector<nlohmann::json> sent_to(std::uint64_t connection) const;
    std::optional<Close> close_of(std::uint64_t connection) const;
    // Binary messages sent to `connection`, in order.
    std::vector<std::string> binaries_to(std::uint64_t connection) const;
    void forget_traffic() {
        texts.clear();
        text_keys.clear();
        binaries.clear();
        shared_binaries.clear();
        closes.clear();
    }

private:
    void refuse_ended(std::uint64_t connection) const;
    driver::ToolpathService* toolpath_ = nullptr;
    bool allow_missing_origin_ = true;
};

// The JSON error reply {"status":"error", type, code, message}.
nlohmann::json error_reply(const std::string& type, const std::string& code, const std::string& message);

}  // namespace palvorin::test

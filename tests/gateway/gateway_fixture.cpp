/*
 * Wires a real gateway to the fixture's own fields: its sends, closes, log lines and host calls
 * end up in public containers and counters, and its authentication answers come from `results`. A
 * test sets fields, calls event or tick, and then reads what was recorded. Both pass on the
 * fixture's `now` and, while `settle` is on, run finish_background, so that replies of background
 * work are there on return. transfer_screen and start_screen_worker are copied when build runs and
 * need another build after a change; the other hooks are looked up at each call.
 */
#include "gateway_fixture.hpp"

#include "gateway/envelope.hpp"
#include "link/websocket_client_not_open.hpp"

#include "support/poll_until.hpp"

#include <stdexcept>
#include <utility>

namespace palvorin::test {

GatewayFixture::GatewayFixture(bool allow_missing_origin) : GatewayFixture(nullptr, allow_missing_origin) {}

GatewayFixture::GatewayFixture(driver::ToolpathService* toolpath, bool allow_missing_origin, MachineClock machine_clock)
    : machine(std::move(machine_clock.read)), toolpath_(toolpath), allow_missing_origin_(allow_missing_origin) {
    build();
}

GatewayFixture::GatewayFixture(MachineClock machine_clock) : GatewayFixture(nullptr, true, std::move(machine_clock)) {}

// Runs first in each of the four sends, so a refused send leaves no record; close does not call
// it.
void GatewayFixture::refuse_ended(std::uint64_t connection) const {
    if (ended_connections.contains(connection)) throw driver::WebSocketClientNotOpen();
}

void GatewayFixture::build() {
    // The old gateway goes before the new one is made, since both would work on the same `machine`
    // and tasks folder. Traffic recorded so far stays.
    gateway.reset();
    const bool allow_missing_origin = allow_missing_origin_;
    driver::ToolpathService* toolpath = toolpath_;
    driver::GatewayOutbound outbound;
    outbound.send_text = [this](std::uint64_t connection, std::string_view text) {
        refuse_ended(connection);
        if (failing_connections.contains(connection)) throw std::runtime_error("WebSocket send queue limit exceeded");
        texts.emplace_back(connection, std::string(text));
        // An empty key keeps text_keys as long as texts, so one index fits both.
        text_keys.emplace_back();
    };
    // Each text is appended, even when its key was used before: tests see all of them, not just
    // the latest.
    outbound.send_latest = [this](std::uint64_t connection, std::string_view key, std::string_view text) {
        refuse_ended(connection);
        if (failing_connections.contains(connection)) throw std::runtime_error("WebSocket send queue limit exceeded");
        texts.emplace_back(connection, std::string(text));
        text_keys.emplace_back(key);
    };
    outbound.send_binary = [this](std::uint64_t connection, std::string_view bytes) {
        refuse_ended(connection);
        binaries.emplace_back(connection, std::make_shared<const std::string>(bytes));
    };
    outbound.send_shared_binary = [this](std::uint64_t connection, std::shared_ptr<const std::string> bytes) {
        refuse_ended(connection);
        // Kept, not copied, as the server does: a large buffer costs the
        // loop nothing here either.
        binaries.emplace_back(connection, bytes);
        // Moved only now: the line above still needs the pointer, and both lists must hold the
        // same buffer.
        shared_binaries.push_back(std::move(bytes));
    };
    outbound.close = [this](std::uint64_t connection, std::uint16_t code, std::string_view reason) {
        closes.push_back(Close{connection, code, std::string(reason)});
    };
    driver::GatewayAuthentication authentication;
    authentication.submit = [this](std::uint64_t client, const std::string& token, const std::string&) {
        if (!accept_submissions) return false;
        submissions.emplace_back(client, token);
        return true;
    };
    authentication.poll = [this] { return std::exchange(results, {}); };
    authentication.cancel = [this](std::uint64_t client) { cancels.push_back(client); };
    authentication.allow_missing_origin = allow_missing_origin;
    driver::GatewayCallbacks callbacks;
    callbacks.list_ports = [this] { return ports; };
    callbacks.open = [this](const std::string& port, std::uint32_t baud) {
        if (on_open) on_open(port, baud);
    };
    callbacks.close = [this] {
        ++host_closes;
        if (on_close) on_close();
    };
    callbacks.is_connected = [this] { return connected_probe ? connected_probe() : transport_connected; };
    callbacks.log = [this](const std::string& line) { log_lines.push_back(line); };
    callbacks.transfer_screen = transfer_screen;
    callbacks.start_screen_worker = start_screen_worker;
    callbacks.wake = [this] { ++wakes; };
    callbacks.background_gate = [this] {
        if (gate) gate();
    };
    callbacks.background_pause = [this](std::size_t point) {
        if (pause) pause(point);
    };
    // The gateway gets plain pointers to mqtt and publisher, null before with_mqtt. The fixture
    // owns both and declares them ahead of `gateway`, so they outlive it.
    gateway.emplace(std::move(outbound), machine, std::move(authentication), std::move(callbacks), "1.18.22",
                    tasks.path(), toolpath, mqtt.get(), publisher.get());
}

void GatewayFixture::with_mqtt() {
    // The gateway may still point at the transport and publisher of an earlier call, so it goes
    // before they are replaced.
    gateway.reset();
    driver::MqttSettings settings;
    settings.brokerUrl = "tcp://127.0.0.1:1";
    settings.clientId = "gateway-test";
    mqtt = std::make_unique<FakeMqttTransport>(std::move(settings));
    publisher = std::make_unique<driver::GcodeArtifactPublisher>(
        [](const driver::GcodeArtifactFile& file, const std::string&, const std::function<bool()>&) {
            return "https://files.example.test/" + file.path.filename().string();
        });
    build();
}

void GatewayFixture::event(WebSocketEvent::Kind kind, std::uint64_t connection, std::string payload,
                           std::string origin) {
    WebSocketEvent e;
    e.kind = kind;
    e.client = connection;
    e.payload = std::move(payload);
    e.origin = std::move(origin);
    gateway->handle(std::move(e), now);
    if (settle) finish_background();
}

void GatewayFixture::tick() {
    gateway->tick(now);
    if (settle) finish_background();
}

// Waits until the worker is idle, applies what it hands back, and repeats, since applying a result
// can start more work; ends when apply_background returns false. A test that holds the worker with
// `gate` must have `settle` off, or this throws after 120 seconds.
void GatewayFixture::finish_background() {
    for (;;) {
        if (!poll_until([this] { return gateway->background_idle(); }, std::chrono::seconds(120))) {
            throw std::runtime_error("the gateway's background work did not finish");
        }
        if (!gateway->apply_background(now)) return;
    }
}

void GatewayFixture::login(std::uint64_t connection, const std::string& token, const std::string& identity) {
    open(connection);
    text(connection, nlohmann::json{{"type", "auth"}, {"token", token}}.dump());
    results.push_back(GatewayAuthResult{connection, true, identity});
    tick();
    forget_traffic();
}

void GatewayFixture::register_user(std::uint64_t connection, const std::string& token, const std::string& user_id) {
    login(connection, token);
    text(connection, nlohmann::json{{"action", "registerUserInfo"}, {"userId", user_id}}.dump());
    forget_traffic();
}

std::vector<nlohmann::json> GatewayFixture::sent_to(std::uint64_t connection) const {
    std::vector<nlohmann::json> replies;
    for (const auto& [to, text] : texts) {
        if (to != connection) continue;
        // Exceptions are off: a text that is not JSON comes back discarded and is kept as a plain
        // string value.
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        replies.push_back(parsed.is_discarded() ? nlohmann::json(text) : parsed);
    }
    return replies;
}

std::vector<std::string> GatewayFixture::binaries_to(std::uint64_t connection) const {
    std::vector<std::string> found;
    for (const auto& [to, bytes] : binaries) {
        if (to == connection) found.push_back(*bytes);
    }
    return found;
}

// The first close recorded for the connection; later ones are found only in `closes`.
std::optional<Close> GatewayFixture::close_of(std::uint64_t connection) const {
    for (const Close& close : closes) {
        if (close.connection == connection) return close;
    }
    return std::nullopt;
}

// Built with driver::error_response rather than spelled out, so tests name only type, code and
// message and follow the envelope if its shape changes.
nlohmann::json error_reply(const std::string& type, const std::string& code, const std::string& message) {
    return driver::error_response(type, code, message);
}

}  // namespace palvorin::test

#include "service/websocket_service.hpp"

#include "cli/interrupt_flag.hpp"
#include "controller/cnc_controller.hpp"
#include "diagnostics/recorder_mode.hpp"
#include "diagnostics/serial_flight.hpp"
#include "diagnostics/service_log.hpp"
#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/machine_status.hpp"
#include "https/auth_rules.hpp"
#include "relay/mqtt_transport.hpp"
#include "relay/relay_configuration.hpp"
#include "https/remote_auth_service.hpp"
#include "cloud/toolpath_service.hpp"
#include "service/toolpath_service_config.hpp"
#include "link/websocket_server.hpp"
#include "service/service_log_lines.hpp"
#include "service/service_paths.hpp"
#include "session/machine_controller.hpp"
#include "screen/screen_transfer.hpp"
#include "session/serial_port_path.hpp"
#include "session/session_state.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace palvorin::driver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStartupNotePrefix = "original-vesk synchronous serial; observer only; diagnostics=";
constexpr const char* kSerialConfigTail =
    " library_data_bits=8 library_parity=none library_stop_bits=1 library_flowcontrol=none write_timeout_ms=50 "
    "write_timeout_multiplier=0 read_timeout_ms=50 close=original-vesk serial_backend=vesk-serial "
    "serial_execution=original-vesk-IoThread host_deadline=none receive=available-available-read "
    "native_diagnostic_queries=none";
constexpr const char* kOpenRefused = "Could not open the serial port";
// What the browser's user can do about a port that does not exist.
constexpr const char* kPickListedPortHint = "choose one of the listed serial ports";
constexpr const char* kMqttNoBrokerBanner = "MQTT control: disabled (no MQTT broker configured)";

// Stops the recorder on every way out of the service.
struct RecorderRun {
    RecorderRun() = default;
    ~RecorderRun() { serial_flight::shutdown(); }
    RecorderRun(const RecorderRun&) = delete;
    RecorderRun& operator=(const RecorderRun&) = delete;
};

void say(const std::string& line) { std::cout << line << std::endl; }

std::string built_in_auth_url() { return "https://" + std::string(kAuthServiceHost) + std::string(kAuthValidatePath); }

// The gateway's view of the authentication service.
GatewayAuthentication gateway_authentication(RemoteAuthService& service, bool allow_missing_origin) {
    GatewayAuthentication port;
    port.submit = [&service](std::uint64_t client, const std::string& token, const std::string& origin) {
        return service.submit(client, token, origin);
    };
    port.poll = [&service] {
        std::vector<GatewayAuthResult> results;
        for (AuthResult& result : service.poll()) {
            results.push_back(GatewayAuthResult{result.client, result.accepted, std::move(result.identity)});
        }
        return results;
    };
    port.cancel = [&service](std::uint64_t client) { service.cancel(client); };
    port.allow_missing_origin = allow_missing_origin;
    return port;
}

GatewayCallbacks host_callbacks(MachineController& machine, ServiceLog& log, const WebSocketServer& server) {
    CncController& core = *machine.native();
    GatewayCallbacks callbacks;
    callbacks.list_ports = [] { return CncController::GetAvailablePorts(); };
    callbacks.open = [&core, &log](const std::string& port, std::uint32_t baud) {
        const serial_flight::Scope stage("service.connect");
        const std::string settings = port + " baud=" + std::to_string(baud);
        serial_flight::note("connection_request", settings);
        log.write("serial_connect port=" + settings);
        if (!core.Connect(normalize_serial_port(port), static_cast<int>(baud))) {
            const std::optional<SerialOpenProblem> problem = core.GetOpenProblem();
            if (!problem) throw std::runtime_error(kOpenRefused);
            throw std::runtime_error(std::string(kOpenRefused) + ": " +
                                     DescribeSerialOpenProblem(*problem, kPickListedPortHint));
        }
        log.write("serial_config port=" + settings + kSerialConfigTail);
    };
    callbacks.close = [&core, &log] {
        const serial_flight::Scope stage("service.disconnect");
        log.write("serial_disconnect");
        core.Disconnect();
    };
    callbacks.is_connected = [&core] { return core.IsConnected(); };
    callbacks.log = [&log](const std::string& line) { log.write(line); };
    callbacks.transfer_screen = transfer_screen_task;
    callbacks.wake = [&server] { server.wake(); };
    return callbacks;
}

GatewayOutbound host_outbound(WebSocketServer& server, ServiceLog& log, bool machine_trace) {
    GatewayOutbound outbound;
    outbound.send_text = [&server, &log, machine_trace](std::uint64_t client, std::string_view text) {
        for (std::string& line : reply_lines(client, text, machine_trace)) log.write(std::move(line));
        server.send_text(client, text);
    };
    outbound.close = [&server, &log](std::uint64_t client, std::uint16_t code, std::string_view reason) {
        log.write("ws_close client=" + std::to_string(client) + " code=" + std::to_string(code) +
                  " reason=" + std::string(reason));
        server.close_client(client, code, reason);
    };
    outbound.send_binary = [&server, &log](std::uint64_t client, std::string_view bytes) {
        log.write("ws_gcode_preview client=" + std::to_string(client) + " bytes=" + std::to_string(bytes.size()));
        server.send_binary(client, bytes);
    };
    outbound.send_shared_binary = [&server, &log](std::uint64_t client, std::shared_ptr<const std::string> bytes) {
        log.write("ws_gcode_preview client=" + std::to_string(client) +
                  " bytes=" + std::to_string(bytes ? bytes->size() : 0));
        server.send_binary(client, std::move(bytes));
    };
    outbound.send_latest = [&server, &log, machine_trace](std::uint64_t client, std::string_view key,
                                                          std::string_view text) {
        for (std::string& line : reply_lines(client, text, machine_trace)) log.write(std::move(line));
        server.send_latest_text(client, key, text);
    };
    return outbound;
}

// The browser connections the server has opened and not yet reported closed.
class OpenConnections {
public:
    void track(const WebSocketEvent& event) {
        if (event.kind == WebSocketEvent::Kind::open) open_.insert(event.client);
        if (event.kind == WebSocketEvent::Kind::closed) open_.erase(event.client);
    }
    bool empty() const { return open_.empty(); }

private:
    std::set<std::uint64_t> open_;
};

// After the gateway has queued its close frames: polls the server until every
// browser has taken its close or the grace time is over, so that browsers see
// the close code and reason rather than a torn connection.
void let_closes_out(WebSocketServer& server, OpenConnections& connections, ServiceLog& log) {
    const Clock::time_point deadline = Clock::now() + kServiceCloseGrace;
    while (!connections.empty() && Clock::now() < deadline) {
        for (const WebSocketEvent& event : server.poll()) {
            connections.track(event);
            const std::string line = request_line(event);
            if (!line.empty()) log.write(line);
        }
        if (!connections.empty()) server.wait(kServiceLoopPause);
    }
}

// The wait covers the longest stop with a second to spare.
static_assert(kShutdownStopWait == CncController::kLongestStop + std::chrono::seconds{1});

// After the gateway has begun the machine's stop (feed hold, then the soft
// reset once the machine stands): the port stays open until that stop has
// ended, within the stop's own bounds, and the log says how it ended.
// `before`: the stop status when the shutdown began.
void let_stop_end(const MachineController& machine, ServiceLog& log, const StopStatus& before) {
    Clock::time_point deadline = Clock::now() + kShutdownStopWait;
    while (machine.stopping()) {
        // A stop that holds again (the board restarted on its own) or
        // resets again (its reset did not arrive) outlasts the longest stop
        // of one hold: its bound is read anew on every pass.
        const Clock::time_point now = Clock::now();
        deadline = std::max(deadline, now + machine.stop_time_left() + std::chrono::seconds{1});
        if (now >= deadline) break;
        std::this_thread::sleep_for(kServiceLoopPause);
    }
    const StopStatus stop = machine.stop_status();
    if (stop.phase == StopPhase::Ended && (stop.number != before.number || before.running())) {
        log.write(machine_stop_log_line(stop));
    }
}

}  // namespace

int run_websocket_service(const std::string& version, const std::function<bool()>& should_stop,
                          std::optional<std::uint64_t> run_limit_seconds) {
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread the parts start inherits blocked interrupt signals, so
    // SIGINT, SIGTERM and SIGHUP reach the loop's thread alone. Threads that
    // start later, from the loop (the gateway's background worker, a
    // touch-screen transfer), block them as they start.
    std::optional<InterruptsBlocked> blocked(std::in_place);

    const std::filesystem::path directory = log_directory();
    ServiceLog log(directory);

    const serial_flight::RecorderMode mode = serial_flight::recorder_mode_from_environment();
    RecorderRun recorder;
    serial_flight::initialize(directory, mode.recorder);
    serial_flight::initialize_faults(directory, mode.fault_capture);
    const std::string diagnostics = serial_flight::enabled() ? serial_flight::directory().string() : std::string();
    say("Diagnostics: " + (diagnostics.empty() ? std::string("disabled") : diagnostics));
    if (mode.fault_capture) say("Fault-only capture: not available in this build");

    serial_flight::note("driver_version", version);
    serial_flight::note("startup", kStartupNotePrefix + diagnostics + " cwd=" + std::filesystem::current_path().string());

    const char* trace = std::getenv(kMachineTraceVariable);
    const bool machine_trace = trace != nullptr && std::string_view(trace) == "true";

    const RelayLogLine log_line = [&log](std::string line) { log.write(std::move(line)); };
    const ToolpathEndpoint toolpath_endpoint = resolve_toolpath_endpoint(executable_directory());

    const char* configured_url = std::getenv(kAuthUrlVariable);
    const bool own_url = configured_url != nullptr && *configured_url != '\0';
    RemoteAuthService authentication(own_url ? std::string(configured_url) : built_in_auth_url(), own_url);

    const ToolpathAuthentication toolpath_authentication = resolve_toolpath_authentication();
    const std::unique_ptr<ToolpathService> toolpath =
        make_configured_toolpath_service(toolpath_endpoint, toolpath_authentication, log_line);

    const MqttSettings mqtt_settings = load_relay_settings(executable_directory(), log_line, std::cerr);
    MqttTransport mqtt(mqtt_settings);
    const std::unique_ptr<GcodeArtifactPublisher> publisher = make_artifact_publisher(log_line);

    const auto [first_port, last_port] = service_port_range(std::getenv(kServicePortVariable));
    WebSocketServer server;
    const std::uint16_t port = server.start(first_port, last_port);

    MachineController machine;
    if (machine_trace) machine.native()->SetDetailedLoggingEnabled(true);
    // What the machine sends is sampled and published as it arrives, not at
    // the loop's next turn. The machine (and its I/O thread) goes before the
    // server.
    machine.native()->SetWakeHandler([&server] { server.wake(); });

    DriverWebSocketGateway gateway(host_outbound(server, log, machine_trace), machine,
                                   gateway_authentication(authentication, own_url), host_callbacks(machine, log, server),
                                   version, std::filesystem::path(), toolpath.get(), &mqtt, publisher.get());
    mqtt.start();
    blocked.reset();

    say("Palvorin WebSocket driver " + version + " listening at ws://localhost:" + std::to_string(port) + "/ws");
    say("Driver log: " + log.path().string());
    say(toolpath_service_banner(toolpath_endpoint));
    say("Toolpath connection: direct");
    say(toolpath_authentication_banner(toolpath_authentication));
    say("Machine control: vesk-cnc original CncController and IoThread");
    say("Serial backend: vesk-cnc original serial library (50 ms native timeout; no host deadline)");
    // Enabled without a broker, the transport reports that once and ends.
    say(mqtt_settings.enabled && mqtt_settings.brokerUrl.empty() ? std::string(kMqttNoBrokerBanner)
                                                                  : mqtt_control_banner(mqtt_settings));

    log.write("service_started version=" + version + " ws_port=" + std::to_string(port) +
              " toolpath_url=" + toolpath_endpoint.url + " config=" + toolpath_endpoint.source +
              " toolpath_connection=direct"
              " controller_backend=original-vesk serial_backend=vesk-serial host_io_deadline=none serial_loop_ms=5"
              " machine_trace=" +
              (machine_trace ? "enabled" : "disabled") +
              " max_toolpath_input_bytes=" + std::to_string(kMaxToolpathInputBytes));
    serial_flight::note("service_listening",
                        "port=" + std::to_string(port) + " machine_trace=" + (machine_trace ? "true" : "false"));

    OpenConnections connections;
    const Clock::time_point started = Clock::now();
    // Stage scopes are recorded only around passes with browser events (and
    // the pass after one), not on every idle pass; an idle pass without a
    // machine does not sample the session at all.
    bool busy = true;
    try {
        for (;;) {
            if (should_stop()) break;
            const Clock::time_point now = Clock::now();
            if (run_limit_seconds && now - started >= std::chrono::seconds(*run_limit_seconds)) break;

            serial_flight::service_pulse(1);
            // Without a machine the session has nothing to sample until a
            // browser asks for one, which happens on a busy pass.
            if (busy || machine.connected() || machine.snapshot().session != session_state::Disconnected) {
                std::optional<serial_flight::Scope> stage;
                if (busy) stage.emplace("service.controller_tick");
                machine.tick(now);
            }
            serial_flight::service_pulse(2);
            std::vector<WebSocketEvent> events;
            {
                std::optional<serial_flight::Scope> stage;
                if (busy) stage.emplace("service.server_poll");
                events = server.poll();
            }
            for (WebSocketEvent& event : events) {
                serial_flight::service_pulse(3);
                const serial_flight::Scope stage("service.request_dispatch");
                connections.track(event);
                std::string line = request_line(event);
                if (!line.empty()) {
                    serial_flight::note("request", line);
                    log.write(std::move(line));
                }
                gateway.handle(std::move(event), now);
            }
            serial_flight::service_pulse(4);
            {
                std::optional<serial_flight::Scope> stage;
                if (!events.empty()) stage.emplace("service.gateway_tick");
                gateway.tick(now, !events.empty());
            }
            busy = !events.empty();
            serial_flight::service_pulse(5);
            server.wait(kServiceLoopPause);
        }
    } catch (...) {
        const serial_flight::Scope stage("service.exception_cleanup");
        log.write("service_failed shutting_down");
        try {
            const StopStatus before = machine.stop_status();
            gateway.shutdown(Clock::now());
            let_closes_out(server, connections, log);
            let_stop_end(machine, log, before);
        } catch (...) {
        }
        try {
            mqtt.stop();
        } catch (...) {
        }
        try {
            machine.native()->Disconnect();
        } catch (...) {
        }
        throw;
    }

    {
        const serial_flight::Scope stage("service.shutdown");
        const StopStatus before = machine.stop_status();
        gateway.shutdown(Clock::now());
        let_closes_out(server, connections, log);
        let_stop_end(machine, log, before);
        mqtt.stop();
        machine.native()->Disconnect();
        log.write("service_stopped");
    }
    return 0;
}

}  // namespace palvorin::driver

#include "gateway/driver_websocket_gateway.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "diagnostics/serial_flight.hpp"
#include "gateway/action_table.hpp"
#include "gateway/background_work.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/command_records.hpp"
#include "gateway/envelope.hpp"
#include "gateway/gateway_host.hpp"
#include "gateway/gcode_batches.hpp"
#include "gateway/scope_files.hpp"
#include "gateway/toolpath_records.hpp"
#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"
#include "gateway/machine_status.hpp"
#include "gateway/request_values.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "gateway/task_file.hpp"
#include "gcode/program_normalization.hpp"
#include "base/utf8_validator.hpp"
#include "gateway/tasks_directory.hpp"
#include "gateway/user_registration.hpp"
#include "mqtt/mqtt_machine_gateway.hpp"
#include "base/fingerprint.hpp"
#include "https/auth_rules.hpp"
#include "controller/cnc_controller.hpp"
#include "session/acknowledgement_text.hpp"
#include "session/machine_controller.hpp"
#include "session/serial_port_path.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr std::size_t kInstanceIdLength = 24;

constexpr const char* kOnlyLocalConnection = "Only local serial connectionType 1 is implemented";
constexpr const char* kTcpConnectionType = "CNC TCP connectionType 2 is not implemented";
constexpr const char* kMqttConnectionType = "Action is unsupported in MQTT mode";
constexpr const char* kBrowserDisconnected = "Browser disconnected";
constexpr const char* kTransportDisconnected = "Machine transport disconnected";
constexpr const char* kOnlySerialConnection = "Only serial connectionType 1 is implemented";
constexpr const char* kRegisterFirst = "Register user info before accessing the machine";
constexpr const char* kDeviceNotConnected = "Device not connected";
constexpr const char* kOwnedByAnother = "Device is owned by another user";
constexpr const char* kTaskOwnedByAnother = "Task is owned by another user";
constexpr const char* kInvalidPort = "Invalid port";
constexpr const char* kInvalidBaud = "Invalid baudRate";
constexpr double kMinBaud = 1200.0;
constexpr double kMaxBaud = 4000000.0;
constexpr const char* kChangeModel = "Disconnect before changing the machine model";
constexpr const char* kOtherPort = "Disconnect the current port before selecting another";
constexpr const char* kPortDidNotOpen = "Serial port did not open";
constexpr const char* kDisconnectedByUser = "Disconnected by user";
constexpr const char* kNotConnected = "Machine is not connected";
constexpr const char* kCannotJog = "Machine cannot jog in its current state";
constexpr const char* kJogDirection = "Invalid jog direction";
constexpr const char* kJogSize = "Missing jog size";
// GRBL refuses a jog without a distance or a feed ("error:" after the line
// took its place in the buffer); it is refused here before it is written.
constexpr const char* kJogFeed = "Invalid feedRate";
constexpr const char* kJogNoDistance = "Jog distance must not be zero";
constexpr const char* kTaskInterrupted = "Machining task was interrupted";
constexpr const char* kCancellationLost = "Cancellation lost machine confirmation";
// GRBL's line buffer holds 128 bytes including the line end.
constexpr std::size_t kMaxManualCommandBytes = 128;
constexpr std::size_t kMaxConfigSettings = 256;
// At most this many event batches per tick, so a burst cannot hold the loop.
constexpr int kMaxEventBatches = 8;
// A connect whose device never reports a status is given up after this long.
constexpr std::chrono::seconds kConnectTimeout{10};
// Estimates beyond this are treated as unavailable (keeps conversions defined).
constexpr double kMaxEstimateSeconds = 1.0e9;
constexpr int kSessionDisconnected = 0;
constexpr int kSessionReady = 2;
constexpr int kSessionFaulted = 4;
constexpr int kUnlockComplete = 6;
constexpr int kUnlockFailed = 7;
// Programs are prepared for GRBL's 128-byte line buffer (127 bytes and LF).
constexpr std::size_t kProgramWindow = 127;
constexpr std::size_t kMaxScopes = 64;
// A machine whose owner left during a checkpoint move is let go this long
// after the move ended, so that what ended it reaches the machine first.
constexpr std::chrono::milliseconds kReleaseSettle{500};
// A disconnect that stopped the machine waits, after the stop, for the
// machine's first status report (so that a cancel before it completes
// truthfully), at most this long.
constexpr std::chrono::milliseconds kDisconnectSettle{1000};
// Once the stop of a cancel has ended, a status report is waited for this
// long to show the machine at rest; a board that falls silent (or never
// comes to rest) fails the cancel instead of leaving it pending for ever.
constexpr std::chrono::seconds kCancelConfirmationWait{3};
// The touch-screen model, whose jobs go through the screen transfer.
constexpr const char* kScreenModel = "7150 Vane";
// Keys of the messages of which a browser needs only the newest (followed by
// the job id and the status code).
constexpr std::string_view kProgressKey = "CARVE_PROGRESS ";
constexpr std::string_view kStatusKey = "DEVICE_STATUS_CHANGE ";

std::string instance_id() {
    std::random_device random("/dev/urandom");
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    const std::string seed = std::to_string(random()) + ":" + std::to_string(random()) + ":" + std::to_string(ticks);
    return fingerprint_job(seed).substr(0, kInstanceIdLength);
}

// A request's JSON, or null when it is not one (its refusal comes in turn).
nlohmann::json request_or_null(std::string_view text) {
    try {
        return parse_request(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool incomplete(const GatewayOutbound& outbound, const GatewayCallbacks& callbacks,
                const GatewayAuthentication& authentication) {
    return !outbound.send_text || !outbound.close || !callbacks.list_ports || !callbacks.open || !callbacks.close ||
           !callbacks.is_connected || !authentication.submit || !authentication.poll || !authentication.cancel;
}

}  // namespace

class DriverWebSocketGateway::Impl final : public GatewayHost,
                                           public ScreenTransferBridge::Host,
                                           public CheckpointBridge::Host {
public:
    struct Session {
        std::string origin;
        bool authenticated = false;
        bool auth_pending = false;
        bool auth_submitted = false;
        bool awaiting_connect = false;
        TimePoint connect_started{};
        std::string token;
        std::string identity;
        std::string user_id;
        // The userId the registration rules last accepted for this session
        // on the MQTT gateway's request; only that one is ever copied from it.
        std::string mqtt_user_id;
        int connection_type = 1;
        std::string scope;
        std::deque<WebSocketEvent> queued;
        std::uint64_t queued_bytes = 0;
        // Background work whose outcome this connection waits for, and the
        // requests it sent behind it (in order).
        std::size_t deferred = 0;
        std::deque<WebSocketEvent> waiting;
        std::uint64_t waiting_bytes = 0;
        TimePoint opened{};
        TimePoint auth_started{};
        TimePoint last_activity{};
        std::optional<TimePoint> last_ping;
        std::uint32_t missed_pings = 0;
    };

    Impl(GatewayOutbound outbound, MachineController& machine, GatewayAuthentication authentication,
         GatewayCallbacks callbacks, std::string version, std::filesystem::path tasks_directory,
         ToolpathService* toolpath)
        : outbound_(std::move(outbound)),
          machine_(machine),
          controls_(machine),
          auth_(std::move(authentication)),
          callbacks_(std::move(callbacks)),
          version_(std::move(version)),
          instance_id_(instance_id()),
          toolpath_service_(toolpath),
          background_(callbacks_.wake, callbacks_.background_gate) {
        if (tasks_directory.empty()) {
            checkpoint_path_ = java_checkpoint_storage_path();
            tasks_directory_ = default_tasks_directory(checkpoint_path_);
        } else {
            checkpoint_path_ = tasks_directory / kCheckpointFileName;
            tasks_directory_ = std::move(tasks_directory);
        }
        if (incomplete(outbound_, callbacks_, auth_)) throw std::invalid_argument(kIncompleteCallbacks);
        screen_.emplace(*this, machine_, callbacks_.transfer_screen, callbacks_.start_screen_worker);
        checkpoint_.emplace(*this, machine_, controls_, checkpoint_path_, tasks_directory_);
    }

    // ---- Delivery ------------------------------------------------------------

    void send_raw(std::uint64_t connection, std::string_view text) noexcept { send_raw(connection, text, {}); }

    // With a `key`, the text takes the place of the one of that key the
    // connection has not taken yet (GatewayOutbound::send_latest).
    void send_raw(std::uint64_t connection, std::string_view text, std::string_view key) noexcept {
        if (dropped_.contains(connection)) return;
        try {
            if (!key.empty() && outbound_.send_latest) {
                outbound_.send_latest(connection, key, text);
            } else {
                outbound_.send_text(connection, text);
            }
            return;
        } catch (...) {
        }
        drop_failed(connection, kCloseDeliveryFailed);
    }

    void send_binary(std::uint64_t connection, std::string_view bytes) noexcept override {
        if (dropped_.contains(connection)) return;
        try {
            if (outbound_.send_binary) {
                outbound_.send_binary(connection, bytes);
                return;
            }
        } catch (...) {
        }
        drop_failed(connection, kCloseBinaryDeliveryFailed);
    }

    void send_binary(std::uint64_t connection, std::shared_ptr<const std::string> bytes) noexcept override {
        if (!outbound_.send_shared_binary) {
            if (bytes) send_binary(connection, std::string_view(*bytes));
            return;
        }
        if (dropped_.contains(connection)) return;
        try {
            outbound_.send_shared_binary(connection, std::move(bytes));
            return;
        } catch (...) {
        }
        drop_failed(connection, kCloseBinaryDeliveryFailed);
    }

    void send(std::uint64_t connection, const nlohmann::json& envelope) noexcept {
        std::string text;
        try {
            text = serialize_envelope(envelope);
        } catch (...) {
            return;
        }
        send_raw(connection, text);
    }

    void error(std::uint64_t connection, std::string_view type, std::string_view code, std::string_view message) {
        send(connection, error_response(type, code, message));
    }

    void close(std::uint64_t connection, const char* reason) noexcept {
        cancel_auth(connection);
        try {
            outbound_.close(connection, kClosePolicyViolation, reason);
        } catch (...) {
        }
        dropped_.insert(connection);
    }

    void publish(const nlohmann::json& envelope, const std::string& user_id) { publish(envelope, user_id, {}); }

    // With a `key`, a browser that does not read holds only the newest
    // message of that key (send_raw).
    void publish(const nlohmann::json& envelope, const std::string& user_id, std::string_view key) {
        const std::string text = serialize_envelope(envelope);
        for (const auto& [connection, session] : sessions_) {
            if (!session.authenticated || session.user_id.empty() || session.connection_type == 3) continue;
            if (!user_id.empty() && session.user_id != user_id) continue;
            send_raw(connection, text, key);
        }
    }

    // ---- MQTT mode -------------------------------------------------------------

    // Sessions in connection type 3 drive remote devices through the MQTT
    // gateway, which answers through these callbacks. A userId reaches it
    // only through this gateway's own registration rules for that session.
    void attach_mqtt(MqttTransport* transport, GcodeArtifactPublisher* publisher) {
        if (!transport || !publisher) return;
        MqttGatewayCallbacks mqtt_callbacks;
        mqtt_callbacks.send = [this](std::uint64_t connection, const nlohmann::json& message) {
            std::string text;
            try {
                text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } catch (...) {
                return;
            }
            send_raw(connection, text);
        };
        mqtt_callbacks.artifact = [this](std::uint64_t connection,
                                         const std::string& kind) -> std::optional<GcodeArtifactFile> {
            const auto found = sessions_.find(connection);
            if (found == sessions_.end() || !found->second.authenticated) return std::nullopt;
            const File* file = resolve(found->second.scope, kind);
            if (!file) return std::nullopt;
            return GcodeArtifactFile{file->path, file->file_type, file->lease};
        };
        mqtt_callbacks.log = callbacks_.log;
        mqtt_callbacks.register_user = [this](std::uint64_t connection, const std::string& user_id,
                                              const nlohmann::json& request) {
            const auto found = sessions_.find(connection);
            if (found == sessions_.end() || !found->second.authenticated) return false;
            Session& session = found->second;
            try {
                if (registration_user_id(request) != user_id) return false;
                admit_user(credentials_, user_id, request, session.token, session.identity, session.user_id);
            } catch (const std::exception&) {
                return false;
            }
            session.mqtt_user_id = user_id;
            return true;
        };
        mqtt_ = std::make_unique<MqttMachineGateway>(*transport, *publisher, std::move(mqtt_callbacks));
    }

    // ---- Events ----------------------------------------------------------------

    void handle(WebSocketEvent& event, TimePoint now) {
        if (shut_down_) return;
        const std::uint64_t connection = event.client;
        if (event.kind == WebSocketEvent::Kind::closed) {
            cancel_auth(connection);
            dropped_.insert(connection);
            return;
        }
        if (event.kind == WebSocketEvent::Kind::open) {
            open(connection, event.origin, now);
            return;
        }
        const auto found = sessions_.find(connection);
        if (found == sessions_.end()) return;
        Session& session = found->second;
        session.last_activity = now;
        session.last_ping.reset();
        session.missed_pings = 0;

        if (event.kind == WebSocketEvent::Kind::receiving) return;
        if (event.kind == WebSocketEvent::Kind::text && (event.payload == "ping" || event.payload == "pong")) {
            if (event.payload == "ping") send_raw(connection, "pong");
            return;
        }
        if (session.authenticated) {
            deliver(connection, session, event, now);
            return;
        }
        if (session.auth_pending) {
            queue(connection, session, event);
            return;
        }
        if (event.kind == WebSocketEvent::Kind::binary) {
            refuse_unauthenticated(connection);
            return;
        }
        login(connection, session, event.payload, now);
    }

    void open(std::uint64_t connection, const std::string& origin, TimePoint now) {
        if (sessions_.size() >= kMaxGatewaySessions || sessions_.contains(connection)) {
            close(connection, kCloseCapacity);
            return;
        }
        Session& session = sessions_[connection];
        session.opened = now;
        session.last_activity = now;
        const int origin_class = classify_auth_origin(origin);
        // Without permission for connections lacking an Origin, such a
        // connection could never log in: refuse it now instead of letting it
        // hold one of the server's few connections until a time-out.
        if (origin_class == kOriginRefused || (origin_class == kOriginMissing && !auth_.allow_missing_origin)) {
            close(connection, kCloseUnsupportedOrigin);
            return;
        }
        session.origin = origin;
        send(connection, response(kStatusSuccess, kTypeAppVersion, kCodeDriverVersion,
                                  nlohmann::json{{"version", version_}}));
    }

    void queue(std::uint64_t connection, Session& session, const WebSocketEvent& event) {
        const std::uint64_t size = event.payload.size();
        if (session.queued.size() < kMaxQueuedAuthMessages && size <= kMaxQueuedAuthBytes - session.queued_bytes) {
            session.queued.push_back(event);
            session.queued_bytes += size;
            return;
        }
        error(connection, kTypeOther, kCodeAuthFailed, kQueueCapacityMessage);
        close(connection, kCloseQueueOverflow);
    }

    void refuse_unauthenticated(std::uint64_t connection) {
        error(connection, kTypeOther, kCodeNotAuthenticated, kAuthRequiredMessage);
        close(connection, kCloseAuthRequired);
    }

    void login(std::uint64_t connection, Session& session, const std::string& payload, TimePoint now) {
        bool auth_message = false;
        try {
            const nlohmann::json request = parse_request(payload);
            const auto type = request.is_object() ? request.find("type") : request.end();
            auth_message = request.is_object() && type != request.end() && type->is_string() && *type == "auth";
            if (auth_message) {
                const std::string& token = text(request, "token");
                if (!valid_auth_token(token)) throw std::invalid_argument(kInvalidAuthTokenMessage);
                session.token = token;
                session.auth_pending = true;
                session.auth_started = now;
                session.auth_submitted = auth_.submit(connection, session.token, session.origin);
                return;
            }
        } catch (const std::exception&) {
            // The error's own text may describe the token: it is not sent.
            session.auth_pending = false;
            session.token.clear();
            error(connection, kTypeOther, kCodeInvalidAuthRequest, kInvalidAuthRequestMessage);
            close(connection, kCloseAuthRejected);
            return;
        }
        refuse_unauthenticated(connection);
    }

    // ---- Requests of authenticated connections ------------------------------------

    void route(std::uint64_t connection, WebSocketEvent& event, TimePoint now) {
        if (event.kind == WebSocketEvent::Kind::binary) {
            // Toolpath inputs and batch files; everything else, an empty
            // frame included, is a task G-code upload (or refused as one).
            if (!binary_upload(connection, event, now)) upload(connection, event.payload);
            return;
        }
        try {
            const nlohmann::json request = parse_request(event.payload);
            if (!request.is_object() || !request.contains("action")) throw std::invalid_argument(kMissingAction);
            dispatch(connection, request, now);
        } catch (const std::exception& failure) {
            error(connection, kTypeOther, kCodeMalformedRequest, failure.what());
        }
    }

    // A request of an authenticated connection: routed now, or, while the
    // connection waits for its own background work, kept in order behind
    // it. Machine controls never wait: they run at once.
    void deliver(std::uint64_t connection, Session& session, WebSocketEvent& event, TimePoint now) {
        if (session.deferred == 0 && session.waiting.empty()) {
            route(connection, event, now);
            return;
        }
        if (event.kind == WebSocketEvent::Kind::text) {
            nlohmann::json request = request_or_null(event.payload);
            const auto found = request.is_object() ? request.find("action") : request.end();
            const std::string action = found != request.end() && found->is_string() ? found->get<std::string>() : "";
            if (immediate_control(action)) {
                if (stop_request(action, request)) withdraw_starts(connection, session);
                try {
                    dispatch(connection, request, now);
                } catch (const std::exception& failure) {
                    error(connection, kTypeOther, kCodeMalformedRequest, failure.what());
                }
                return;
            }
        }
        const std::uint64_t size = event.payload.size();
        if (session.waiting.size() >= kMaxWaitingRequests || size > kMaxWaitingRequestBytes - session.waiting_bytes) {
            error(connection, kTypeOther, kCodeMalformedRequest, kWaitingRequestsFull);
            close(connection, kCloseWaitingRequestsFull);
            return;
        }
        session.waiting_bytes += size;
        session.waiting.push_back(std::move(event));
    }

    // Machine controls: every control action except those that run a task
    // file (carve, frame: they must see the files sent before them), and
    // disconnect, which stops a moving machine.
    static bool immediate_control(const std::string& action) {
        return (machine_control_action(action) && action != "carve" && action != "frame") || action == "disconnect";
    }

    // A control that stops or holds the machine.
    static bool stop_request(const std::string& action, const nlohmann::json& request) {
        if (action == "cancel" || action == "softReset" || action == "disconnect" || action == "pause" ||
            action == "hold") {
            return true;
        }
        const auto stops = [](long long byte) { return byte == 0x18 || byte == '!'; };
        if (action == "realtimeCommand") {
            const auto byte = request.find("byte");
            return byte != request.end() && byte->is_number_integer() && stops(byte->get<long long>());
        }
        if (action == "manualCommand" || action == "mdi") {
            const auto command = request.find("command");
            if (command == request.end() || !command->is_string()) return false;
            const std::string& line = command->get_ref<const std::string&>();
            return line.size() == 1 && stops(line[0]);
        }
        return false;
    }

    // A stop withdraws the carves and frames still waiting behind the
    // connection's background work: they would start the machine after it.
    void withdraw_starts(std::uint64_t connection, Session& session) {
        std::deque<WebSocketEvent> kept;
        std::vector<std::string> withdrawn;
        for (WebSocketEvent& waiting : session.waiting) {
            if (waiting.kind == WebSocketEvent::Kind::text) {
                const nlohmann::json request = request_or_null(waiting.payload);
                const auto action = request.is_object() ? request.find("action") : request.end();
                if (action != request.end() && action->is_string() && (*action == "carve" || *action == "frame")) {
                    session.waiting_bytes -= waiting.payload.size();
                    withdrawn.push_back(action->get<std::string>());
                    continue;
                }
            }
            kept.push_back(std::move(waiting));
        }
        session.waiting = std::move(kept);
        for (const std::string& action : withdrawn) {
            const ActionSpec& row = spec(action);
            error(connection, row.type, row.error_code, kWithdrawnByStop);
        }
    }

    // ---- Background work ------------------------------------------------------------

    void run_off_loop(std::uint64_t connection, BackgroundWork::Job job) override {
        if (connection != 0) {
            const auto found = sessions_.find(connection);
            if (found == sessions_.end() || dropped_.contains(connection)) return;
            ++found->second.deferred;
        }
        background_.submit(connection, [this, connection, job = std::move(job)]() -> BackgroundWork::Apply {
            BackgroundWork::Apply outcome;
            try {
                outcome = job();
            } catch (...) {
                outcome = nullptr;
            }
            return [this, connection, outcome = std::move(outcome)] { off_loop_done(connection, outcome); };
        });
    }

    // On the loop: what a background job handed back. A connection that
    // has gone gets nothing (what the job wrote goes with its outcome); one
    // that is still there gets it, then its waiting requests in order.
    void off_loop_done(std::uint64_t connection, const BackgroundWork::Apply& outcome) {
        if (connection == 0) {
            if (outcome) outcome();
            return;
        }
        const auto found = sessions_.find(connection);
        if (found == sessions_.end() || dropped_.contains(connection)) return;
        if (found->second.deferred > 0) --found->second.deferred;
        if (outcome) outcome();
        resume_waiting(connection, background_now_);
    }

    void resume_waiting(std::uint64_t connection, TimePoint now) {
        for (;;) {
            const auto found = sessions_.find(connection);
            if (found == sessions_.end() || dropped_.contains(connection)) return;
            Session& session = found->second;
            if (session.deferred > 0 || session.waiting.empty()) return;
            WebSocketEvent event = std::move(session.waiting.front());
            session.waiting.pop_front();
            session.waiting_bytes -= event.payload.size();
            route(connection, event, now);
        }
    }

    // Applies one outcome of the background work per pass, so that the loop
    // answers everybody else in between.
    bool apply_background(TimePoint now) {
        for (BackgroundWork::Apply& outcome : background_.take()) outcomes_.push_back(std::move(outcome));
        if (outcomes_.empty()) return false;
        const BackgroundWork::Apply outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
        background_now_ = now;
        if (outcome) outcome();
        return true;
    }

    void dispatch(std::uint64_t connection, const nlohmann::json& request, TimePoint now) {
        machine_tick(now);
        const std::string& action = text(request, "action");
        if (action == "mergeGcodeBatch" || action == "getMergedGcode") {
            batches_.action(connection, sessions_.at(connection).scope, request, action);
            return;
        }
        const ActionSpec& row = spec(action);
        try {
            Session& session = sessions_.at(connection);
            if (action == "serials") {
                nlohmann::json ports = nlohmann::json::array();
                for (std::string& port : callbacks_.list_ports()) ports.push_back(std::move(port));
                send(connection, response(kStatusSuccess, row.type, row.success_code,
                                          nlohmann::json{{"ports", std::move(ports)}}));
                return;
            }
            if (action == "cancelGeneration") {
                cancel_generation(connection, session);
                return;
            }
            if (action == "checkDriverVersion") {
                send(connection, response(kStatusSuccess, row.type, row.success_code,
                                          nlohmann::json{{"version", version_}}));
                return;
            }
            if (mqtt_) {
                const bool handled = mqtt_->handle(connection, request, session.token, now);
                session.connection_type = mqtt_->connection_type(connection);
                if (handled) {
                    const std::string user = mqtt_->user_id(connection);
                    if (!user.empty() && user == session.mqtt_user_id) session.user_id = user;
                    if (action == "registerUserInfo" && !session.scope.empty()) {
                        toolpath_results_.replay(connection, session.scope);
                    }
                    return;
                }
            }
            if (session.connection_type == 2) throw std::invalid_argument(kTcpConnectionType);
            if (session.connection_type == 3) throw std::invalid_argument(kMqttConnectionType);
            if (action == "registerUserInfo") {
                register_machine_user(session, request);
                send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
                announce_to_registered(connection, session, now);
                if (!session.scope.empty()) toolpath_results_.replay(connection, session.scope);
                return;
            }
            if (action == "cancel" && toolpath_records_.busy(session.scope) &&
                (session.user_id.empty() || !machine_active())) {
                cancel_generation(connection, session);
                return;
            }
            if (screen_->running()) throw std::logic_error(kScreenControlsLocked);
            if (action == "changeConnectionType") {
                registered(session);
                if (number(request, "connectionType", 0.0, false) != 1.0) {
                    throw std::invalid_argument(kOnlySerialConnection);
                }
                send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
                return;
            }
            if (action == "connect") {
                connect(connection, session, request, now);
                return;
            }
            if (action == "disconnect") {
                if (disconnect(connection, session, now)) disconnect_reply(connection);
                return;
            }
            if (CheckpointBridge::checkpoint_action(action)) {
                checkpoint_->request(connection, action, request, now);
                return;
            }
            if (checkpoint_->busy() && action != "cancel" && action != "softReset") {
                throw std::logic_error(kCheckpointBusyControls);
            }
            if (!machine_control_action(action)) {
                if (!in_action_table(action) && action != "cancelGeneration") {
                    error(connection, kTypeOther, kCodeUnsupportedAction, kUnsupportedActionMessage);
                } else {
                    error(connection, row.type, row.error_code, kNotInThisBuild);
                }
                return;
            }
            require_owner(session);
            update_unlock();
            control(connection, session, action, request, row, now);
        } catch (const std::exception& failure) {
            error(connection, row.type, row.error_code, failure.what());
        }
    }

    // ---- Machine control ------------------------------------------------------------

    static bool machine_control_action(std::string_view action) {
        static const std::set<std::string_view> kControls = {
            "home",      "unlock",       "jog",         "jogToPosition",   "resetXY",          "resetZ",
            "spindle",   "unSpindle",    "manualCommand", "softReset",     "hold",             "recover",
            "carve",     "pause",        "resume",      "cancel",          "jogXYZ",           "jogCancel",
            "realtimeCommand", "feedOverride", "spindleOverride", "setZero", "mdi",           "laser",
            "unLaser",   "zProbe",       "frame",       "machineConfigRead", "machineConfigWrite",
            "machineControlResult"};
        return kControls.contains(action);
    }

    static void registered(const Session& session) {
        if (session.user_id.empty()) throw std::logic_error(kRegisterFirst);
    }

    void require_owner(const Session& session) const { owner_gate(session); }

    void owner_gate(const Session& session) const {
        registered(session);
        if (!callbacks_.is_connected()) throw std::logic_error(kDeviceNotConnected);
        if (owner_ != session.user_id) throw std::logic_error(kOwnedByAnother);
        if (job_ && job_->running && job_->user_id != session.user_id) throw std::logic_error(kTaskOwnedByAnother);
    }

    static void accepted(bool ok, const char* refusal) {
        if (!ok) throw std::logic_error(refusal);
    }

    void connect(std::uint64_t connection, Session& session, const nlohmann::json& request, TimePoint now) {
        if (request.contains("userId")) register_machine_user(session, request);
        registered(session);
        if (!owner_.empty() && owner_ != session.user_id) throw std::logic_error(kOwnedByAnother);
        if (screen_->holding(now)) throw std::logic_error(kScreenHoldMessage);
        std::string model;
        if (request.contains("modelName")) model = text(request, "modelName");
        const std::string& given = text(request, "port");
        if (given.empty() || given.size() > kMaxSerialPortNameBytes) throw std::invalid_argument(kInvalidPort);
        // Checked here as well as by the host: no callback sees a name that
        // could address anything but a serial device.
        const std::string port = normalize_serial_port(given);
        const double baud = number(request, "baudRate", 115200.0, true);
        if (baud < kMinBaud || baud > kMaxBaud || std::floor(baud) != baud) {
            throw std::invalid_argument(kInvalidBaud);
        }
        if (callbacks_.is_connected()) {
            if (!model.empty() && model != model_name_) throw std::logic_error(kChangeModel);
            if (port != port_name_) throw std::logic_error(kOtherPort);
            owner_ = session.user_id;
        } else {
            callbacks_.open(port, static_cast<std::uint32_t>(baud));
            if (!callbacks_.is_connected()) throw std::runtime_error(kPortDidNotOpen);
            port_name_ = port;
            model_name_ = model;
            owner_ = session.user_id;
            transport_open_ = true;
            controls_.set_connection_info(port, static_cast<int>(baud));
            machine_.begin_session(now);
            commands_.clear();
        }
        session.awaiting_connect = true;
        session.connect_started = now;
        if (ready_for_use(now)) {
            ready_response(connection);
            session.awaiting_connect = false;
        }
    }

    // The connect reply tells the browser that the machine can be used: it
    // reports its state and what the connect set off (the answers to the
    // line ends, the build-info query) is over, so that a program or a jog
    // sent on the reply is not refused as long as that lasts.
    bool ready_for_use(TimePoint now) const {
        if (machine_.snapshot().session != kSessionReady || !machine_.fresh_status(now)) return false;
        const CncController* core = machine_.native();
        return core == nullptr || core->ConnectExchangeDone();
    }

    // Closing the port alone would leave GRBL running out what it holds
    // unattended: a machine that moves or holds work is stopped first (feed
    // hold, then the soft reset once it stands), and the port is closed and
    // the reply sent once that stop has ended (machine_tick). True when the
    // machine was let go at once and the reply is due now.
    bool disconnect(std::uint64_t connection, Session& session, TimePoint now) {
        require_owner(session);
        if (checkpoint_->busy()) {
            // A checkpoint move may have begun after the last report.
            stop_machine(now);
        } else if (controls_.availability().stop) {
            controls_.stop(now);
        }
        if (job_ && job_->running) {
            job_->final_progress = progress_data(now);
            job_->running = false;
            job_->error = kDisconnectedByUser;
            publish(response(kStatusError, "CARVE_ERROR", "23330007",
                             nlohmann::json{{"fileName", job_->file_name}, {"message", kDisconnectedByUser}}),
                    job_->user_id);
        }
        if (machine_.stopping() || !disconnecting_.empty()) {
            disconnecting_.insert(connection);
            return false;
        }
        release_machine(kDisconnectedByUser, false);
        return true;
    }

    void disconnect_reply(std::uint64_t connection) {
        const ActionSpec& row = spec("disconnect");
        send(connection, response(kStatusSuccess, row.type, "21000006",
                                  nlohmann::json{{"isConnected", false},
                                                 {"state", "DISCONNECTED"},
                                                 {"status", "DISCONNECTED"}}));
    }

    // The stop a disconnect began has ended and the machine has reported
    // where it stands (or did not within kDisconnectSettle): the port is
    // closed and every waiting disconnect answered.
    void finish_disconnect(TimePoint now) {
        if (machine_.stopping()) return;
        if (!disconnect_settle_) disconnect_settle_ = now;
        const bool reported = machine_.snapshot().session == kSessionReady && machine_.fresh_status(now);
        if (!reported && machine_.connected() && now - *disconnect_settle_ < kDisconnectSettle) return;
        if (cancel_id_) cancel_completion(now);
        if (transport_open_) release_machine(kDisconnectedByUser, false);
        const std::set<std::uint64_t> waiting = std::move(disconnecting_);
        disconnecting_.clear();
        disconnect_settle_.reset();
        for (const std::uint64_t connection : waiting) {
            if (connection_open(connection)) disconnect_reply(connection);
        }
    }

    void control(std::uint64_t connection, Session& session, const std::string& action, const nlohmann::json& request,
                 const ActionSpec& row, TimePoint now) {
        if (action == "unlock") {
            unlock(connection, session, now);
            return;
        }
        if (action == "cancel") {
            cancel(connection, session, row, now);
            return;
        }
        if (action == "carve") {
            carve(connection, session, request, row, now);
            return;
        }
        if (action == "frame") frame(session, request, now);
        if (action == "machineControlResult") {
            send(connection, response(kStatusSuccess, row.type, row.success_code, control_result()));
            return;
        }
        if (action == "pause" || action == "hold") {
            accepted(controls_.pause(), "Machine cannot pause in its current state");
        } else if (action == "resume" || action == "recover") {
            accepted(controls_.resume(now), "Machine cannot resume in its current state");
        } else if (action == "softReset") {
            if (job_ && job_->running) job_->final_progress = progress_data(now);
            accepted(controls_.soft_reset(now), kNotConnected);
            commands_.clear();
        } else if (action == "jog" || action == "jogXYZ") {
            float x = 0.0f;
            float y = 0.0f;
            float z = 0.0f;
            if (action == "jog") {
                const auto direction = request.find("direction");
                if (direction == request.end() || !direction->is_string()) throw std::invalid_argument(kJogDirection);
                const std::string& axis = direction->get_ref<const std::string&>();
                if (axis != "X" && axis != "Y" && axis != "Z") throw std::invalid_argument(kJogDirection);
                const auto size = request.find("size");
                if (size == request.end() || size->is_null()) throw std::invalid_argument(kJogSize);
                const float distance = motion_float(size->is_object() ? motion_number(*size, "value", 0.0, false)
                                                                       : motion_number(request, "size", 0.0, false));
                (axis == "X" ? x : axis == "Y" ? y : z) = distance;
            } else {
                x = motion_float(motion_number(request, "x", 0.0, true));
                y = motion_float(motion_number(request, "y", 0.0, true));
                z = motion_float(motion_number(request, "z", 0.0, true));
            }
            const std::int32_t feed = motion_integer(motion_number(request, "feedRate", 0.0, false));
            jog(x, y, z, feed, now);
        } else if (action == "jogCancel") {
            accepted(controls_.jog_cancel(), kNotConnected);
        } else if (action == "jogToPosition") {
            const double x = motion_number(request, "x", 0.0, false);
            const double y = motion_number(request, "y", 0.0, false);
            const std::int32_t feed = motion_integer(motion_number(request, "feedRate", 2000.0, true));
            const auto work = machine_.work_position();
            if (!work) throw std::logic_error("Machine work position is unavailable");
            jog(motion_float(x - (*work)[0]), motion_float(y - (*work)[1]), 0.0f, feed, now);
        } else if (action == "spindle") {
            const std::int32_t speed = motion_integer(motion_number(request, "speed", 10000.0, true));
            accepted(controls_.set_spindle(true, speed, now), "Machine cannot enable the spindle in its current state");
        } else if (action == "unSpindle") {
            accepted(controls_.set_spindle(false, 0, now), "Spindle is not enabled");
        } else if (action == "laser" || action == "unLaser") {
            const std::int32_t power = motion_integer(motion_number(request, "power", 10.0, true));
            accepted(controls_.set_laser(action == "laser", power, now),
                     "Machine cannot control the laser in its current state");
        } else if (action == "home") {
            accepted(controls_.home(now), "Machine cannot home in its current state");
        } else if (action == "resetXY" || action == "resetZ" || action == "setZero") {
            const std::string axis = action == "resetXY" ? "XY" : action == "resetZ" ? "Z" : text(request, "axis");
            accepted(controls_.set_zero(axis, now), "Machine cannot set zero in its current state or axis is invalid");
        } else if (action == "manualCommand" || action == "mdi") {
            manual_command(text(request, "command"), now);
        } else if (action == "realtimeCommand" || action == "feedOverride" || action == "spindleOverride") {
            realtime_command(action, request, now);
        } else if (action == "zProbe") {
            const float plate = motion_float(motion_number(request, "plateThickness", 0.0, false));
            const float travel = motion_float(motion_number(request, "maxTravel", 0.0, false));
            accepted(controls_.z_probe(plate, travel, now), "Machine cannot probe or probe parameters are invalid");
            operation_started("zProbe", session.user_id);
        } else if (action == "machineConfigRead" || action == "machineConfigWrite") {
            configuration(action, request, now);
            operation_started("configuration", session.user_id);
        }
        send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
    }

    void jog(float x, float y, float z, std::int32_t feed, TimePoint now) {
        if (feed <= 0) throw std::invalid_argument(kJogFeed);
        if (x == 0.0f && y == 0.0f && z == 0.0f) throw std::invalid_argument(kJogNoDistance);
        accepted(controls_.jog(x, y, z, feed, now), kCannotJog);
    }

    void manual_command(const std::string& command, TimePoint now) {
        if (command.size() == 1 && (command[0] == 0x18 || command[0] == '!' || command[0] == '?' ||
                                    command[0] == '~')) {
            accepted(controls_.realtime(static_cast<std::uint8_t>(command[0]), now),
                     "Machine cannot accept this real-time command");
            return;
        }
        // A line break or a real-time byte inside the line would reach GRBL
        // outside the character count; the core would drop the line while
        // the facade reports it accepted.
        const bool sendable = !command.empty() && command.size() < kMaxManualCommandBytes &&
                              std::none_of(command.begin(), command.end(), [](char c) {
                                  const auto byte = static_cast<unsigned char>(c);
                                  return byte < 0x20 || byte == 0x7F || byte >= 0x80 || c == '?' || c == '!' ||
                                         c == '~';
                              });
        accepted(sendable && controls_.mdi(command, now), "Machine cannot accept this manual command");
    }

    void realtime_command(const std::string& action, const nlohmann::json& request, TimePoint now) {
        const std::int32_t byte = motion_integer(number(request, "byte", 0.0, false));
        bool valid = realtime_command_byte(byte);
        if (action == "feedOverride") valid = byte >= 0x90 && byte <= 0x94;
        if (action == "spindleOverride") valid = byte >= 0x99 && byte <= 0x9E;
        if (!valid) throw std::invalid_argument("Invalid real-time command byte");
        accepted(controls_.realtime(static_cast<std::uint8_t>(byte), now),
                 "Real-time command is unsupported by the connected firmware or machine state");
    }

    void configuration(const std::string& action, const nlohmann::json& request, TimePoint now) {
        constexpr const char* kRefused = "Machine cannot read/write configuration or a setting is invalid";
        if (action == "machineConfigRead") {
            accepted(controls_.read_configuration(now), kRefused);
            return;
        }
        const auto settings = request.find("settings");
        if (settings == request.end() || !settings->is_array() || settings->size() > kMaxConfigSettings) {
            throw std::invalid_argument("Expected an array of at most 256 GRBL settings");
        }
        std::vector<GrblMachineSetting> values;
        for (const nlohmann::json& entry : *settings) {
            if (!entry.is_object()) throw std::invalid_argument("Expected an array of at most 256 GRBL settings");
            values.push_back(GrblMachineSetting{motion_integer(number(entry, "number", 0.0, false)),
                                                text(entry, "value")});
        }
        accepted(controls_.write_configuration(values, now), kRefused);
    }

    void operation_started(const std::string& name, const std::string& user_id) {
        operation_users_[name] = user_id;
        operation_texts_.erase(name);
    }

    void unlock(std::uint64_t connection, const Session& session, TimePoint now) {
        const bool joining = pending_unlock_ && pending_unlock_->user_id == session.user_id && machine_.unlocking();
        if (!joining) accepted(controls_.unlock(now), "Machine cannot unlock in its current state");
        if (machine_.snapshot().unlock_phase == kUnlockFailed) throw std::logic_error(machine_.snapshot().message);
        if (!pending_unlock_) pending_unlock_ = PendingUnlock{session.user_id, {}, 0};
        pending_unlock_->connections.insert(connection);
        pending_unlock_->published_phase = 0;
        update_unlock();
    }

    void cancel(std::uint64_t connection, const Session& session, const ActionSpec& row, TimePoint now) {
        if (!controls_.availability().stop) throw std::logic_error("No active task to cancel");
        // The job is touched only once the machine accepted the stop: a
        // refused stop leaves the job running and still reported.
        accepted(controls_.stop(now), "Machine cannot stop in its current state");
        cancelled_job_.clear();
        if (job_ && job_->running) {
            cancelled_job_ = job_->job_id;
            job_->final_progress = progress_data(now);
            job_->running = false;
            job_->cancel_requested = true;
        }
        commands_.clear();
        cancel_id_ = "cancel-" + std::to_string(++sequence_);
        cancel_user_ = session.user_id;
        const nlohmann::json envelope =
            response(kStatusSuccess, row.type, row.success_code,
                     nlohmann::json{{"cancelId", *cancel_id_}, {"connectionType", 1}, {"operation", "carve.cancel"},
                                    {"phase", "accepted"}, {"targetMachineState", "IDLE"}, {"terminal", false}});
        if (job_ && !cancelled_job_.empty() && job_->job_id == cancelled_job_) job_->cancel_result = envelope;
        send(connection, envelope);
    }

    nlohmann::json control_result() {
        return nlohmann::json{{"configuration", operation_result(controls_.configuration_result())},
                              {"controls", control_flags(controls_.availability())},
                              {"feedOverrideSupported", machine_.feed_override_supported()},
                              {"frame", operation_result(controls_.frame_result())},
                              {"laserEnabled", controls_.laser_enabled()},
                              {"probeCalibrated", controls_.probe_calibrated()},
                              {"spindleEnabled", controls_.spindle_enabled()},
                              {"spindleOverrideSupported", machine_.spindle_override_supported()},
                              {"zProbe", operation_result(controls_.probe_result())}};
    }

    // ---- Task files ------------------------------------------------------------------

    using File = TaskFile;

    // What an upload's check and writing off the loop hands back: the task
    // file and, when the writing changed the text, the bytes as sent, both
    // under temporary names; or the text that refuses the upload.
    struct PreparedUpload {
        std::string failure;
        std::optional<StagedTaskFile> file;
        std::optional<StagedTaskFile> sent;
    };

    // The upload rules that hang on the gateway's state: checked when the
    // frame arrives and again when its file is stored.
    void upload_allowed(const Session& session) const {
        registered(session);
        if (session.scope.empty()) throw std::logic_error("Authenticate before generating toolpaths");
    }

    void upload_unlocked(const Session& session) const {
        if (task_files_locked()) {
            throw std::logic_error("Cannot replace uploaded task files while the machine is active");
        }
        if (toolpath_records_.busy(session.scope)) {
            throw std::logic_error("Cancel the pending toolpath generation before uploading G-code");
        }
    }

    // `frame` is consumed: it moves to the background worker, which checks,
    // normalizes and writes it; store_upload applies the outcome.
    void upload(std::uint64_t connection, std::string& frame) {
        try {
            const Session& session = sessions_.at(connection);
            upload_allowed(session);
            if (frame.empty()) throw std::invalid_argument("Empty binary upload");
            upload_unlocked(session);
            const auto kind = static_cast<unsigned char>(frame.front());
            const char* file_type = kind == 1 ? "gcode" : kind == 7 ? "roughing" : kind == 8 ? "finishing" : nullptr;
            if (!file_type) {
                throw std::invalid_argument("This binary operation belongs to an unsupported external service");
            }
            run_off_loop(connection, [this, connection, file_type, frame = std::move(frame),
                                      directory = tasks_directory_]() mutable -> BackgroundWork::Apply {
                auto prepared = std::make_shared<PreparedUpload>();
                try {
                    prepare_upload(frame, directory, *prepared);
                } catch (const std::exception& failure) {
                    prepared->failure = failure.what();
                    prepared->file.reset();
                    prepared->sent.reset();
                }
                std::string().swap(frame);
                return [this, connection, file_type, prepared] { store_upload(connection, file_type, *prepared); };
            });
        } catch (const std::exception& failure) {
            error(connection, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", failure.what());
        }
    }

    // Off the loop: reads nothing but its arguments.
    static void prepare_upload(const std::string& frame, const std::filesystem::path& directory,
                               PreparedUpload& prepared) {
        const std::string_view received = std::string_view(frame).substr(1);
        if (!is_valid_utf8(received) || received.find('\0') != std::string_view::npos) {
            throw std::invalid_argument("G-code upload is not valid UTF-8");
        }
        std::string text = normalize_upload_text(received);
        check_gcode(text, kProgramWindow);
        prepare_private_directory(directory);
        prepared.file.emplace(directory, text);
        // The touch screen is sent the bytes as sent; they stay on disk, not
        // in memory.
        if (text != received) prepared.sent.emplace(directory, received);
    }

    void store_upload(std::uint64_t connection, const char* file_type, PreparedUpload& prepared) {
        try {
            if (!prepared.failure.empty()) throw std::runtime_error(prepared.failure);
            Session& session = sessions_.at(connection);
            upload_allowed(session);
            upload_unlocked(session);
            require_scope_capacity(session.scope);
            File file;
            file.bytes = prepared.file->bytes();
            file.file_type = file_type;
            file.path = tasks_directory_ / ("gcode-" + instance_id_ + "-" +
                                            fingerprint_job(session.user_id).substr(0, 16) + "-" +
                                            std::to_string(++sequence_) + ".gc");
            prepared.file->name(file.path);
            if (prepared.sent) {
                file.sent = sent_bytes_path(file.path);
                file.sent_bytes = prepared.sent->bytes();
                try {
                    prepared.sent->name(file.sent);
                } catch (...) {
                    std::error_code ignored;
                    std::filesystem::remove(file.path, ignored);
                    throw;
                }
            }
            file.lease = retain_task_file(file.path, file.sent);
            task_upload_stored(session.scope);
            ScopeFiles& scope = scopes_[session.scope];
            if (file.file_type == "gcode") {
                scope.files.erase("roughing");
                scope.files.erase("finishing");
            } else if (file.file_type == "roughing") {
                scope.files.erase("finishing");
            }
            if (file.file_type != "finishing" || !scope.files.contains("roughing")) scope.default_type = file_type;
            const std::string name = file.path.filename().string();
            scope.files[file_type] = std::move(file);
            checkpoint_->forget(connection);
            send(connection, response(kStatusSuccess, "GCODE_FILE_SAVED", "23000001",
                                      nlohmann::json{{"fileName", name}, {"fileType", file_type}}));
        } catch (const std::exception& failure) {
            error(connection, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", failure.what());
        }
    }

    // ---- Toolpath generations and batches ---------------------------------------------

    bool holds_state(const std::string& scope) const {
        const auto files = scopes_.find(scope);
        return (files != scopes_.end() && !files->second.files.empty()) || toolpath_records_.holds(scope) ||
               batches_.holds(scope);
    }

    void require_scope_capacity(const std::string& scope) override {
        if (holds_state(scope)) return;
        std::set<std::string> holders;
        for (const auto& [key, files] : scopes_) {
            if (!files.files.empty()) holders.insert(key);
        }
        for (const auto& [key, record] : toolpath_records_.generations) holders.insert(key);
        for (const auto& [key, assembly] : toolpath_records_.assemblies) holders.insert(key);
        batches_.collect_scopes(holders);
        if (holders.size() >= kMaxScopes) {
            throw std::logic_error("Toolpath identity storage capacity reached");
        }
    }

    void clear_files(const std::string& scope) override {
        batches_.clear(scope);
        const auto found = scopes_.find(scope);
        if (found != scopes_.end()) scopes_.erase(found);
    }

    // A task upload is about to replace files: a paired inlay's four files go
    // first, the merged batch stops resolving, the generation is forgotten.
    void task_upload_stored(const std::string& scope) {
        const auto generation = toolpath_records_.generations.find(scope);
        if (generation != toolpath_records_.generations.end() && paired_inlay(generation->second.tool_config)) {
            clear_files(scope);
        }
        batches_.forget_merge(scope);
        toolpath_records_.generations.erase(scope);
    }

    bool binary_upload(std::uint64_t connection, WebSocketEvent& event, TimePoint now) {
        if (event.payload.empty()) return false;
        const auto kind = static_cast<unsigned char>(event.payload.front());
        const std::string& scope = sessions_.at(connection).scope;
        if (kind == 0 || kind == 2 || kind == 3 || kind == 4) {
            toolpath_uploads_.upload(connection, event.payload, now, event.duration_ms, scope,
                                     sessions_.at(connection).token);
            return true;
        }
        if (kind == 6) {
            batches_.upload(connection, scope, event.payload);
            return true;
        }
        return false;
    }

    void cancel_generation(std::uint64_t connection, const Session& session) {
        if (session.scope.empty()) throw std::logic_error(kAuthenticateForToolpaths);
        toolpath_results_.cancel(session.scope);
        send(connection, response(kStatusSuccess, kTypeOther, kCodeGenericSuccess,
                                  nlohmann::json{{"operation", "toolpath.cancel"}, {"terminal", true}}));
    }

    // A carve runs only a finished generation's files.
    void generation_gate(const std::string& scope) const {
        if (toolpath_records_.assemblies.contains(scope)) throw std::logic_error("Toolpath upload is incomplete");
        const auto found = toolpath_records_.generations.find(scope);
        if (found == toolpath_records_.generations.end()) return;
        if (found->second.active) throw std::logic_error("Toolpath generation is not complete");
        if (!found->second.error.empty()) {
            throw std::logic_error("Latest toolpath generation failed; upload or generate a new file before machining");
        }
    }

    bool binary_delivery() const override {
        return static_cast<bool>(outbound_.send_binary) || static_cast<bool>(outbound_.send_shared_binary);
    }

    std::vector<std::uint64_t> scope_connections(const std::string& scope) const override {
        std::vector<std::uint64_t> connections;
        for (const auto& [connection, session] : sessions_) {
            if (session.authenticated && session.scope == scope && !dropped_.contains(connection)) {
                connections.push_back(connection);
            }
        }
        return connections;
    }

    bool task_files_locked() const override { return machine_active() || (job_ && job_->running); }
    std::uint64_t next_sequence() override { return ++sequence_; }
    const std::string& gateway_instance_id() const override { return instance_id_; }
    const std::filesystem::path& task_directory() const override { return tasks_directory_; }
    std::map<std::string, ScopeFiles>& scope_files() override { return scopes_; }

    void discard_resume(std::uint64_t connection) override { checkpoint_->forget(connection); }

    bool select_program(const File& file) {
        // Loaded again when it cannot start as it is (a job an alarm halted).
        if (loaded_program_ && *loaded_program_ == file.path && controls_.availability().start) return true;
        if (!controls_.load_program_file(file.path)) return false;
        loaded_program_ = file.path;
        return true;
    }

    // The task file a carve or frame of `file_type` runs; nullptr when none.
    const File* resolve(const std::string& scope_key, std::string file_type) const {
        const auto scope = scopes_.find(scope_key);
        if (scope == scopes_.end() || scope->second.files.empty()) return nullptr;
        const std::string fallback = scope->second.default_type.empty() ? "gcode" : scope->second.default_type;
        if (file_type != "roughing" && file_type != "finishing") file_type = fallback;
        auto found = scope->second.files.find(file_type);
        if (found == scope->second.files.end() && file_type == "roughing") found = scope->second.files.find(fallback);
        return found == scope->second.files.end() ? nullptr : &found->second;
    }

    void frame(const Session& session, const nlohmann::json& request, TimePoint now) {
        const auto scope = scopes_.find(session.scope);
        std::string fallback = "gcode";
        if (scope != scopes_.end() && !scope->second.default_type.empty()) fallback = scope->second.default_type;
        const std::string file_type = request.contains("fileType") ? text(request, "fileType") : fallback;
        const File* file = nullptr;
        if (scope != scopes_.end()) {
            const auto found = scope->second.files.find(file_type);
            if (found != scope->second.files.end()) file = &found->second;
        }
        if (!file) throw std::logic_error("No uploaded G-code for frame bounds");
        accepted(select_program(*file) && controls_.frame(now),
                 "Machine cannot frame in its current state or no toolpath bounds exist");
        operation_started("frame", session.user_id);
    }

    void carve(std::uint64_t connection, const Session& session, const nlohmann::json& request,
               const ActionSpec& row, TimePoint now) {
        if (job_ && job_->running) throw std::logic_error("A machining task is already active");
        if (checkpoint_->resume_pending(connection)) {
            if (model_name_ == kScreenModel) throw std::logic_error(kScreenCannotResume);
            checkpoint_->enter(connection, now);
            return;
        }
        generation_gate(session.scope);
        const auto data = request.find("data");
        const nlohmann::json& source = data != request.end() && data->is_object() ? *data : request;
        const std::string file_type = source.contains("fileType") ? text(source, "fileType") : "gcode";
        if (file_type == "batch" && !batches_.merged_available(session.scope)) {
            throw std::logic_error("Batch merged G-code file not available");
        }
        const File* file = resolve(session.scope, file_type);
        if (!file) throw std::logic_error("No uploaded G-code for requested fileType");
        if (model_name_ == kScreenModel) {
            const std::string compression =
                source.contains("screenCompression") ? text(source, "screenCompression") : "deflate";
            if (compression != "deflate" && compression != "none") {
                throw std::invalid_argument("screenCompression must be deflate or none");
            }
            screen_->begin({file->path, file->sent, file->sent_bytes, file->lease}, port_name_, session.user_id,
                           "task-" + std::to_string(++sequence_), compression == "deflate", now);
            return;
        }
        accepted(select_program(*file) && controls_.start(now),
                 "Machine cannot load or start this program in its current state");
        Job job;
        job.user_id = session.user_id;
        job.job_id = "task-" + std::to_string(++sequence_);
        job.file_type = file_type;
        job.file_name = file->path.filename().string();
        job.started = now;
        job.running = true;
        job_ = std::move(job);
        last_progress_text_.clear();
        send(connection, response(kStatusSuccess, row.type, row.success_code,
                                  nlohmann::json{{"fileName", job_->file_name},
                                                 {"fileType", file_type},
                                                 {"realTimeMonitorStarted", false},
                                                 {"requestedFileType", file_type},
                                                 {"taskId", job_->job_id},
                                                 {"userId", session.user_id},
                                                 {"videoRecordingStarted", false}}));
    }

    // ---- Unlock tracking and operation results -------------------------------------

    void update_unlock() {
        if (!pending_unlock_) return;
        PendingUnlock& pending = *pending_unlock_;
        std::erase_if(pending.connections, [this](std::uint64_t id) { return !sessions_.contains(id); });
        const int phase = machine_.snapshot().unlock_phase;
        bool terminal = true;
        std::string message = unlock_phase_text(phase);
        if (phase != kUnlockComplete) {
            if (machine_.unlocking()) {
                if (phase == pending.published_phase) return;
                terminal = false;
            } else if (!machine_.snapshot().message.empty()) {
                message = machine_.snapshot().message;
            }
        }
        const nlohmann::json data{{"operation", "machine.unlock"}, {"phase", unlock_phase_name(phase)},
                                  {"terminal", terminal},          {"message", message},
                                  {"previousJobResumed", false},   {"resetSent", false}};
        if (!terminal) {
            pending.published_phase = phase;
            publish(response(kStatusProgress, "DEVICE_CONTROL_UNLOCK", "21140004", data), pending.user_id);
            return;
        }
        const bool success = phase == kUnlockComplete;
        const std::string text = serialize_envelope(response(success ? kStatusSuccess : kStatusError,
                                                             "DEVICE_CONTROL_UNLOCK",
                                                             success ? "21100004" : "21130004", data));
        const PendingUnlock finished = std::move(pending);
        pending_unlock_.reset();
        for (const std::uint64_t id : finished.connections) {
            const Session& session = sessions_.at(id);
            if (session.authenticated && session.user_id == finished.user_id) send_raw(id, text);
        }
    }

    void publish_auxiliary() {
        for (const auto& [name, user_id] : operation_users_) {
            const VeskOperationResult& result = name == "zProbe" ? controls_.probe_result()
                                                : name == "frame" ? controls_.frame_result()
                                                                  : controls_.configuration_result();
            nlohmann::json data = operation_result(result);
            data["operation"] = name;
            data["probeCalibrated"] = controls_.probe_calibrated();
            const bool running = result.state == OperationState::Running;
            const bool failed = result.state == OperationState::Failed;
            data["terminal"] = !running;
            const char* status = failed ? kStatusError : running ? kStatusProgress : kStatusSuccess;
            const char* code = failed ? "21130100" : running ? "21140100" : "21100100";
            const nlohmann::json envelope = response(status, "MACHINE_CONTROL_OPERATION", code, std::move(data));
            std::string text = serialize_envelope(envelope);
            std::string& last = operation_texts_[name];
            if (text == last) continue;
            last = std::move(text);
            publish(envelope, user_id);
        }
    }

    // ---- Status and progress -------------------------------------------------------------

    static nlohmann::json position(const std::optional<std::array<double, 3>>& p) {
        if (!p) return nullptr;
        return nlohmann::json{{"X", (*p)[0]}, {"Y", (*p)[1]}, {"Z", (*p)[2]}};
    }

    nlohmann::json position_data() const {
        nlohmann::json data = nlohmann::json::object();
        if (const auto work = machine_.work_position()) data["workPosition"] = position(work);
        if (const auto machine = machine_.machine_position()) data["machinePosition"] = position(machine);
        return data;
    }

    nlohmann::json status_data() {
        const MachineSnapshot& snapshot = machine_.snapshot();
        const std::string state = machine_state_text(snapshot);
        nlohmann::json data{{"state", state},
                            {"status", state},
                            {"positionData", position_data()},
                            {"controls", control_flags(controls_.availability())},
                            {"laserEnabled", controls_.laser_enabled()},
                            {"spindleEnabled", controls_.spindle_enabled()},
                            {"feedOverrideSupported", machine_.feed_override_supported()},
                            {"spindleOverrideSupported", machine_.spindle_override_supported()},
                            {"toolChanging", nullptr},
                            {"triggerPin", nullptr},
                            {"eventType", nullptr}};
        if (snapshot.status && snapshot.status->tool_change) data["toolChanging"] = *snapshot.status->tool_change;
        if (snapshot.raw_status.find("|Pn:") != std::string::npos) {
            const std::string pin = trigger_pin(snapshot.raw_status);
            data["triggerPin"] = pin;
            if (pin == "P") data["eventType"] = "probeTriggered";
            if (pin == "X" || pin == "Y" || pin == "Z") data["eventType"] = "limitTriggered";
        }
        return data;
    }

    nlohmann::json progress_data(TimePoint) {
        if (job_ && !job_->running && !job_->final_progress.is_null()) return job_->final_progress;
        const MachineSnapshot& snapshot = machine_.snapshot();
        const std::uint64_t total = snapshot.total_lines;
        const std::uint64_t processed = snapshot.acknowledged_lines;
        const std::uint64_t remaining = processed > total ? 0 : total - processed;
        double progress = total == 0 ? 0.0 : static_cast<double>(processed) * 100.0 / static_cast<double>(total);
        if (progress > 99.0) progress = 99.0;
        const CncController* core = machine_.native();
        const double elapsed = core ? core->GetElapsedSeconds() : 0.0;
        std::string remaining_time = "--:--:--";
        std::string estimate = "unavailable";
        if (job_ && job_->completed) {
            progress = 100.0;
            remaining_time = "00:00:00";
            estimate = "complete";
        } else if (job_ && core) {
            const double seconds = core->GetEstimatedRemainingSeconds();
            if (std::isfinite(seconds) && seconds >= 0.0 && seconds < kMaxEstimateSeconds) {
                remaining_time = duration_text(static_cast<std::int64_t>(std::ceil(seconds)) * 1000);
                estimate = "available";
            }
        }
        return nlohmann::json{{"name", job_ ? job_->file_name : std::string()},
                              {"total", total},
                              {"sent", processed},
                              {"remaining", remaining},
                              {"progress", progress},
                              {"remainingTime", remaining_time},
                              {"spentTime", duration_text(static_cast<std::int64_t>(
                                                std::isfinite(elapsed) && elapsed > 0.0 && elapsed < kMaxEstimateSeconds
                                                    ? elapsed * 1000.0
                                                    : 0.0))},
                              {"timeEstimateStatus", estimate}};
    }

    void ready_response(std::uint64_t connection) {
        nlohmann::json data = status_data();
        data["state"] = "CONNECTED";
        data["status"] = "CONNECTED";
        data["connectionType"] = 1;
        data["isConnected"] = true;
        data["port"] = port_name_;
        data["connectionInfo"] = port_name_;
        data["hasActiveTask"] = job_ && job_->running;
        if (!model_name_.empty()) data["modelName"] = model_name_;
        send(connection, response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000005", std::move(data)));
    }

    nlohmann::json command_data(const CommandRecords::Command& command, bool done, bool failed,
                                const std::string& reply) const {
        return nlohmann::json{{"id", command.id},
                              {"commandString", command.text},
                              {"originalCommandString", command.text},
                              {"commandNumber", command.number},
                              {"sent", true},
                              {"ok", done && !failed},
                              {"error", failed},
                              {"done", done},
                              {"skipped", false},
                              {"generated", !(job_ && job_->running)},
                              {"comment", nullptr},
                              {"response", done ? nlohmann::json(reply) : nlohmann::json(nullptr)},
                              {"sentTimestamp", command.sent_timestamp},
                              {"responseTimestamp", done ? wall_milliseconds() : 0}};
    }

    static std::int64_t wall_milliseconds() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void announce_to_registered(std::uint64_t connection, const Session& session, TimePoint now) {
        if (callbacks_.is_connected() && machine_.snapshot().status) {
            send(connection, response(kStatusEvent, "DEVICE_STATUS_CHANGE", "22050003", status_data()));
        }
        if (!job_ || job_->user_id != session.user_id) return;
        if (!job_->cancel_requested) {
            send(connection, response(kStatusProgress, "CARVE_PROGRESS", "23340001", progress_data(now)));
        } else if (!job_->cancel_result.is_null()) {
            send(connection, job_->cancel_result);
        }
        if (job_->completed) {
            send(connection, response(kStatusSuccess, "CARVE_SUCCESS", "23300007",
                                      nlohmann::json{{"fileName", job_->file_name},
                                                     {"fileType", job_->file_type},
                                                     {"terminal", true}}));
        } else if (!job_->error.empty()) {
            error(connection, "CARVE_ERROR", "23330007", job_->error);
        }
    }

    // The per-tick publication of what the machine session observed.
    void machine_tick(TimePoint now) {
        if (screen_->running()) {
            screen_->poll(now);
            return;
        }
        checkpoint_->tick(now);
        // Sampled here, not only at the start of the service's pass: a
        // request is answered after what the machine did up to now. A
        // session without a machine has nothing to sample.
        if (machine_.connected() || machine_.snapshot().session != kSessionDisconnected) machine_.tick(now);
        if (release_after_checkpoint_ && !checkpoint_->busy()) {
            // The machine is let go once the move's end (and the reset that
            // switches everything off) has settled.
            if (!checkpoint_ended_) checkpoint_ended_ = now;
            if (now - *checkpoint_ended_ >= kReleaseSettle && machine_.snapshot().session == kSessionReady &&
                machine_.fresh_status(now)) {
                release_after_checkpoint_ = false;
                checkpoint_ended_.reset();
                if (machine_left_alone()) {
                    release_machine(kBrowserDisconnected, true);
                }
            }
        }
        if (transport_open_ && !machine_.connected() && callbacks_.is_connected()) callbacks_.close();
        for (int batch = 0; batch < kMaxEventBatches; ++batch) {
            std::vector<MachineEvent> events = machine_.drain_events();
            if (events.empty()) break;
            for (const MachineEvent& event : events) {
                controls_.observe(event, now);
                publish_event(event, now);
            }
        }
        job_progress(now);
        if (cancel_id_) cancel_completion(now);
        if (!disconnecting_.empty()) finish_disconnect(now);
        if (release_after_stop_ && !machine_.stopping()) {
            release_after_stop_ = false;
            // Unless its owner came back meanwhile.
            if (machine_left_alone()) release_machine(kBrowserDisconnected, true);
        }
        log_stop_outcome();
        update_unlock();
        publish_auxiliary();
    }

    // The service log hears how every stop of the machine ended; one whose
    // hold did not complete may have cost the machine its position.
    void log_stop_outcome() {
        const StopStatus stop = machine_.stop_status();
        if (stop.phase != StopPhase::Ended || stop.number == logged_stop_) return;
        logged_stop_ = stop.number;
        if (callbacks_.log) callbacks_.log(machine_stop_log_line(stop));
    }

    void publish_event(const MachineEvent& event, TimePoint now) {
        const std::string& kind = event.kind;
        if (kind == "status" || kind == "state-hint") {
            nlohmann::json data = status_data();
            const char* code = data["eventType"] == "limitTriggered"   ? "22050004"
                               : data["eventType"] == "probeTriggered" ? "22050005"
                                                                       : "22050003";
            // Each status replaces the unread one of its code: a tab that stops
            // reading gets the machine's newest state, and never loses a
            // limit or probe event to a plain status after it.
            publish(response(kStatusEvent, "DEVICE_STATUS_CHANGE", code, std::move(data)), std::string(),
                    std::string(kStatusKey) + code);
        } else if (kind == "message" || kind == "startup" || kind == "unlock") {
            publish(response(kStatusEvent, "MACHINE_MESSAGE_INFO", "22050010",
                             nlohmann::json{{"rawMessage", event.text}}),
                    std::string());
            if (kind == "startup") commands_.clear();
        } else if (kind == "fault") {
            publish(response(kStatusEvent, "MACHINE_MESSAGE_ERROR", "22050012",
                             nlohmann::json{{"rawMessage", event.text}}),
                    std::string());
            commands_.clear();
        } else if (kind == "tx") {
            const CommandRecords::Command& record = commands_.sent(event.text, event.value, now, wall_milliseconds());
            publish(response(kStatusSuccess, "MACHINE_COMMAND_SENT", "22000001",
                             nlohmann::json{{"command", command_data(record, false, false, "")}}),
                    owner_);
        } else if (kind == "ack" || kind == "error-reply") {
            const bool failed = kind == "error-reply";
            const auto [command, reply] = split_acknowledgement(event.text, machine_.acknowledgement_order());
            nlohmann::json data{{"rawMessage", event.text}};
            if (const auto record = commands_.answered(command, event.value)) {
                data["command"] = command_data(*record, true, failed, reply);
                data["executionTimeMs"] =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - record->sent_at).count();
            } else {
                data["command"] = nlohmann::json{{"id", nullptr},  {"commandNumber", event.value},
                                                 {"commandString", command}, {"response", reply},
                                                 {"ok", !failed},  {"error", failed},
                                                 {"done", true}};
                data["executionTimeMs"] = 0;
            }
            publish(response(failed ? kStatusError : kStatusSuccess,
                             failed ? "MACHINE_COMMAND_ERROR" : "MACHINE_COMMAND_COMPLETE",
                             failed ? "22030001" : "22000002", std::move(data)),
                    owner_);
        }
    }

    void job_progress(TimePoint now) {
        if (!job_ || !job_->running) return;
        const MachineSnapshot& snapshot = machine_.snapshot();
        const JobState state = snapshot.job;
        const bool lost = snapshot.session == kSessionDisconnected || snapshot.session == kSessionFaulted;
        if (state == JobState::Stopped || state == JobState::Failed || (state != JobState::Complete && lost)) {
            job_->running = false;
            job_->error = snapshot.message.empty() ? std::string(kTaskInterrupted) : snapshot.message;
            publish(response(kStatusError, "CARVE_ERROR", "23330007",
                             nlohmann::json{{"fileName", job_->file_name}, {"message", job_->error}}),
                    job_->user_id);
        } else if (state == JobState::Complete) {
            job_->completed = true;
            job_->running = false;
        }
        const nlohmann::json envelope = response(kStatusProgress, "CARVE_PROGRESS", "23340001", progress_data(now));
        std::string text = serialize_envelope(envelope);
        if (text != last_progress_text_ || now - last_progress_at_ >= std::chrono::seconds(1)) {
            last_progress_text_ = std::move(text);
            last_progress_at_ = now;
            // One unread progress per job: the newest replaces it.
            publish(envelope, job_->user_id, std::string(kProgressKey) + job_->job_id);
        }
        if (!job_->running) {
            job_->final_progress = progress_data(now);
            checkpoint_->job_ended(job_->job_id, job_->completed);
        }
        if (job_->completed) {
            publish(response(kStatusSuccess, "CARVE_SUCCESS", "23300007",
                             nlohmann::json{{"fileName", job_->file_name},
                                            {"fileType", job_->file_type},
                                            {"taskId", job_->job_id},
                                            {"success", true}}),
                    job_->user_id);
        }
    }

    void cancel_completion(TimePoint now) {
        const MachineSnapshot& snapshot = machine_.snapshot();
        if (snapshot.session == kSessionDisconnected || snapshot.session == kSessionFaulted) {
            finish_cancel(false);
            return;
        }
        // The stop holds the machine, then resets it once it stands: the
        // cancel completes after that reset, on the machine's true state.
        if (machine_.stopping()) return;
        if (!cancel_stop_ended_) cancel_stop_ended_ = now;
        if (cancel_confirmed(now)) {
            finish_cancel(true);
        } else if (now - *cancel_stop_ended_ >= kCancelConfirmationWait) {
            if (callbacks_.log) {
                callbacks_.log(cancel_unconfirmed_log_line(machine_state_text(snapshot), kCancelConfirmationWait));
            }
            finish_cancel(false);
        }
    }

    // A status report since the stop's reset shows the machine at rest: Idle
    // when the hold completed; Alarm when the reset had to go out in motion
    // (the log says the position may be lost).
    bool cancel_confirmed(TimePoint now) const {
        const MachineSnapshot& snapshot = machine_.snapshot();
        if (snapshot.session != kSessionReady || !machine_.fresh_status(now) || !snapshot.status) return false;
        if (snapshot.status->tool_change == true) return false;
        const std::string& state = snapshot.status->state;
        return state == "Idle" || state.starts_with("Alarm");
    }

    void finish_cancel(bool confirmed) {
        if (!cancel_id_) return;
        const nlohmann::json data{{"cancelId", *cancel_id_},
                                  {"phase", confirmed ? "completed" : "failed"},
                                  {"operation", "carve.cancel"},
                                  {"connectionType", 1},
                                  {"terminal", true},
                                  {"targetMachineState", "IDLE"},
                                  {"machineState", machine_state_text(machine_.snapshot())},
                                  {"positionData", position_data()}};
        const nlohmann::json envelope = response(confirmed ? kStatusSuccess : kStatusError,
                                                 "DEVICE_CONTROL_CARVE_CANCEL", confirmed ? "23300006" : "23330006",
                                                 data);
        publish(envelope, cancel_user_);
        if (job_ && job_->job_id == cancelled_job_ && !cancelled_job_.empty()) {
            job_->cancel_result = envelope;
            if (!confirmed) {
                const std::string& message = machine_.snapshot().message;
                job_->error = message.empty() ? std::string(kCancellationLost) : message;
                publish(response(kStatusError, "CARVE_ERROR", "23330007",
                                 nlohmann::json{{"fileName", job_->file_name}, {"message", job_->error}}),
                        job_->user_id);
            }
        }
        cancel_id_.reset();
        cancel_user_.clear();
        cancelled_job_.clear();
        cancel_stop_ended_.reset();
    }

    void register_machine_user(Session& session, const nlohmann::json& request) {
        if (number(request, "connectionType", 1.0, true) != 1.0) throw std::invalid_argument(kOnlyLocalConnection);
        const std::string user_id = registration_user_id(request);
        admit_user(credentials_, user_id, request, session.token, session.identity, session.user_id);
        session.user_id = user_id;
    }

    // ---- Periodic step -----------------------------------------------------------

    void tick(TimePoint now, bool record_stage = true) {
        if (shut_down_) return;
        apply_background(now);
        if (mqtt_) mqtt_->tick(now, record_stage);
        authentication_results(now);
        toolpath_results_.tick(now);
        transport_loss();
        for (auto& [connection, session] : sessions_) {
            if (dropped_.contains(connection)) continue;
            heartbeat(connection, session, now);
            if (dropped_.contains(connection)) continue;
            if (session.auth_pending && !session.auth_submitted) {
                session.auth_submitted = auth_.submit(connection, session.token, session.origin);
            }
            const bool waiting_for_login = !session.authenticated && !session.auth_pending;
            const TimePoint since = waiting_for_login ? session.opened : session.auth_started;
            if ((session.auth_pending || waiting_for_login) && now - since > kAuthTimeout) {
                error(connection, kTypeOther, kCodeAuthFailed, kAuthTimedOutMessage);
                close(connection, kCloseAuthTimeout);
            }
            if (session.awaiting_connect && !dropped_.contains(connection)) connect_reply(connection, session, now);
        }
        machine_tick(now);
    }

    void connect_reply(std::uint64_t connection, Session& session, TimePoint now) {
        const int state = machine_.snapshot().session;
        if (ready_for_use(now)) {
            session.awaiting_connect = false;
            ready_response(connection);
        } else if (state == kSessionDisconnected || state == kSessionFaulted) {
            session.awaiting_connect = false;
            error(connection, "DEVICE_CONNECT", "21030001", machine_.snapshot().message);
        } else if (now - session.connect_started >= kConnectTimeout) {
            // A device that never reports a status (wrong baud rate, not
            // GRBL) would leave the reply owed for ever.
            session.awaiting_connect = false;
            const std::string port = port_name_;
            if (transport_open_ && owner_ == session.user_id) release_machine(kBrowserDisconnected, false);
            error(connection, "DEVICE_CONNECT", "21030001", "No machine status from " + port + " within 10 s");
        }
    }

    void transport_loss() {
        if (screen_->running() || !transport_open_ || callbacks_.is_connected()) return;
        transport_open_ = false;
        if (machine_.snapshot().session != kSessionDisconnected) machine_.disconnected(kTransportDisconnected, true);
        controls_.disconnected();
        finish_cancel(false);
        publish(response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000006",
                         nlohmann::json{{"connectionInfo", port_name_},
                                        {"connectionType", 1},
                                        {"isConnected", false},
                                        {"positionData", nlohmann::json::object()},
                                        {"state", "DISCONNECTED"},
                                        {"status", "DISCONNECTED"}}),
                std::string());
        owner_.clear();
        port_name_.clear();
        commands_.clear();
    }

    void heartbeat(std::uint64_t connection, Session& session, TimePoint now) {
        if (now - session.last_activity < kHeartbeatInterval) return;
        if (!session.last_ping) {
            send_raw(connection, "ping");
            session.last_ping = now;
            return;
        }
        if (now - *session.last_ping < kHeartbeatInterval) return;
        if (++session.missed_pings < kMaxMissedPings) {
            send_raw(connection, "ping");
            session.last_ping = now;
            return;
        }
        close(connection, kCloseHeartbeat);
    }

    void authentication_results(TimePoint now) {
        for (GatewayAuthResult& result : auth_.poll()) {
            const auto found = sessions_.find(result.client);
            if (found == sessions_.end() || !found->second.auth_pending || dropped_.contains(result.client)) continue;
            Session& session = found->second;
            session.auth_pending = false;
            if (!result.accepted) {
                error(result.client, kTypeOther, kCodeAuthFailed, kAuthFailedMessage);
                close(result.client, kCloseAuthRejected);
                continue;
            }
            session.authenticated = true;
            if (!result.identity.empty()) session.identity = fingerprint_job(session.origin + "\n" + result.identity);
            session.scope = std::string(kTokenScopePrefix) + fingerprint_job(session.token);
            send(result.client, response(kStatusSuccess, kTypeOther, kCodeGenericSuccess, nullptr));
            std::deque<WebSocketEvent> queued = std::move(session.queued);
            session.queued.clear();
            session.queued_bytes = 0;
            toolpath_results_.browser_back(session.scope);
            for (WebSocketEvent& event : queued) {
                if (dropped_.contains(result.client)) break;
                deliver(result.client, session, event, now);
            }
            if (!dropped_.contains(result.client) && session.user_id.empty()) {
                toolpath_results_.replay(result.client, session.scope);
            }
        }
    }

    // ---- Removal of dropped connections ----------------------------------------------

    void prune(TimePoint now) {
        if (dropped_.empty()) return;
        bool owner_left = false;
        std::set<std::string> left_scopes;
        for (const std::uint64_t connection : dropped_) {
            const auto found = sessions_.find(connection);
            if (mqtt_) mqtt_->detach(connection);
            if (found == sessions_.end()) continue;
            if (found->second.authenticated && !found->second.scope.empty()) left_scopes.insert(found->second.scope);
            if (!owner_.empty() && found->second.user_id == owner_) owner_left = true;
            checkpoint_->forget(connection);
            background_.discard(connection);
            sessions_.erase(found);
        }
        dropped_.clear();
        for (const std::string& scope : left_scopes) toolpath_results_.browsers_left(scope, now);
        // The machine is let go only when its owner has no browser left and it
        // is not doing anything: another user's tab, or a refused connection,
        // never disconnects it.
        if (owner_left && machine_left_alone()) {
            if (controls_.availability().stop) {
                // It still moves or holds work (a jog, a manual move, a held
                // or failed program; its last report may predate the move):
                // closing the port would leave GRBL running it out
                // unattended. It is stopped first and let go once it stands.
                controls_.stop(now);
                release_after_stop_ = true;
            } else {
                release_machine(kBrowserDisconnected, true);
            }
        } else if (owner_left && !owner_has_session() && checkpoint_->busy()) {
            // A checkpoint move runs on; the machine is let go once it ends.
            release_after_checkpoint_ = true;
        }
    }

    // The machine's owner has no browser left, its port is open, and it runs
    // nothing the gateway follows (a job, an operation, a stop, a transfer).
    bool machine_left_alone() const {
        return !owner_.empty() && !owner_has_session() && callbacks_.is_connected() && !machine_active() &&
               !(job_ && job_->running);
    }

    bool owner_has_session() const {
        for (const auto& [connection, session] : sessions_) {
            if (session.user_id == owner_) return true;
        }
        return false;
    }

    bool machine_active() const {
        return machine_.active() || machine_.has_manual_operation() || machine_.unlocking() || machine_.stopping() ||
               screen_->running() || checkpoint_->busy();
    }

    void release_machine(const char* reason, bool announce) {
        machine_.disconnected(reason, false);
        controls_.disconnected();
        callbacks_.close();
        transport_open_ = false;
        finish_cancel(false);
        owner_.clear();
        port_name_.clear();
        commands_.clear();
        pending_unlock_.reset();
        for (auto& [connection, session] : sessions_) session.awaiting_connect = false;
        if (!announce) return;
        publish(response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000006",
                         nlohmann::json{{"isConnected", false}, {"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}}),
                std::string());
    }

    // ---- Shutdown -----------------------------------------------------------------

    void shutdown(TimePoint now) {
        if (shut_down_) return;
        shut_down_ = true;
        // A machine that moves or holds work is stopped first (feed hold,
        // then the soft reset once it stands), never behind the worker's
        // job; the host lets that stop end before it closes the port.
        checkpoint_->stop_for_shutdown(now);
        if (controls_.availability().stop) controls_.stop(now);
        // Nothing a worker still holds is stored: its files go with it.
        background_.stop();
        outcomes_.clear();
        if (mqtt_) mqtt_->shutdown();
        toolpath_results_.shutdown();
        screen_->stop();
        for (const auto& [connection, session] : sessions_) close(connection, kCloseShuttingDown);
        prune(now);
    }

    // ---- What the touch-screen and checkpoint bridges ask of the gateway ---------------

    bool screen_transfer_allowed() const override {
        return !(job_ && job_->running) && !cancel_id_ && !checkpoint_->busy();
    }

    void release_for_screen(TimePoint) override {
        callbacks_.close();
        machine_.disconnected(kScreenPortReserved, false);
        controls_.disconnected();
        loaded_program_.reset();
        job_.reset();
        commands_.clear();
    }

    void reopen_after_screen(const std::string& port, TimePoint now) override {
        constexpr std::uint32_t kCommandBaud = 115200;
        callbacks_.open(port, kCommandBaud);
        if (!callbacks_.is_connected()) throw std::runtime_error(kPortDidNotOpen);
        controls_.set_connection_info(port, static_cast<int>(kCommandBaud));
        machine_.begin_session(now);
    }

    void publish_to(const nlohmann::json& envelope, const std::string& user_id) override { publish(envelope, user_id); }
    void send_to(std::uint64_t connection, const nlohmann::json& envelope) override { send(connection, envelope); }
    void send_binary_to(std::uint64_t connection, std::shared_ptr<const std::string> bytes) override {
        send_binary(connection, std::move(bytes));
    }

    bool connection_open(std::uint64_t connection) const override {
        return sessions_.contains(connection) && !dropped_.contains(connection);
    }

    std::string user_of(std::uint64_t connection) const override {
        const auto found = sessions_.find(connection);
        return found == sessions_.end() ? std::string() : found->second.user_id;
    }

    std::string scope_of(std::uint64_t connection) const override {
        const auto found = sessions_.find(connection);
        return found == sessions_.end() ? std::string() : found->second.scope;
    }

    void require_registered(std::uint64_t connection) const override { registered(sessions_.at(connection)); }
    void require_owner(std::uint64_t connection) const override { owner_gate(sessions_.at(connection)); }
    std::string machine_owner() const override { return owner_; }
    bool job_running() const override { return job_ && job_->running; }
    std::string job_user() const override { return job_ ? job_->user_id : std::string(); }

    void job_stopped_by_checkpoint(TimePoint now) override {
        if (!job_) return;
        job_->final_progress = progress_data(now);
        job_->running = false;
    }

    std::string start_resumed_job(const std::string& user_id, const std::string& file_type,
                                  const std::string& file_name, TimePoint now) override {
        Job job;
        job.user_id = user_id;
        job.job_id = "task-" + std::to_string(++sequence_);
        job.file_type = file_type;
        job.file_name = file_name;
        job.started = now;
        job.running = true;
        job_ = std::move(job);
        last_progress_text_.clear();
        return job_->job_id;
    }

    std::optional<std::filesystem::path> loaded_program() const override { return loaded_program_; }
    void set_loaded_program(const std::filesystem::path& path) override { loaded_program_ = path; }

    std::optional<CheckpointBridge::TaskFile> task_file(const std::string& scope,
                                                        const std::string& file_type) const override {
        const auto found = scopes_.find(scope);
        if (found == scopes_.end()) return std::nullopt;
        const auto file = found->second.files.find(file_type);
        if (file == found->second.files.end()) return std::nullopt;
        return CheckpointBridge::TaskFile{file->second.path, file->second.bytes};
    }

    std::string default_file_type(const std::string& scope) const override {
        const auto found = scopes_.find(scope);
        return found == scopes_.end() ? std::string() : found->second.default_type;
    }

    void set_default_file_type(const std::string& scope, const std::string& file_type) override {
        scopes_[scope].default_type = file_type;
    }

    void store_recovered_file(const std::string& scope, const std::string& file_type,
                              const std::filesystem::path& path, std::uint64_t bytes) override {
        File file;
        file.path = path;
        file.bytes = bytes;
        file.file_type = "gcode";
        require_scope_capacity(scope);
        scopes_[scope].files[file_type] = std::move(file);
    }

    void stop_machine(TimePoint now) override {
        machine_.stop_machine(now);
        commands_.clear();
    }

    TimePoint outcome_time() const override { return background_now_; }

    void cancel_auth(std::uint64_t connection) noexcept {
        try {
            auth_.cancel(connection);
        } catch (...) {
        }
    }

    void drop_failed(std::uint64_t connection, const char* reason) noexcept {
        dropped_.insert(connection);
        cancel_auth(connection);
        try {
            outbound_.close(connection, kCloseInternalError, reason);
        } catch (...) {
        }
    }

    GatewayOutbound outbound_;
    MachineController& machine_;
    VeskMachineControls controls_;
    GatewayAuthentication auth_;
    GatewayCallbacks callbacks_;
    std::string version_;
    std::string instance_id_;
    std::filesystem::path tasks_directory_;
    std::filesystem::path checkpoint_path_;
    std::map<std::uint64_t, Session> sessions_;
    std::set<std::uint64_t> dropped_;
    UserCredentials credentials_;
    std::unique_ptr<MqttMachineGateway> mqtt_;
    std::string owner_;
    std::string port_name_;
    bool shut_down_ = false;
    bool transport_open_ = false;

    struct Job {
        std::string user_id;
        std::string job_id;
        std::string file_type;
        std::string file_name;
        TimePoint started{};
        bool running = false;
        bool cancel_requested = false;
        bool completed = false;
        std::string error;
        nlohmann::json final_progress;
        nlohmann::json cancel_result;
    };
    struct PendingUnlock {
        std::string user_id;
        std::set<std::uint64_t> connections;
        int published_phase = 0;
    };
    std::string model_name_;
    CommandRecords commands_;
    std::optional<Job> job_;
    std::optional<PendingUnlock> pending_unlock_;
    std::map<std::string, std::string> operation_users_;
    std::map<std::string, std::string> operation_texts_;
    std::optional<std::string> cancel_id_;
    std::string cancel_user_;
    std::string cancelled_job_;
    // When the pending cancel's stop was first seen ended.
    std::optional<TimePoint> cancel_stop_ended_;
    std::uint64_t sequence_ = 0;
    std::map<std::string, ScopeFiles> scopes_;
    ToolpathService* toolpath_service_ = nullptr;
    ToolpathRecords toolpath_records_;
    ToolpathResults toolpath_results_{*this, toolpath_records_, toolpath_service_};
    ToolpathUploads toolpath_uploads_{*this, toolpath_records_, toolpath_results_, toolpath_service_};
    GcodeBatches batches_{*this, toolpath_records_};
    std::optional<std::filesystem::path> loaded_program_;
    std::string last_progress_text_;
    TimePoint last_progress_at_{};
    bool release_after_checkpoint_ = false;
    // The owner's last browser left while the machine moved: it is let go
    // once the stop that began then has ended.
    bool release_after_stop_ = false;
    std::optional<TimePoint> checkpoint_ended_;
    // The heavy work of uploads, merges and results; what it hands back is
    // applied at `background_now_`, the time of the tick that applies it.
    BackgroundWork background_;
    std::deque<BackgroundWork::Apply> outcomes_;
    TimePoint background_now_{};
    // Disconnects that wait for the stop they began, and since when the
    // stop has ended.
    std::set<std::uint64_t> disconnecting_;
    std::optional<TimePoint> disconnect_settle_;
    // The last stop whose outcome went to the service log.
    std::uint64_t logged_stop_ = 0;
    // Last: they call back into everything above while they go.
    std::optional<CheckpointBridge> checkpoint_;
    std::optional<ScreenTransferBridge> screen_;
};

DriverWebSocketGateway::DriverWebSocketGateway(GatewayOutbound outbound, MachineController& machine,
                                               GatewayAuthentication authentication, GatewayCallbacks callbacks,
                                               std::string version, std::filesystem::path tasks_directory,
                                               ToolpathService* toolpath, MqttTransport* mqtt,
                                               GcodeArtifactPublisher* publisher)
    : impl_(std::make_unique<Impl>(std::move(outbound), machine, std::move(authentication), std::move(callbacks),
                                   std::move(version), std::move(tasks_directory), toolpath)) {
    impl_->attach_mqtt(mqtt, publisher);
}

DriverWebSocketGateway::~DriverWebSocketGateway() = default;

void DriverWebSocketGateway::handle(const WebSocketEvent& event, TimePoint now) {
    WebSocketEvent copy = event;
    handle(std::move(copy), now);
}

void DriverWebSocketGateway::handle(WebSocketEvent&& event, TimePoint now) {
    const serial_flight::Scope stage("DriverWebSocketGateway::handle");
    impl_->handle(event, now);
    impl_->prune(now);
}

void DriverWebSocketGateway::tick(TimePoint now, bool record_stage) {
    std::optional<serial_flight::Scope> stage;
    if (record_stage) stage.emplace("DriverWebSocketGateway::tick");
    impl_->tick(now, record_stage);
    impl_->prune(now);
}

void DriverWebSocketGateway::shutdown(TimePoint now) {
    const serial_flight::Scope stage("DriverWebSocketGateway::shutdown");
    impl_->shutdown(now);
}

void DriverWebSocketGateway::publish(const nlohmann::json& envelope, const std::string& user_id) {
    impl_->publish(envelope, user_id);
}

bool DriverWebSocketGateway::background_idle() const { return impl_->background_.idle(); }

bool DriverWebSocketGateway::apply_background(TimePoint now) {
    if (impl_->shut_down_) return false;
    const bool applied = impl_->apply_background(now);
    impl_->prune(now);
    return applied;
}

const std::filesystem::path& DriverWebSocketGateway::tasks_directory() const { return impl_->tasks_directory_; }
const std::filesystem::path& DriverWebSocketGateway::checkpoint_path() const { return impl_->checkpoint_path_; }
std::size_t DriverWebSocketGateway::session_count() const { return impl_->sessions_.size(); }

}  // namespace palvorin::driver

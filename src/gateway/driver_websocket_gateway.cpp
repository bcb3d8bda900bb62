#include "gateway/driver_websocket_gateway.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "diagnostics/serial_flight.hpp"
#include "gateway/action_table.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/envelope.hpp"
#include "gateway/request_values.hpp"
#include "gateway/tasks_directory.hpp"
#include "gcode/fingerprint.hpp"
#include "net/auth_rules.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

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
constexpr const char* kReservedUserId = "Invalid or reserved userId";
constexpr const char* kTokenDiffers = "Registered token differs from authenticated token";
constexpr const char* kUserIdTaken = "UserId already belongs to a different authenticated token";
constexpr const char* kUserIdFixed = "A registered connection cannot change userId";
constexpr const char* kRegistrationFull = "User registration capacity reached";
constexpr const char* kTcpConnectionType = "CNC TCP connectionType 2 is not implemented";
constexpr const char* kMqttConnectionType = "Action is unsupported in MQTT mode";
constexpr const char* kBrowserDisconnected = "Browser disconnected";

std::string instance_id() {
    std::random_device random("/dev/urandom");
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    const std::string seed = std::to_string(random()) + ":" + std::to_string(random()) + ":" + std::to_string(ticks);
    return fingerprint_job(seed).substr(0, kInstanceIdLength);
}

bool incomplete(const GatewayOutbound& outbound, const GatewayCallbacks& callbacks,
                const GatewayAuthentication& authentication) {
    return !outbound.send_text || !outbound.close || !callbacks.list_ports || !callbacks.open || !callbacks.close ||
           !callbacks.is_connected || !authentication.submit || !authentication.poll || !authentication.cancel;
}

// The reply type and code of a binary upload by its first byte.
std::pair<const char*, const char*> upload_failure_row(std::string_view payload) {
    if (!payload.empty()) {
        switch (static_cast<unsigned char>(payload.front())) {
        case 0:
        case 2:
            return {"DEVICE_CONTROL_HANDLE_SVG", "23130001"};
        case 3:
        case 4:
            return {"DEVICE_CONTROL_HANDLE_STL_DATA", "23230002"};
        case 6:
            return {"GCODE_BATCH_ERROR", "23530001"};
        default:
            break;
        }
    }
    return {"DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001"};
}

}  // namespace

class DriverWebSocketGateway::Impl {
public:
    struct Session {
        nlohmann::json resume_request;
        int resume_line = 0;
        std::string origin;
        bool authenticated = false;
        bool auth_pending = false;
        bool auth_submitted = false;
        bool awaiting_connect = false;
        std::string token;
        std::string identity;
        std::string user_id;
        int connection_type = 1;
        std::string scope;
        std::deque<WebSocketEvent> queued;
        std::uint64_t queued_bytes = 0;
        TimePoint opened{};
        TimePoint auth_started{};
        TimePoint last_activity{};
        std::optional<TimePoint> last_ping;
        std::uint32_t missed_pings = 0;
    };

    struct UserCredential {
        std::string token_hash;
        std::string identity;
    };

    Impl(GatewayOutbound outbound, MachineController& machine, GatewayAuthentication authentication,
         GatewayCallbacks callbacks, std::string version, std::filesystem::path tasks_directory)
        : outbound_(std::move(outbound)),
          machine_(machine),
          controls_(machine),
          auth_(std::move(authentication)),
          callbacks_(std::move(callbacks)),
          version_(std::move(version)),
          instance_id_(instance_id()) {
        if (tasks_directory.empty()) {
            checkpoint_path_ = java_checkpoint_storage_path();
            tasks_directory_ = default_tasks_directory(checkpoint_path_);
        } else {
            checkpoint_path_ = tasks_directory / kCheckpointFileName;
            tasks_directory_ = std::move(tasks_directory);
        }
        if (incomplete(outbound_, callbacks_, auth_)) throw std::invalid_argument(kIncompleteCallbacks);
    }

    // ---- Delivery ------------------------------------------------------------

    void send_raw(std::uint64_t connection, std::string_view text) noexcept {
        if (dropped_.contains(connection)) return;
        try {
            outbound_.send_text(connection, text);
            return;
        } catch (...) {
        }
        drop_failed(connection, kCloseDeliveryFailed);
    }

    void send_binary(std::uint64_t connection, std::string_view bytes) noexcept {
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

    void publish(const nlohmann::json& envelope, const std::string& user_id) {
        const std::string text = serialize_envelope(envelope);
        for (const auto& [connection, session] : sessions_) {
            if (!session.authenticated || session.user_id.empty() || session.connection_type == 3) continue;
            if (!user_id.empty() && session.user_id != user_id) continue;
            send_raw(connection, text);
        }
    }

    // ---- Events ----------------------------------------------------------------

    void handle(const WebSocketEvent& event, TimePoint now) {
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
            route(connection, event, now);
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

    void route(std::uint64_t connection, const WebSocketEvent& event, TimePoint now) {
        if (event.kind == WebSocketEvent::Kind::binary) {
            const auto [type, code] = upload_failure_row(event.payload);
            error(connection, type, code, kNotInThisBuild);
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

    void dispatch(std::uint64_t connection, const nlohmann::json& request, TimePoint) {
        const std::string& action = text(request, "action");
        if (action == "mergeGcodeBatch" || action == "getMergedGcode") {
            error(connection, "GCODE_BATCH_ERROR", "23530001", kNotInThisBuild);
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
            if (action == "checkDriverVersion") {
                send(connection, response(kStatusSuccess, row.type, row.success_code,
                                          nlohmann::json{{"version", version_}}));
                return;
            }
            if (session.connection_type == 2) throw std::invalid_argument(kTcpConnectionType);
            if (session.connection_type == 3) throw std::invalid_argument(kMqttConnectionType);
            if (action == "registerUserInfo") {
                register_machine_user(session, request);
                send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
                return;
            }
            if (!in_action_table(action) && action != "cancelGeneration") {
                error(connection, kTypeOther, kCodeUnsupportedAction, kUnsupportedActionMessage);
                return;
            }
            error(connection, row.type, row.error_code, kNotInThisBuild);
        } catch (const std::exception& failure) {
            error(connection, row.type, row.error_code, failure.what());
        }
    }

    void register_machine_user(Session& session, const nlohmann::json& request) {
        if (number(request, "connectionType", 1.0, true) != 1.0) throw std::invalid_argument(kOnlyLocalConnection);
        std::string user_id;
        const auto given = request.find("userId");
        if (given != request.end() && given->is_number_integer()) {
            user_id = given->dump();
        } else {
            user_id = text(request, "userId");
        }
        if (user_id.empty() || user_id.size() > kMaxUserIdBytes || user_id.starts_with(kTokenScopePrefix)) {
            throw std::invalid_argument(kReservedUserId);
        }
        const auto user_token = request.find("userToken");
        if (user_token != request.end() && !user_token->is_null()) {
            if (text(request, "userToken") != session.token) throw std::invalid_argument(kTokenDiffers);
        }
        const std::string token_hash = fingerprint_job(session.token);
        const auto stored = credentials_.find(user_id);
        if (stored != credentials_.end()) {
            const UserCredential& owner = stored->second;
            const bool same_token = owner.token_hash == token_hash;
            const bool same_identity = !owner.identity.empty() && owner.identity == session.identity;
            if (!same_token && !same_identity) throw std::logic_error(kUserIdTaken);
        }
        if (!session.user_id.empty() && session.user_id != user_id) throw std::logic_error(kUserIdFixed);
        if (stored == credentials_.end() && credentials_.size() >= kMaxRegisteredUsers) {
            throw std::logic_error(kRegistrationFull);
        }
        credentials_[user_id] = UserCredential{token_hash, session.identity};
        session.user_id = user_id;
    }

    // ---- Periodic step -----------------------------------------------------------

    void tick(TimePoint now) {
        if (shut_down_) return;
        authentication_results(now);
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
        }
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
            for (const WebSocketEvent& event : queued) {
                if (dropped_.contains(result.client)) break;
                route(result.client, event, now);
            }
        }
    }

    // ---- Removal of dropped connections ----------------------------------------------

    void prune() {
        if (dropped_.empty()) return;
        bool owner_left = false;
        for (const std::uint64_t connection : dropped_) {
            const auto found = sessions_.find(connection);
            if (found == sessions_.end()) continue;
            if (!owner_.empty() && found->second.user_id == owner_) owner_left = true;
            sessions_.erase(found);
        }
        dropped_.clear();
        // The machine is let go only when its owner has no browser left and it
        // is not doing anything: another user's tab, or a refused connection,
        // never disconnects it.
        if (owner_left && !owner_has_session() && callbacks_.is_connected() && !machine_active()) release_machine();
    }

    bool owner_has_session() const {
        for (const auto& [connection, session] : sessions_) {
            if (session.user_id == owner_) return true;
        }
        return false;
    }

    bool machine_active() const {
        return machine_.active() || machine_.has_manual_operation() || machine_.unlocking();
    }

    void release_machine() {
        machine_.disconnected(kBrowserDisconnected, false);
        controls_.disconnected();
        callbacks_.close();
        transport_open_ = false;
        owner_.clear();
        port_name_.clear();
        for (auto& [connection, session] : sessions_) session.awaiting_connect = false;
        publish(response(kStatusSuccess, "DEVICE_STATUS_CHANGE", "21000006",
                         nlohmann::json{{"isConnected", false}, {"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}}),
                std::string());
    }

    // ---- Shutdown -----------------------------------------------------------------

    void shutdown(TimePoint now) {
        if (shut_down_) return;
        shut_down_ = true;
        if (machine_.active()) machine_.stop(now);
        for (const auto& [connection, session] : sessions_) close(connection, kCloseShuttingDown);
        prune();
    }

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
    std::map<std::string, UserCredential> credentials_;
    std::string owner_;
    std::string port_name_;
    bool shut_down_ = false;
    bool transport_open_ = false;
};

DriverWebSocketGateway::DriverWebSocketGateway(GatewayOutbound outbound, MachineController& machine,
                                               GatewayAuthentication authentication, GatewayCallbacks callbacks,
                                               std::string version, std::filesystem::path tasks_directory,
                                               ToolpathService*, MqttTransport*, GcodeArtifactPublisher*)
    : impl_(std::make_unique<Impl>(std::move(outbound), machine, std::move(authentication), std::move(callbacks),
                                   std::move(version), std::move(tasks_directory))) {}

DriverWebSocketGateway::~DriverWebSocketGateway() = default;

void DriverWebSocketGateway::handle(const WebSocketEvent& event, TimePoint now) {
    const serial_flight::Scope stage("DriverWebSocketGateway::handle");
    impl_->handle(event, now);
    impl_->prune();
}

void DriverWebSocketGateway::tick(TimePoint now, bool record_stage) {
    std::optional<serial_flight::Scope> stage;
    if (record_stage) stage.emplace("DriverWebSocketGateway::tick");
    impl_->tick(now);
    impl_->prune();
}

void DriverWebSocketGateway::shutdown(TimePoint now) {
    const serial_flight::Scope stage("DriverWebSocketGateway::shutdown");
    impl_->shutdown(now);
}

void DriverWebSocketGateway::publish(const nlohmann::json& envelope, const std::string& user_id) {
    impl_->publish(envelope, user_id);
}

const std::filesystem::path& DriverWebSocketGateway::tasks_directory() const { return impl_->tasks_directory_; }
const std::filesystem::path& DriverWebSocketGateway::checkpoint_path() const { return impl_->checkpoint_path_; }
std::size_t DriverWebSocketGateway::session_count() const { return impl_->sessions_.size(); }

}  // namespace palvorin::driver

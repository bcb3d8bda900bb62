/*
 * Takes connection events from the socket and turns them into an answer, a queued message or a
 * hand-over to the request order. A session passes from opened to auth_pending to authenticated,
 * and handle() chooses its branch by these flags. login() only submits the token; the verdict
 * arrives later through authentication_results(), which also releases the messages queued
 * meanwhile. keep_alive() must run periodically, since it sends the pings, repeats a submission
 * that was not taken and enforces the login deadline. Both registration paths share credentials_,
 * so a userId admitted on one is known to the other.
 */
#include "gateway/browser_login.hpp"

#include "base/fingerprint.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/envelope.hpp"
#include "gateway/request_order.hpp"
#include "gateway/request_values.hpp"
#include "gateway/toolpath_results.hpp"
#include "https/auth_rules.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr const char* kOnlyLocalConnection = "Only local serial connectionType 1 is implemented";

}  // namespace

BrowserLogin::BrowserLogin(BrowserConnections& connections, GatewayAuthentication& authentication,
                           const std::string& version, ToolpathResults& toolpath_results, RequestOrder& requests)
    : connections_(connections),
      auth_(authentication),
      version_(version),
      toolpath_results_(toolpath_results),
      requests_(requests) {}

void BrowserLogin::handle(WebSocketEvent& event, TimePoint now) {
    const std::uint64_t connection = event.client;
    if (event.kind == WebSocketEvent::Kind::closed) {
        connections_.closed(connection);
        return;
    }
    if (event.kind == WebSocketEvent::Kind::open) {
        open(connection, event.origin, now);
        return;
    }
    // Events of a connection without a session are ignored.
    BrowserSession* const found = connections_.find(connection);
    if (!found) return;
    BrowserSession& session = *found;
    // Any event counts as a sign of life, not just a "pong": it restarts the idle time and cancels
    // an outstanding ping, whatever the login state.
    session.last_activity = now;
    session.last_ping.reset();
    session.missed_pings = 0;

    if (event.kind == WebSocketEvent::Kind::receiving) return;
    // Handled before the login checks, so that pings work in every state and are neither queued
    // nor delivered as requests.
    if (event.kind == WebSocketEvent::Kind::text && (event.payload == "ping" || event.payload == "pong")) {
        if (event.payload == "ping") connections_.send_raw(connection, "pong");
        return;
    }
    if (session.authenticated) {
        requests_.deliver(connection, session, event, now);
        return;
    }
    // Binary messages are queued here too; only before a token has been submitted does one end the
    // connection.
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

void BrowserLogin::open(std::uint64_t connection, const std::string& origin, TimePoint now) {
    // Checked before operator[] below can create an entry, so a repeated open of a known
    // connection does not overwrite its session.
    if (connections_.sessions().size() >= kMaxGatewaySessions || connections_.sessions().contains(connection)) {
        connections_.close(connection, kCloseCapacity);
        return;
    }
    BrowserSession& session = connections_.sessions()[connection];
    // The login deadline in keep_alive() counts from here until a token is submitted.
    session.opened = now;
    session.last_activity = now;
    const int origin_class = classify_auth_origin(origin);
    // Without permission for connections lacking an Origin, such a
    // connection could never log in: refuse it now instead of letting it
    // hold one of the server's few connections until a time-out.
    if (origin_class == kOriginRefused || (origin_class == kOriginMissing && !auth_.allow_missing_origin)) {
        connections_.close(connection, kCloseUnsupportedOrigin);
        return;
    }
    session.origin = origin;
    connections_.send(connection, response(kStatusSuccess, kTypeAppVersion, kCodeDriverVersion,
                                           nlohmann::json{{"version", version_}}));
}

void BrowserLogin::queue(std::uint64_t connection, BrowserSession& session, const WebSocketEvent& event) {
    const std::uint64_t size = event.payload.size();
    // Subtracting from the limit avoids an overflowing sum, and cannot wrap because each admitted
    // message keeps queued_bytes within the limit. With a limit of 10 and 7 bytes queued, a
    // message of 3 still fits and one of 4 closes the connection.
    if (session.queued.size() < kMaxQueuedAuthMessages && size <= kMaxQueuedAuthBytes - session.queued_bytes) {
        session.queued.push_back(event);
        session.queued_bytes += size;
        return;
    }
    connections_.error(connection, kTypeOther, kCodeAuthFailed, kQueueCapacityMessage);
    connections_.close(connection, kCloseQueueOverflow);
}

void BrowserLogin::refuse_unauthenticated(std::uint64_t connection) {
    connections_.error(connection, kTypeOther, kCodeNotAuthenticated, kAuthRequiredMessage);
    connections_.close(connection, kCloseAuthRequired);
}

// Has three outcomes: a well-formed "auth" message is submitted, broken JSON or an unusable token
// is rejected as an invalid login, and valid JSON of another kind falls through to the refusal for
// requests sent before login.
void BrowserLogin::login(std::uint64_t connection, BrowserSession& session, const std::string& payload,
                         TimePoint now) {
    bool auth_message = false;
    try {
        const nlohmann::json request = parse_request(payload);
        const auto type = request.is_object() ? request.find("type") : request.end();
        auth_message = request.is_object() && type != request.end() && type->is_string() && *type == "auth";
        if (auth_message) {
            const std::string& token = text(request, "token");
            if (!valid_auth_token(token)) throw std::invalid_argument(kInvalidAuthTokenMessage);
            // The session keeps its own copy, since `token` refers into the request, which ends
            // with this block. When submit() returns false the login stays pending and
            // keep_alive() submits the stored token again; auth_started is not renewed, so that
            // wait counts towards the deadline.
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
        connections_.error(connection, kTypeOther, kCodeInvalidAuthRequest, kInvalidAuthRequestMessage);
        connections_.close(connection, kCloseAuthRejected);
        return;
    }
    refuse_unauthenticated(connection);
}

void BrowserLogin::authentication_results(TimePoint now) {
    for (GatewayAuthResult& result : auth_.poll()) {
        BrowserSession* const found = connections_.find(result.client);
        // A verdict may come after its connection has gone or was closed by the deadline; it must
        // not log that connection in.
        if (!found || !found->auth_pending || connections_.dropped(result.client)) continue;
        BrowserSession& session = *found;
        session.auth_pending = false;
        if (!result.accepted) {
            connections_.error(result.client, kTypeOther, kCodeAuthFailed, kAuthFailedMessage);
            connections_.close(result.client, kCloseAuthRejected);
            continue;
        }
        session.authenticated = true;
        // The origin is part of the fingerprint, so the same identity reached from two origins
        // gives two different inputs. Without an identity from the service the field stays empty.
        if (!result.identity.empty()) session.identity = fingerprint_job(session.origin + "\n" + result.identity);
        // Derived from the token alone, so a browser that reconnects with the same token gets the
        // same scope and can be matched with its earlier results.
        session.scope = std::string(kTokenScopePrefix) + fingerprint_job(session.token);
        connections_.send(result.client, response(kStatusSuccess, kTypeOther, kCodeGenericSuccess, nullptr));
        // Taken out before delivery, because deliver() receives the session and should find an
        // empty queue with a zero byte count. The clear() matters: a moved-from deque has no
        // specified content.
        std::deque<WebSocketEvent> queued = std::move(session.queued);
        session.queued.clear();
        session.queued_bytes = 0;
        toolpath_results_.browser_back(session.scope);
        for (WebSocketEvent& event : queued) {
            // Delivering one message can get the connection dropped; the rest are then discarded.
            if (connections_.dropped(result.client)) break;
            requests_.deliver(result.client, session, event, now);
        }
        // Tested after the queue has run, since a queued request may have set user_id; this replay
        // is only for a session still without one.
        if (!connections_.dropped(result.client) && session.user_id.empty()) {
            toolpath_results_.replay(result.client, session.scope);
        }
    }
}

void BrowserLogin::keep_alive(std::uint64_t connection, BrowserSession& session, TimePoint now) {
    heartbeat(connection, session, now);
    // The heartbeat may just have closed the connection, and a closed one must not submit its
    // token again.
    if (connections_.dropped(connection)) return;
    if (session.auth_pending && !session.auth_submitted) {
        session.auth_submitted = auth_.submit(connection, session.token, session.origin);
    }
    // Two deadlines in turn: one from opening to the token, one from the token to the verdict. A
    // token sent just before the first expires therefore starts a full kAuthTimeout again. Once
    // authenticated, neither applies.
    const bool waiting_for_login = !session.authenticated && !session.auth_pending;
    const TimePoint since = waiting_for_login ? session.opened : session.auth_started;
    if ((session.auth_pending || waiting_for_login) && now - since > kAuthTimeout) {
        connections_.error(connection, kTypeOther, kCodeAuthFailed, kAuthTimedOutMessage);
        connections_.close(connection, kCloseAuthTimeout);
    }
}

// The first ping goes out after one silent interval and is not yet a miss; each further silent
// interval adds one. If kMaxMissedPings were 3, pings would go out after 1, 2 and 3 intervals and
// the connection would close after 4.
void BrowserLogin::heartbeat(std::uint64_t connection, BrowserSession& session, TimePoint now) {
    if (now - session.last_activity < kHeartbeatInterval) return;
    if (!session.last_ping) {
        connections_.send_raw(connection, "ping");
        session.last_ping = now;
        return;
    }
    if (now - *session.last_ping < kHeartbeatInterval) return;
    if (++session.missed_pings < kMaxMissedPings) {
        connections_.send_raw(connection, "ping");
        session.last_ping = now;
        return;
    }
    connections_.close(connection, kCloseHeartbeat);
}

void BrowserLogin::register_machine_user(BrowserSession& session, const nlohmann::json& request) {
    if (number(request, "connectionType", 1.0, true) != 1.0) throw std::invalid_argument(kOnlyLocalConnection);
    const std::string user_id = registration_user_id(request);
    admit_user(credentials_, user_id, request, session.token, session.identity, session.user_id);
    // Reached only when admit_user() has not thrown, so a refused request does not get its userId
    // stored here.
    session.user_id = user_id;
}

bool BrowserLogin::admit_mqtt_user(std::uint64_t connection, const std::string& user_id,
                                   const nlohmann::json& request) {
    BrowserSession* const session = connections_.find(connection);
    if (!session || !session->authenticated) return false;
    try {
        // The userId inside the request must be the one the caller names; otherwise one user could
        // be checked and another recorded.
        if (registration_user_id(request) != user_id) return false;
        admit_user(credentials_, user_id, request, session->token, session->identity, session->user_id);
    } catch (const std::exception&) {
        return false;
    }
    // Kept apart from user_id, which this function does not assign. A refusal leaves the
    // previously accepted value standing.
    session->mqtt_user_id = user_id;
    return true;
}

}  // namespace palvorin::driver

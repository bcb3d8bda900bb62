/*
 * Keeps the browser sessions and sends text and binary messages to them. Envelopes are serialized
 * first, then go through send_raw to deliver, which skips dropped connections and turns a failed
 * send into a drop. Dropping adds the id to dropped_ and leaves sessions_ alone, so code that
 * looks up or loops over sessions has to check dropped_ where that matters.
 */
#include "gateway/browser_connections.hpp"

#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/envelope.hpp"
#include "link/websocket_client_not_open.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace palvorin::driver {

BrowserConnections::BrowserConnections(GatewayOutbound outbound, GatewayAuthentication& authentication)
    : outbound_(std::move(outbound)), auth_(authentication) {}

BrowserSession* BrowserConnections::find(std::uint64_t connection) {
    const auto found = sessions_.find(connection);
    return found == sessions_.end() ? nullptr : &found->second;
}

const BrowserSession* BrowserConnections::find(std::uint64_t connection) const {
    const auto found = sessions_.find(connection);
    return found == sessions_.end() ? nullptr : &found->second;
}

bool BrowserConnections::connection_open(std::uint64_t connection) const {
    return sessions_.contains(connection) && !dropped_.contains(connection);
}

void BrowserConnections::closed(std::uint64_t connection) noexcept {
    cancel_auth(connection);
    dropped_.insert(connection);
}

std::vector<std::uint64_t> BrowserConnections::scope_connections(const std::string& scope) const {
    std::vector<std::uint64_t> connections;
    for (const auto& [connection, session] : sessions_) {
        if (session.authenticated && session.scope == scope && !dropped_.contains(connection)) {
            connections.push_back(connection);
        }
    }
    return connections;
}

bool BrowserConnections::has_user(const std::string& user_id) const {
    for (const auto& [connection, session] : sessions_) {
        // Sessions that are being dropped or are not authenticated count here too.
        if (session.user_id == user_id) return true;
    }
    return false;
}

// Separates two kinds of failure: a client that is no longer open is marked through closed without
// a close call, while any other exception goes to drop_failed, which closes with an error code.
// Neither reaches the caller.
template <class Send>
void BrowserConnections::deliver(std::uint64_t connection, const char* failure, Send&& send) noexcept {
    if (dropped_.contains(connection)) return;
    try {
        send();
        return;
    } catch (const WebSocketClientNotOpen&) {
        // The browser closed the connection or went away, and the link has
        // not reported it yet: it goes as the browser's close, which its
        // own event names.
        closed(connection);
        return;
    } catch (...) {
    }
    drop_failed(connection, failure);
}

void BrowserConnections::send_raw(std::uint64_t connection, std::string_view text, std::string_view key) noexcept {
    deliver(connection, kCloseDeliveryFailed, [&] {
        // Without a send_latest hook a keyed message goes out as plain text, and replaces nothing.
        if (!key.empty() && outbound_.send_latest) {
            outbound_.send_latest(connection, key, text);
        } else {
            outbound_.send_text(connection, text);
        }
    });
}

void BrowserConnections::send(std::uint64_t connection, const nlohmann::json& envelope) noexcept {
    std::string text;
    try {
        text = serialize_envelope(envelope);
    } catch (...) {
        // An envelope that cannot be serialized is lost, but the connection is kept, since the
        // fault is not in its delivery.
        return;
    }
    send_raw(connection, text);
}

void BrowserConnections::send_binary(std::uint64_t connection, std::string_view bytes) noexcept {
    if (!outbound_.send_binary) {
        // Binary frames cannot reach this connection at all.
        if (!dropped_.contains(connection)) drop_failed(connection, kCloseBinaryDeliveryFailed);
        return;
    }
    deliver(connection, kCloseBinaryDeliveryFailed, [&] { outbound_.send_binary(connection, bytes); });
}

void BrowserConnections::send_binary(std::uint64_t connection, std::shared_ptr<const std::string> bytes) noexcept {
    if (!outbound_.send_shared_binary) {
        // Falls back to the view overload, which drops the connection if there is no hook for
        // binary at all. A null pointer sends nothing here.
        if (bytes) send_binary(connection, std::string_view(*bytes));
        return;
    }
    deliver(connection, kCloseBinaryDeliveryFailed,
            [&] { outbound_.send_shared_binary(connection, std::move(bytes)); });
}

bool BrowserConnections::binary_delivery() const {
    // One hook is enough, because the shared overload can fall back to the plain one.
    return static_cast<bool>(outbound_.send_binary) || static_cast<bool>(outbound_.send_shared_binary);
}

void BrowserConnections::error(std::uint64_t connection, std::string_view type, std::string_view code,
                               std::string_view message) {
    send(connection, error_response(type, code, message));
}

void BrowserConnections::close(std::uint64_t connection, const char* reason) noexcept {
    cancel_auth(connection);
    try {
        outbound_.close(connection, kClosePolicyViolation, reason);
    } catch (...) {
    }
    // Reached even when the outbound close throws, so the connection counts as dropped either way.
    dropped_.insert(connection);
}

void BrowserConnections::publish(const nlohmann::json& envelope, const std::string& user_id, std::string_view key) {
    // Unlike send, this lets a serialization error reach the caller, before any browser has got
    // the message.
    publish_text(serialize_envelope(envelope), user_id, key);
}

void BrowserConnections::publish_text(std::string_view text, const std::string& user_id, std::string_view key) {
    // A failed send inside the loop changes dropped_ and not sessions_, so the iteration stays
    // valid and the remaining browsers still get the text.
    for (const auto& [connection, session] : sessions_) {
        // A session without a registered user is skipped even when user_id is empty and the
        // message is meant for all.
        if (!session.authenticated || session.user_id.empty() || session.connection_type == 3) continue;
        if (!user_id.empty() && session.user_id != user_id) continue;
        send_raw(connection, text, key);
    }
}

void BrowserConnections::cancel_auth(std::uint64_t connection) noexcept {
    try {
        // An exception from the cancel is swallowed so that the drop that called it can finish.
        auth_.cancel(connection);
    } catch (...) {
    }
}

void BrowserConnections::drop_failed(std::uint64_t connection, const char* reason) noexcept {
    // Marked before the close, so later deliveries are skipped whatever the close does.
    dropped_.insert(connection);
    cancel_auth(connection);
    try {
        outbound_.close(connection, kCloseInternalError, reason);
    } catch (...) {
    }
}

}  // namespace palvorin::driver

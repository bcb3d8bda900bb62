#pragma once

#include "gateway/browser_session.hpp"
#include "gateway/gateway_authentication.hpp"
#include "gateway/gateway_outbound.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// The gateway's browser connections: the session of each, the ones being
// dropped, and every delivery to them. A delivery that fails drops its
// connection (closed with 1011), except one to a connection that has ended
// already (the browser closed it or went away; the outbound throws
// WebSocketClientNotOpen), which is dropped as the browser's own close; a
// connection being dropped gets nothing more. The sessions of dropped
// connections stay until the gateway removes them after the event or pass
// that dropped them.
class BrowserConnections {
public:
    using Sessions = std::map<std::uint64_t, BrowserSession>;

    // `authentication` outlives this: a connection that goes has its
    // pending login validation cancelled.
    BrowserConnections(GatewayOutbound outbound, GatewayAuthentication& authentication);

    const GatewayOutbound& outbound() const { return outbound_; }

    Sessions& sessions() { return sessions_; }
    const Sessions& sessions() const { return sessions_; }
    // The connection's session; nullptr when it has none.
    BrowserSession* find(std::uint64_t connection);
    const BrowserSession* find(std::uint64_t connection) const;
    // Throws std::out_of_range when the connection has no session.
    BrowserSession& at(std::uint64_t connection) { return sessions_.at(connection); }
    const BrowserSession& at(std::uint64_t connection) const { return sessions_.at(connection); }

    bool dropped(std::uint64_t connection) const { return dropped_.contains(connection); }
    // The connection has a session that is not being dropped.
    bool connection_open(std::uint64_t connection) const;
    // The browser closed the connection: it is dropped without a close.
    void closed(std::uint64_t connection) noexcept;
    // The connections dropped since the last clear_dropped, in id order.
    const std::set<std::uint64_t>& dropped_connections() const { return dropped_; }
    void clear_dropped() { dropped_.clear(); }
    // Authenticated connections of a login that are not being dropped, in id order.
    std::vector<std::uint64_t> scope_connections(const std::string& scope) const;
    // Whether any session registered `user_id`.
    bool has_user(const std::string& user_id) const;

    // With a `key`, the text takes the place of the one of that key the
    // connection has not taken yet (GatewayOutbound::send_latest).
    void send_raw(std::uint64_t connection, std::string_view text, std::string_view key = {}) noexcept;
    void send(std::uint64_t connection, const nlohmann::json& envelope) noexcept;
    void send_binary(std::uint64_t connection, std::string_view bytes) noexcept;
    void send_binary(std::uint64_t connection, std::shared_ptr<const std::string> bytes) noexcept;
    // Whether binary messages can reach browsers at all.
    bool binary_delivery() const;
    void error(std::uint64_t connection, std::string_view type, std::string_view code, std::string_view message);
    // Closes the connection with 1008 and `reason`, and drops it.
    void close(std::uint64_t connection, const char* reason) noexcept;
    // Sends one envelope to every registered session outside MQTT mode (only
    // those of `user_id` when it is not empty), serialized once. With a
    // `key`, a browser that does not read holds only the newest message of
    // that key (send_raw).
    void publish(const nlohmann::json& envelope, const std::string& user_id, std::string_view key = {});
    // The same for an envelope already serialized.
    void publish_text(std::string_view text, const std::string& user_id, std::string_view key = {});
    // Forgets the connection's pending login validation.
    void cancel_auth(std::uint64_t connection) noexcept;

private:
    // Runs `send` for a connection that is not being dropped, and drops it
    // when the delivery fails (`failure`: the reason of its close).
    template <class Send>
    void deliver(std::uint64_t connection, const char* failure, Send&& send) noexcept;
    void drop_failed(std::uint64_t connection, const char* reason) noexcept;

    GatewayOutbound outbound_;
    GatewayAuthentication& auth_;
    Sessions sessions_;
    std::set<std::uint64_t> dropped_;
};

}  // namespace palvorin::driver

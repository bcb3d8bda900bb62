#pragma once

#include "gateway/browser_connections.hpp"
#include "gateway/gateway_authentication.hpp"
#include "gateway/gateway_rooms.hpp"
#include "gateway/user_registration.hpp"
#include "link/websocket_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace palvorin::driver {

// How a browser connection comes in and stays: it opens (its Origin
// checked, the driver's version sent), logs in with a token that the
// authentication service validates while its requests queue, registers a
// userId, and is kept alive with pings. Connections that take too long to
// log in, or stop answering pings, are closed. Requests of logged-in
// connections go on to the request order.
class BrowserLogin {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    BrowserLogin(BrowserConnections& connections, GatewayAuthentication& authentication, const std::string& version,
                 ToolpathResults& toolpath_results, RequestOrder& requests);

    // One connection event (the gateway ignores events after its shutdown).
    void handle(WebSocketEvent& event, TimePoint now);
    // Takes the finished login validations.
    void authentication_results(TimePoint now);
    // The periodic step of one open connection: its ping, a validation
    // the authentication service could not take yet, its login deadline.
    void keep_alive(std::uint64_t connection, BrowserSession& session, TimePoint now);

    // "registerUserInfo" of a local-machine session (and a "connect" that
    // names a userId): throws the refusal.
    void register_machine_user(BrowserSession& session, const nlohmann::json& request);
    // The MQTT gateway's registration of `user_id` for a connection, by the
    // same rules; false when refused.
    bool admit_mqtt_user(std::uint64_t connection, const std::string& user_id, const nlohmann::json& request);

private:
    void open(std::uint64_t connection, const std::string& origin, TimePoint now);
    void queue(std::uint64_t connection, BrowserSession& session, const WebSocketEvent& event);
    void refuse_unauthenticated(std::uint64_t connection);
    void login(std::uint64_t connection, BrowserSession& session, const std::string& payload, TimePoint now);
    void heartbeat(std::uint64_t connection, BrowserSession& session, TimePoint now);

    BrowserConnections& connections_;
    GatewayAuthentication& auth_;
    const std::string& version_;
    ToolpathResults& toolpath_results_;
    RequestOrder& requests_;
    UserCredentials credentials_;
};

}  // namespace palvorin::driver

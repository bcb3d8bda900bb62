#pragma once

#include "link/websocket_event.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

namespace palvorin::driver {

// One browser connection as the gateway keeps it: its login, the userId it
// registered, the requests it sent before its login ended or behind its own
// background work, and its keep-alive.
struct BrowserSession {
    using TimePoint = std::chrono::steady_clock::time_point;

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
    // The remote device the MQTT gateway sends the tab's machine requests to
    // in MQTT mode, as it stood after the tab's last request.
    std::string mqtt_device;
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

    // Connection type 3, the MQTT mode: the tab's machine requests go to a
    // remote device (`mqtt_device`) through the MQTT gateway, not to the
    // local machine.
    bool mqtt_mode() const { return connection_type == 3; }
};

inline constexpr const char* kRegisterFirst = "Register user info before accessing the machine";

// The machine and the task files are for sessions that registered a userId.
inline void require_registered(const BrowserSession& session) {
    if (session.user_id.empty()) throw std::logic_error(kRegisterFirst);
}

}  // namespace palvorin::driver

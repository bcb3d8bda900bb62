#pragma once

#include "gateway/background_work.hpp"
#include "gateway/browser_connections.hpp"
#include "gateway/gateway_rooms.hpp"
#include "link/websocket_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace palvorin::driver {

// A logged-in connection's requests keep their order: while the
// connection waits for its own background work (an upload, a merge, a
// checkpoint's files), what it sends next waits behind it, bounded, and runs
// once the outcome is applied. Machine controls never wait: they run at
// once, and a stop withdraws the carves and frames still waiting for the
// machine it stops in every tab of its user: for the local machine those of
// the tabs not in MQTT mode, for a remote device those of the tabs in MQTT
// mode on that device. Owns the gateway's background worker; its outcomes
// are applied one a pass.
class RequestOrder {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `wake`, `gate` and `pause` go to the background worker (BackgroundWork).
    RequestOrder(BrowserConnections& connections, RequestDispatch& dispatch, std::function<void()> wake,
                 std::function<void()> gate, StopPointPause pause);

    // A request of an authenticated connection: routed now, or kept in
    // order behind the connection's background work.
    void deliver(std::uint64_t connection, BrowserSession& session, WebSocketEvent& event, TimePoint now);

    // Machine controls: every control action except those that run a task
    // file (carve, frame: they must see the files sent before them), and
    // disconnect, which stops a moving machine.
    static bool immediate_control(const std::string& action);
    // A control that stops or holds the machine.
    static bool stop_request(const std::string& action, const nlohmann::json& request);
    // A stop sent by `stopping`, whose `session` is as the stop found it
    // (RequestDispatch, where a stop of the local machine also withdraws the
    // user's starts being read): it goes to the session's machine, the local
    // one or in MQTT mode its device, and the carves and frames for that
    // machine waiting behind the background work of every other open tab of
    // the session's user are withdrawn; those for other machines stay. The
    // stopping tab's own were withdrawn as its stop arrived (deliver), or it
    // had none waiting. Nothing for a session without a userId.
    static void withdraw_user_starts(BrowserConnections& connections, const BrowserSession& session,
                                     std::uint64_t stopping);

    // GatewayHost::run_off_loop.
    void run_off_loop(std::uint64_t connection, BackgroundWork::Job job);
    // Applies one outcome of the background work; true when there was one.
    bool apply_background(TimePoint now);
    // While an outcome is applied: the time of the pass that applies it.
    TimePoint outcome_time() const { return background_now_; }
    bool idle() const { return background_.idle(); }
    // A connection has gone: its queued work is dropped.
    void discard(std::uint64_t connection) { background_.discard(connection); }
    // Shutdown: the worker ends (BackgroundWork::stop) and nothing it
    // handed back is applied.
    void stop();

private:
    // The machine a tab's machine requests go to: the local one, or in MQTT
    // mode the remote device the tab has selected.
    struct Machine {
        bool remote = false;
        std::string device;
        bool operator==(const Machine&) const = default;
    };
    static Machine machine_of(const BrowserSession& session) {
        return session.mqtt_mode() ? Machine{true, session.mqtt_device} : Machine{};
    }

    static void withdraw_starts(BrowserConnections& connections, std::uint64_t connection, BrowserSession& session,
                                const Machine& stopped);
    void off_loop_done(std::uint64_t connection, const BackgroundWork::Apply& outcome);
    void resume_waiting(std::uint64_t connection, TimePoint now);

    BrowserConnections& connections_;
    RequestDispatch& dispatch_;
    // The heavy work of uploads, merges and results; what it hands back is
    // applied at `background_now_`, the time of the tick that applies it.
    BackgroundWork background_;
    std::deque<BackgroundWork::Apply> outcomes_;
    TimePoint background_now_{};
};

}  // namespace palvorin::driver

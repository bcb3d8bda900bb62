#include "gateway/request_order.hpp"

#include "gateway/action_table.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/envelope.hpp"
#include "gateway/machine_actions.hpp"
#include "gateway/request_dispatch.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace palvorin::driver {

namespace {

// A request's JSON, or null when it is not one (its refusal comes in turn).
nlohmann::json request_or_null(std::string_view text) {
    try {
        return parse_request(text);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A request's "action", or empty when it has none.
std::string action_of(const nlohmann::json& request) {
    const auto found = request.is_object() ? request.find("action") : request.end();
    return found != request.end() && found->is_string() ? found->get<std::string>() : "";
}

// Requests that may change where a tab's later machine requests go: a
// registration and the MQTT gateway's choice of mode and device.
bool may_change_machine(const std::string& action) {
    return action == "registerUserInfo" || action == "changeConnectionType" || action == "selectDevice";
}

}  // namespace

RequestOrder::RequestOrder(BrowserConnections& connections, RequestDispatch& dispatch, std::function<void()> wake,
                           std::function<void()> gate, StopPointPause pause)
    : connections_(connections),
      dispatch_(dispatch),
      background_(std::move(wake), std::move(gate), std::move(pause)) {}

void RequestOrder::deliver(std::uint64_t connection, BrowserSession& session, WebSocketEvent& event,
                           TimePoint now) {
    if (session.deferred == 0 && session.waiting.empty()) {
        dispatch_.route(connection, event, now);
        return;
    }
    if (event.kind == WebSocketEvent::Kind::text) {
        nlohmann::json request = request_or_null(event.payload);
        const std::string action = action_of(request);
        if (immediate_control(action)) {
            // A stop goes where the tab's mode sends it: the starts of this
            // tab for that machine are withdrawn now, the user's other
            // tabs' as the stop is dispatched.
            if (stop_request(action, request)) withdraw_starts(connections_, connection, session, machine_of(session));
            try {
                dispatch_.dispatch(connection, request, now);
            } catch (const std::exception& failure) {
                connections_.error(connection, kTypeOther, kCodeMalformedRequest, failure.what());
            }
            return;
        }
    }
    const std::uint64_t size = event.payload.size();
    if (session.waiting.size() >= kMaxWaitingRequests || size > kMaxWaitingRequestBytes - session.waiting_bytes) {
        connections_.error(connection, kTypeOther, kCodeMalformedRequest, kWaitingRequestsFull);
        connections_.close(connection, kCloseWaitingRequestsFull);
        return;
    }
    session.waiting_bytes += size;
    session.waiting.push_back(std::move(event));
}

bool RequestOrder::immediate_control(const std::string& action) {
    return (MachineActions::control_action(action) && action != "carve" && action != "frame") ||
           action == "disconnect";
}

bool RequestOrder::stop_request(const std::string& action, const nlohmann::json& request) {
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

void RequestOrder::withdraw_user_starts(BrowserConnections& connections, const BrowserSession& session,
                                        std::uint64_t stopping) {
    if (session.user_id.empty()) return;
    const std::string user_id = session.user_id;
    const Machine stopped = machine_of(session);
    for (auto& [connection, other] : connections.sessions()) {
        if (connection != stopping && other.user_id == user_id && !other.waiting.empty() &&
            !connections.dropped(connection)) {
            withdraw_starts(connections, connection, other, stopped);
        }
    }
}

// A stop withdraws the carves and frames still waiting behind the
// connection's background work that would start the `stopped` machine
// after it. Each goes where the tab's mode and device send it when its turn
// comes: those it has now, unless a request before it may change them; from
// there on it may go to any machine, and a stop of any takes it back. Each
// withdrawn one is answered to the connection that asked for it.
void RequestOrder::withdraw_starts(BrowserConnections& connections, std::uint64_t connection,
                                   BrowserSession& session, const Machine& stopped) {
    const bool stopped_machine = machine_of(session) == stopped;
    bool mode_known = true;
    std::deque<WebSocketEvent> kept;
    std::vector<std::string> withdrawn;
    for (WebSocketEvent& waiting : session.waiting) {
        if (waiting.kind == WebSocketEvent::Kind::text) {
            const std::string action = action_of(request_or_null(waiting.payload));
            if ((action == "carve" || action == "frame") && (stopped_machine || !mode_known)) {
                session.waiting_bytes -= waiting.payload.size();
                withdrawn.push_back(action);
                continue;
            }
            if (may_change_machine(action)) mode_known = false;
        }
        kept.push_back(std::move(waiting));
    }
    session.waiting = std::move(kept);
    for (const std::string& action : withdrawn) {
        const ActionSpec& row = spec(action);
        connections.error(connection, row.type, row.error_code, kWithdrawnByStop);
    }
}

void RequestOrder::run_off_loop(std::uint64_t connection, BackgroundWork::Job job) {
    if (connection != 0) {
        BrowserSession* const session = connections_.find(connection);
        if (!session || connections_.dropped(connection)) return;
        ++session->deferred;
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
void RequestOrder::off_loop_done(std::uint64_t connection, const BackgroundWork::Apply& outcome) {
    if (connection == 0) {
        if (outcome) outcome();
        return;
    }
    BrowserSession* const session = connections_.find(connection);
    if (!session || connections_.dropped(connection)) return;
    if (session->deferred > 0) --session->deferred;
    if (outcome) outcome();
    resume_waiting(connection, background_now_);
}

void RequestOrder::resume_waiting(std::uint64_t connection, TimePoint now) {
    for (;;) {
        BrowserSession* const session = connections_.find(connection);
        if (!session || connections_.dropped(connection)) return;
        if (session->deferred > 0 || session->waiting.empty()) return;
        WebSocketEvent event = std::move(session->waiting.front());
        session->waiting.pop_front();
        session->waiting_bytes -= event.payload.size();
        dispatch_.route(connection, event, now);
    }
}

// One outcome per pass, so that the loop answers everybody else in between.
bool RequestOrder::apply_background(TimePoint now) {
    for (BackgroundWork::Apply& outcome : background_.take()) outcomes_.push_back(std::move(outcome));
    if (outcomes_.empty()) return false;
    const BackgroundWork::Apply outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    background_now_ = now;
    if (outcome) outcome();
    return true;
}

void RequestOrder::stop() {
    background_.stop();
    outcomes_.clear();
}

}  // namespace palvorin::driver

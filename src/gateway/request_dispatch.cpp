#include "gateway/request_dispatch.hpp"

#include "gateway/browser_login.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/envelope.hpp"
#include "gateway/gcode_batches.hpp"
#include "gateway/machine_actions.hpp"
#include "gateway/machine_link.hpp"
#include "gateway/machine_publication.hpp"
#include "gateway/request_order.hpp"
#include "gateway/request_values.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "gateway/task_uploads.hpp"
#include "gateway/toolpath_records.hpp"
#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"
#include "mqtt/mqtt_machine_gateway.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace palvorin::driver {

RequestDispatch::RequestDispatch(BrowserConnections& connections, const GatewayCallbacks& callbacks,
                                 const std::string& version, Rooms rooms)
    : connections_(connections), callbacks_(callbacks), version_(version), rooms_(rooms) {}

void RequestDispatch::route(std::uint64_t connection, WebSocketEvent& event, TimePoint now) {
    if (event.kind == WebSocketEvent::Kind::binary) {
        rooms_.uploads.binary(connection, event, now);
        return;
    }
    try {
        const nlohmann::json request = parse_request(event.payload);
        if (!request.is_object() || !request.contains("action")) throw std::invalid_argument(kMissingAction);
        dispatch(connection, request, now);
    } catch (const std::exception& failure) {
        connections_.error(connection, kTypeOther, kCodeMalformedRequest, failure.what());
    }
}

// The gates, in order. Each either answers the request (and ends its way)
// or lets it pass; a refusal is the error reply of the action's row.
void RequestDispatch::dispatch(std::uint64_t connection, const nlohmann::json& request, TimePoint now) {
    // 1. The request is answered after what the machine did up to now.
    rooms_.publication.tick(now);
    const std::string& action = text(request, "action");
    // 2. Batch merges have replies of their own.
    if (action == "mergeGcodeBatch" || action == "getMergedGcode") {
        rooms_.batches.action(connection, connections_.at(connection).scope, request, action);
        return;
    }
    const ActionSpec& row = spec(action);
    try {
        BrowserSession& session = connections_.at(connection);
        // 3. What needs neither a machine nor a userId.
        if (action == "serials") {
            nlohmann::json ports = nlohmann::json::array();
            for (std::string& port : callbacks_.list_ports()) ports.push_back(std::move(port));
            connections_.send(connection, response(kStatusSuccess, row.type, row.success_code,
                                                   nlohmann::json{{"ports", std::move(ports)}}));
            return;
        }
        if (action == "cancelGeneration") {
            cancel_generation(connection, session);
            return;
        }
        if (action == "checkDriverVersion") {
            connections_.send(connection, response(kStatusSuccess, row.type, row.success_code,
                                                   nlohmann::json{{"version", version_}}));
            return;
        }
        // 4. MQTT mode: remote devices, through the MQTT gateway. A stop
        // from a tab in MQTT mode goes to its device: as a local stop does
        // (6), it first withdraws the carves and frames for that device
        // waiting behind the background work of the user's other tabs,
        // whether or not the stop itself is accepted.
        if (rooms_.mqtt) {
            MqttMachineGateway& mqtt = *rooms_.mqtt;
            if (session.mqtt_mode() && RequestOrder::stop_request(action, request)) {
                RequestOrder::withdraw_user_starts(connections_, session, connection);
            }
            const bool handled = mqtt.handle(connection, request, session.token, now);
            session.connection_type = mqtt.connection_type(connection);
            session.mqtt_device = mqtt.device_id(connection);
            if (handled) {
                const std::string user = mqtt.user_id(connection);
                if (!user.empty() && user == session.mqtt_user_id) session.user_id = user;
                if (action == "registerUserInfo" && !session.scope.empty()) {
                    rooms_.toolpath_results.replay(connection, session.scope);
                }
                return;
            }
        }
        // 5. Only the local serial machine is driven here.
        if (session.connection_type == 2) throw std::invalid_argument(kTcpConnectionType);
        if (session.connection_type == 3) throw std::invalid_argument(kMqttConnectionType);
        // 6. A stop of the local machine withdraws the user's carves and
        // frames whose programs are still being read, then those for the
        // local machine waiting behind the background work of any of the
        // user's tabs, whether or not the stop itself is accepted: they would
        // start the machine after it. Tabs in MQTT mode drive remote devices:
        // their starts stay, and their stops went to the MQTT gateway above.
        if (RequestOrder::stop_request(action, request)) {
            rooms_.actions.withdraw_loading(session);
            RequestOrder::withdraw_user_starts(connections_, session, connection);
        }
        // 7. Registration.
        if (action == "registerUserInfo") {
            rooms_.login.register_machine_user(session, request);
            connections_.send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
            rooms_.publication.announce_to_registered(connection, session, now);
            if (!session.scope.empty()) rooms_.toolpath_results.replay(connection, session.scope);
            return;
        }
        // 8. A cancel while the login's toolpath generation runs cancels the
        // generation, unless it stops the user's own machine that is not at
        // rest: a jog's "ok" comes at once and the motion goes on, so what
        // the board reports counts, not only what the gateway follows.
        if (action == "cancel" && rooms_.toolpath_records.busy(session.scope) &&
            !rooms_.link.cancel_stops_machine(session)) {
            cancel_generation(connection, session);
            return;
        }
        // 9. A touch-screen transfer holds the port.
        if (rooms_.screen.running()) throw std::logic_error(kScreenControlsLocked);
        // 10. The connection to the machine.
        if (action == "changeConnectionType") {
            require_registered(session);
            if (number(request, "connectionType", 0.0, false) != 1.0) {
                throw std::invalid_argument(kOnlySerialConnection);
            }
            connections_.send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
            return;
        }
        if (action == "connect") {
            rooms_.link.connect(connection, session, request, now);
            return;
        }
        if (action == "disconnect") {
            if (rooms_.link.disconnect(connection, session, now)) rooms_.link.disconnect_reply(connection);
            return;
        }
        // 11. Checkpoints, and the controls they lock while they run.
        if (CheckpointBridge::checkpoint_action(action)) {
            rooms_.checkpoint.request(connection, action, request, now);
            return;
        }
        if (rooms_.checkpoint.busy() && action != "cancel" && action != "softReset") {
            throw std::logic_error(kCheckpointBusyControls);
        }
        // 12. Every other action of the table is a machine control; the rest
        // belongs to an outside service.
        if (!MachineActions::control_action(action)) {
            connections_.error(connection, kTypeOther, kCodeUnsupportedAction, kUnsupportedActionMessage);
            return;
        }
        // 13. The machine's owner, and its control.
        rooms_.link.require_owner(session);
        rooms_.publication.update_unlock();
        rooms_.actions.control(connection, session, action, request, row, now);
    } catch (const std::exception& failure) {
        connections_.error(connection, row.type, row.error_code, failure.what());
    }
}

void RequestDispatch::cancel_generation(std::uint64_t connection, const BrowserSession& session) {
    if (session.scope.empty()) throw std::logic_error(kAuthenticateForToolpaths);
    rooms_.toolpath_results.cancel(session.scope);
    connections_.send(connection, response(kStatusSuccess, kTypeOther, kCodeGenericSuccess,
                                           nlohmann::json{{"operation", "toolpath.cancel"}, {"terminal", true}}));
}

}  // namespace palvorin::driver

#pragma once

#include "gateway/action_table.hpp"
#include "gateway/browser_connections.hpp"
#include "gateway/gateway_callbacks.hpp"
#include "gateway/gateway_rooms.hpp"
#include "link/websocket_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace palvorin::driver {

// The path of one request of a logged-in connection: binary frames go to
// the uploads; a text request passes the gateway's gates in a fixed order
// (dispatch), and the first gate that answers or refuses it ends its way.
class RequestDispatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The rooms the gates lead to. `mqtt` is the gateway's MQTT gateway
    // (null when none is attached), read at each request.
    struct Rooms {
        BrowserLogin& login;
        MachinePublication& publication;
        MachineLink& link;
        MachineActions& actions;
        TaskUploads& uploads;
        GcodeBatches& batches;
        ToolpathRecords& toolpath_records;
        ToolpathResults& toolpath_results;
        CheckpointBridge& checkpoint;
        ScreenTransferBridge& screen;
        const std::unique_ptr<MqttMachineGateway>& mqtt;
    };

    RequestDispatch(BrowserConnections& connections, const GatewayCallbacks& callbacks, const std::string& version,
                    Rooms rooms);

    // One request: a binary frame is an upload; a text one is parsed and
    // dispatched, a malformed one refused.
    void route(std::uint64_t connection, WebSocketEvent& event, TimePoint now);
    // A parsed request, through the gates. Throws only before the action's
    // row is known (no action text): the caller answers a malformed request.
    void dispatch(std::uint64_t connection, const nlohmann::json& request, TimePoint now);

private:
    // Refusals of the connection types this driver does not drive itself.
    static constexpr const char* kTcpConnectionType = "CNC TCP connectionType 2 is not implemented";
    static constexpr const char* kMqttConnectionType = "Action is unsupported in MQTT mode";
    static constexpr const char* kOnlySerialConnection = "Only serial connectionType 1 is implemented";

    void cancel_generation(std::uint64_t connection, const BrowserSession& session);

    BrowserConnections& connections_;
    const GatewayCallbacks& callbacks_;
    const std::string& version_;
    Rooms rooms_;
};

}  // namespace palvorin::driver

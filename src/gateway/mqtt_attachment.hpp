#pragma once

#include "gateway/browser_connections.hpp"
#include "gateway/gateway_rooms.hpp"

#include <functional>
#include <memory>
#include <string>

namespace palvorin::driver {

class GcodeArtifactPublisher;
class MqttTransport;

// Sessions in connection type 3 drive remote devices through an MQTT
// gateway, which answers through the browser connections, publishes the
// session's task files, and registers a userId only through the browser
// login's own rules for that session. Null unless both `transport` and
// `publisher` are given (both must outlive what this returns).
std::unique_ptr<MqttMachineGateway> attach_mqtt(MqttTransport* transport, GcodeArtifactPublisher* publisher,
                                                BrowserConnections& connections, BrowserLogin& login,
                                                const TaskUploads& uploads,
                                                std::function<void(const std::string&)> log);

}  // namespace palvorin::driver

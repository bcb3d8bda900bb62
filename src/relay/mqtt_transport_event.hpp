#pragma once

#include <cstdint>
#include <string>

namespace palvorin::driver {

// One connection, message or publication event of the MQTT transport.
struct MqttTransportEvent {
    enum class Type : std::int32_t { connected = 0, disconnected = 1, message = 2, published = 3, failed = 4 };

    Type type = Type::connected;
    // published/failed: the id given to publish; 0 otherwise.
    std::uint64_t id = 0;
    // message: topic and payload.
    std::string topic;
    std::string payload;
    // disconnected/failed: the reason.
    std::string error;
    // message: QoS (0 or 1), retained and duplicate flags.
    std::int32_t qos = 0;
    bool retained = false;
    bool duplicate = false;
};

}  // namespace palvorin::driver

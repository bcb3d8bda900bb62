/*
 * Hands out the broker host, user and password compiled into the program, and joins the host into
 * a WebSocket URL that is empty when there is no host.
 */
#include "relay/mqtt_build_defaults.hpp"

// The values come from the build (see the top CMakeLists.txt).
#ifndef PALVORIN_MQTT_BROKER_HOST
#define PALVORIN_MQTT_BROKER_HOST ""
#endif
#ifndef PALVORIN_MQTT_USERNAME
#define PALVORIN_MQTT_USERNAME "pc-demo"
#endif
#ifndef PALVORIN_MQTT_PASSWORD
#define PALVORIN_MQTT_PASSWORD ""
#endif

namespace palvorin::driver {

const std::string& built_in_mqtt_broker_host() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::string host = PALVORIN_MQTT_BROKER_HOST;
    return host;
}

const std::string& built_in_mqtt_username() {
    static const std::string user = PALVORIN_MQTT_USERNAME;
    return user;
}

const std::string& built_in_mqtt_password() {
    static const std::string password = PALVORIN_MQTT_PASSWORD;
    return password;
}

std::string built_in_mqtt_broker_url() {
    const std::string& host = built_in_mqtt_broker_host();
    if (host.empty()) return {};
    return "ws://" + host + ":8083/mqtt";
}

}  // namespace palvorin::driver

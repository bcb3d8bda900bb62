#pragma once

#include <string>

namespace palvorin::driver {

// Broker values supplied by the build (CMake cache entries
// PALVORIN_MQTT_BROKER_HOST, PALVORIN_MQTT_USERNAME, PALVORIN_MQTT_PASSWORD),
// never written in the source. An empty host means the build has no built-in
// broker.
const std::string& built_in_mqtt_broker_host();
const std::string& built_in_mqtt_username();
const std::string& built_in_mqtt_password();

// The built-in broker URL: "ws://" host ":8083/mqtt", or empty without a host.
std::string built_in_mqtt_broker_url();

}  // namespace palvorin::driver

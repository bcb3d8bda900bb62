#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// Largest properties file content accepted (line feeds not counted).
inline constexpr std::uint64_t kMaxMqttPropertiesBytes = 1048576;
inline constexpr const char* kMqttPropertiesOpenError = "Cannot open MQTT properties file";
inline constexpr const char* kMqttPropertiesLimitError = "MQTT properties file exceeds limit";

// Environment variable that names the relay properties file.
inline constexpr const char* kRelayConfigVariable = "DRIVER_RELAY_CONFIG";

inline constexpr std::int64_t kDefaultMqttCommandTimeoutMs = 10000;
inline constexpr std::int64_t kDefaultMqttStatusTimeoutMs = 5000;

// The MQTT relay settings: for the device gateway (enabled, time-outs,
// allowed devices, subscription and manual-command switches) and for the
// wire client (broker, credentials, client id, TLS flag, device and topic).
struct MqttSettings {
    bool enabled = true;
    std::string brokerUrl;
    std::string username;
    std::string password;
    std::string clientId;
    std::string deviceId = "cnc-demo-01";
    std::string topic = "cnc/broadcast/msg";
    bool insecureTls = false;
    std::int64_t commandTimeoutMs = kDefaultMqttCommandTimeoutMs;
    std::int64_t statusTimeoutMs = kDefaultMqttStatusTimeoutMs;
    std::vector<std::string> allowedDevices;
    bool subscribeTelemetry = true;
    bool subscribeLog = true;
    bool manualCommandEnabled = false;

    // Fills the settings from the DRIVER_MQTT_* environment variables (a
    // variable set, even to an empty text, hides the file), then the
    // properties `file` (dotted lowercase key first, then the variable's own
    // name), then the defaults; the broker defaults to the build's built-in
    // broker, the user and password to the build's values. An empty `file`
    // means the path in DRIVER_RELAY_CONFIG when set and not empty, else no
    // file. Throws std::runtime_error "Cannot open MQTT properties file" or
    // "MQTT properties file exceeds limit" (over 1 MiB of line content).
    static MqttSettings load(const std::filesystem::path& file);

    // True when the trimmed id is not empty, consists of ASCII letters,
    // digits, "_" and "-", and allowedDevices is empty or holds it exactly.
    bool device_allowed(std::string_view id) const;
};

// Trims `text` and reads it as a signed decimal 64-bit integer (optional
// sign); anything else, or a value out of range, gives `fallback`.
std::int64_t parse_mqtt_timeout(std::string_view text, std::int64_t fallback);

}  // namespace palvorin::driver

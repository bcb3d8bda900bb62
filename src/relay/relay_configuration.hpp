#pragma once

#include "relay/gcode_artifact_publisher.hpp"
#include "relay/mqtt_settings.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace palvorin::driver {

// Relay properties file looked for beside the executable.
inline constexpr const char* kRelayPropertiesFileName = "driver-relay.local.properties";
inline constexpr const char* kRelayConfigFailedLogLine = "mqtt_config_failed control_disabled";
inline constexpr const char* kRelayConfigFailedNotice =
    "MQTT configuration could not be loaded; MQTT control is disabled.";
inline constexpr const char* kUploadConfigFailedLogLine = "mqtt_upload_config_failed upload_disabled";
inline constexpr const char* kUploadConfigInvalid = "G-code upload configuration is invalid";

// Writes one service-log line (ServiceLog::write in the service host).
using RelayLogLine = std::function<void(std::string)>;

// The relay properties file: DRIVER_RELAY_CONFIG when set and not empty,
// else "driver-relay.local.properties" in `executable_directory` when that
// entry exists, else an empty path (no file).
std::filesystem::path relay_settings_file(const std::filesystem::path& executable_directory);

// The relay settings for the service host. A file that cannot be loaded
// (unreadable, over 1 MiB) gives the defaults with MQTT disabled, the log
// line "mqtt_config_failed control_disabled" and the notice line on
// `error_output`; the service runs on.
MqttSettings load_relay_settings(const std::filesystem::path& executable_directory, const RelayLogLine& log_line,
                                 std::ostream& error_output);

// The artifact publisher for DRIVER_GCODE_UPLOAD_URL (or the build's
// endpoint). A refused endpoint gives the log line
// "mqtt_upload_config_failed upload_disabled" and a publisher whose every
// upload fails, so that the rest of the driver works.
std::unique_ptr<GcodeArtifactPublisher> make_artifact_publisher(const RelayLogLine& log_line);

// The banner line "MQTT control: enabled" or "MQTT control: disabled".
std::string mqtt_control_banner(const MqttSettings& settings);

}  // namespace palvorin::driver

/*
 * Chooses the relay properties file, loads the MQTT settings from it and builds the G-code
 * publisher for the configured upload URL. A std::exception while loading or building becomes a
 * disabled state plus a log line, so the caller still gets an object to work with; an empty
 * log_line just drops the line.
 */
#include "relay/relay_configuration.hpp"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace palvorin::driver {

std::filesystem::path relay_settings_file(const std::filesystem::path& executable_directory) {
    if (const char* named = std::getenv(kRelayConfigVariable); named != nullptr && *named != '\0') return named;
    const std::filesystem::path beside = executable_directory / kRelayPropertiesFileName;
    std::error_code error;
    // symlink_status looks at the entry itself, so a dangling symbolic link counts as existing and
    // its path is returned instead of the empty one.
    if (std::filesystem::exists(std::filesystem::symlink_status(beside, error)) && !error) return beside;
    return {};
}

MqttSettings load_relay_settings(const std::filesystem::path& executable_directory, const RelayLogLine& log_line,
                                 std::ostream& error_output) {
    try {
        return MqttSettings::load(relay_settings_file(executable_directory));
    } catch (const std::exception&) {
        MqttSettings settings;
        settings.enabled = false;
        if (log_line) log_line(kRelayConfigFailedLogLine);
        error_output << kRelayConfigFailedNotice << '\n';
        return settings;
    }
}

std::unique_ptr<GcodeArtifactPublisher> make_artifact_publisher(const RelayLogLine& log_line) {
    const char* named = std::getenv(kGcodeUploadUrlVariable);
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // URL.
    const std::string url = named != nullptr ? named : "";
    try {
        return std::make_unique<GcodeArtifactPublisher>(url);
    } catch (const std::exception&) {
        // The endpoint was refused; the text is not logged (it may quote the URL).
    }
    if (log_line) log_line(kUploadConfigFailedLogLine);
    // The result is never null: this publisher gets an upload function that throws on every call.
    return std::make_unique<GcodeArtifactPublisher>(
        GcodeUploadAdapter([](const GcodeArtifactFile&, const std::string&, const std::function<bool()>&) -> std::string {
            throw std::runtime_error(kUploadConfigInvalid);
        }));
}

std::string mqtt_control_banner(const MqttSettings& settings) {
    return std::string("MQTT control: ") + (settings.enabled ? "enabled" : "disabled");
}

}  // namespace palvorin::driver

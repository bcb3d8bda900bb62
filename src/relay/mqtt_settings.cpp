/*
 * Gathers the MQTT relay settings from environment variables, an optional properties file and
 * built-in defaults, and decides which device ids may be used. Loading first settles the file
 * path, then reads the file into lines, has them parsed into a map and puts that map behind a
 * lookup that asks the environment first. Each setting is then taken through that lookup and
 * turned into text, a switch, a number or a list. A file that is named but cannot be read makes
 * the load fail, while an unreadable number falls back to its default.
 */
#include "relay/mqtt_settings.hpp"

#include "base/random_uuid.hpp"
#include "relay/mqtt_build_defaults.hpp"
#include "relay/properties_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace palvorin::driver {
namespace {

std::string trim(std::string_view text) { return std::string(trim_property_space(text)); }

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Reads the file in blocks so that an endless line is refused at the limit
// instead of being buffered whole.
std::vector<std::string> read_property_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(kMqttPropertiesOpenError);
    // Starts with one open line, and a line feed opens the next: "a\nb\n" gives "a", "b" and an
    // empty third entry, which is dropped below.
    std::vector<std::string> lines(1);
    std::uint64_t total = 0;
    char block[65536];
    // The last, short read ends the loop but still reports its bytes through gcount, so they are
    // handled before the stream is tested again.
    while (in) {
        in.read(block, sizeof block);
        const auto got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            if (block[i] == '\n') {
                lines.emplace_back();
                continue;
            }
            if (++total > kMaxMqttPropertiesBytes) throw std::runtime_error(kMqttPropertiesLimitError);
            lines.back().push_back(block[i]);
        }
    }
    if (in.bad()) throw std::runtime_error(kMqttPropertiesOpenError);
    if (lines.back().empty()) lines.pop_back();  // nothing after the last line feed
    // Accepts Windows line ends. The carriage return has already counted towards the size limit.
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return lines;
}

class RawValues {
public:
    explicit RawValues(PropertyMap properties) : properties_(std::move(properties)) {}

    // The raw text of a setting: the environment variable when set at all,
    // else the dotted lowercase key, else the exact name, else empty.
    std::string get(const std::string& name) const {
        if (const char* value = std::getenv(name.c_str())) return value;
        // For example, DRIVER_MQTT_BROKER is looked up as "driver.mqtt.broker" before the name
        // itself is tried.
        std::string dotted = ascii_lower(name);
        for (char& c : dotted) {
            if (c == '_') c = '.';
        }
        if (auto it = properties_.find(dotted); it != properties_.end()) return it->second;
        if (auto it = properties_.find(name); it != properties_.end()) return it->second;
        return {};
    }

private:
    PropertyMap properties_;
};

// Text of nothing but space counts as unset, so a variable set to an empty text hides the file's
// value and still ends at the default.
std::string text_or(const std::string& raw, std::string fallback) {
    std::string value = trim(raw);
    return value.empty() ? fallback : value;
}

}  // namespace

std::int64_t parse_mqtt_timeout(std::string_view text, std::int64_t fallback) {
    const std::string trimmed = trim(text);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand. This test keeps "+-5"
    // from then being read as -5.
    if (digits.empty() || (trimmed.front() == '+' && (digits.front() == '+' || digits.front() == '-'))) return fallback;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up: "5000ms" stops at "m" and gives the fallback.
    if (error != std::errc() || end != digits.data() + digits.size()) return fallback;
    return value;
}

MqttSettings MqttSettings::load(const std::filesystem::path& file) {
    std::filesystem::path path = file;
    if (path.empty()) {
        if (const char* named = std::getenv(kRelayConfigVariable); named != nullptr && *named != '\0') path = named;
    }
    PropertyMap properties;
    // Without a path the map stays empty, and the environment and the defaults supply everything.
    if (!path.empty()) properties = parse_properties(read_property_lines(path));
    const RawValues raw(std::move(properties));

    MqttSettings settings;
    // A switch that is on by default is compared with "false", so an unset or unknown text leaves
    // it on. Those that are off by default are compared with "true" for the same reason.
    settings.enabled = ascii_lower(raw.get("DRIVER_MQTT_ENABLED")) != "false";
    settings.brokerUrl = text_or(raw.get("DRIVER_MQTT_BROKER"), built_in_mqtt_broker_url());
    settings.username = text_or(raw.get("DRIVER_MQTT_USERNAME"), built_in_mqtt_username());
    settings.password = text_or(raw.get("DRIVER_MQTT_PASSWORD"), built_in_mqtt_password());
    // The id is drawn at every load, used or not.
    settings.clientId = text_or(raw.get("DRIVER_MQTT_CLIENT_ID"), "driver-" + random_uuid_v4());
    // The member still holds its initial value here, which serves as the fallback.
    settings.deviceId = text_or(raw.get("DRIVER_MQTT_DEVICE_ID"), settings.deviceId);
    settings.topic = text_or(raw.get("DRIVER_MQTT_TOPIC"), settings.topic);
    settings.insecureTls = ascii_lower(trim(raw.get("DRIVER_MQTT_INSECURE_TLS"))) == "true";
    settings.commandTimeoutMs =
        parse_mqtt_timeout(raw.get("DRIVER_MQTT_COMMAND_TIMEOUT_MS"), kDefaultMqttCommandTimeoutMs);
    settings.statusTimeoutMs =
        parse_mqtt_timeout(raw.get("DRIVER_MQTT_STATUS_TIMEOUT_MS"), kDefaultMqttStatusTimeoutMs);
    const std::string devices = raw.get("DRIVER_MQTT_ALLOWED_DEVICES");
    std::size_t start = 0;
    // Splits at commas and skips empty pieces: "a, b,,c" gives "a", "b" and "c". At the last piece
    // find returns npos, which min turns into the text's length, so start passes the end and the
    // loop stops.
    while (start <= devices.size()) {
        const std::size_t comma = std::min(devices.find(',', start), devices.size());
        std::string piece = trim(std::string_view(devices).substr(start, comma - start));
        if (!piece.empty()) settings.allowedDevices.push_back(std::move(piece));
        start = comma + 1;
    }
    settings.subscribeTelemetry = ascii_lower(raw.get("DRIVER_MQTT_SUBSCRIBE_TELEMETRY")) != "false";
    settings.subscribeLog = ascii_lower(raw.get("DRIVER_MQTT_SUBSCRIBE_LOG")) != "false";
    settings.manualCommandEnabled = ascii_lower(raw.get("DRIVER_MQTT_MANUAL_COMMAND_ENABLED")) == "true";
    return settings;
}

bool MqttSettings::device_allowed(std::string_view id) const {
    const std::string trimmed = trim(id);
    if (trimmed.empty()) return false;
    // The character check comes before the list, so it also holds when the list is empty and any
    // well-formed id is accepted.
    for (const char c : trimmed) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    if (allowedDevices.empty()) return true;
    for (const std::string& allowed : allowedDevices) {
        if (allowed == trimmed) return true;
    }
    return false;
}

}  // namespace palvorin::driver

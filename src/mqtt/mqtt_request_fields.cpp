/*
 * Reads loosely typed JSON members and normalises short texts. mqtt_text and mqtt_number both go
 * through mqtt_field, so a value that is not an object, a missing key and a JSON null all end in
 * the caller's fallback. The remaining helpers narrow numbers, trim, change case and cut text for
 * the log.
 */
#include "mqtt/mqtt_request_fields.hpp"

#include "base/parse_decimal.hpp"
#include "base/trim_space.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>

namespace palvorin::driver {

namespace {

constexpr std::size_t kMaxLogIdentifier = 64;

bool identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_' ||
           c == '-';
}

}  // namespace

// The result refers into `object` or to one shared null, so the object must outlive it and keep
// that member; do not pass a temporary and hold the reference.
const nlohmann::json& mqtt_field(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json kNull;
    if (!object.is_object()) return kNull;
    const auto found = object.find(key);
    return found == object.end() ? kNull : *found;
}

std::string mqtt_text(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    const nlohmann::json& value = mqtt_field(object, key);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean() || value.is_number()) return value.dump();
    return std::string(fallback);
}

double mqtt_number(const nlohmann::json& object, std::string_view key, double fallback) {
    const nlohmann::json& value = mqtt_field(object, key);
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_string()) return fallback;
    const std::string_view text = trim_space(value.get_ref<const std::string&>());
    if (text.empty()) return fallback;
    double parsed = 0.0;
    const DecimalParseResult result = parse_signed_decimal(text.data(), text.data() + text.size(), parsed);
    // The number must fill the whole trimmed text: for "12abc" the parser stops before the end and
    // the fallback is returned, not 12.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return fallback;
    return parsed;
}

std::int32_t mqtt_to_int(double value, std::int32_t fallback) {
    // Casting an out-of-range double is undefined, hence the test first. The bounds allow for
    // truncation: -2147483648.5 still becomes -2147483648.
    if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0) return fallback;
    return static_cast<std::int32_t>(value);
}

std::string mqtt_trim(std::string_view text) { return std::string(trim_space(text)); }

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the locale plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string mqtt_log_identifier(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && length < kMaxLogIdentifier && identifier_byte(text[length])) ++length;
    if (length == 0) return "-";
    return std::string(text.substr(0, length));
}

}  // namespace palvorin::driver

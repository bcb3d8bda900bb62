/*
 * Reads checked numbers out of request JSON and narrows them. motion_number handles strings itself
 * and passes every other case to number, so absent members, fallbacks and wrong types follow one
 * set of rules. motion_float and motion_integer test the range before they cast, since converting
 * an out-of-range double is undefined behaviour.
 */
#include "gateway/request_values.hpp"

#include "gcode/parse_decimal.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace palvorin::driver {

namespace {

[[noreturn]] void invalid(std::string_view key) { throw std::invalid_argument("Invalid " + std::string(key)); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

double number(const nlohmann::json& object, std::string_view key, double fallback, bool optional) {
    // A non-object counts as an object without the key. An explicit null is present, so it is
    // refused even when `optional`.
    if (object.is_object()) {
        const auto found = object.find(key);
        if (found != object.end()) {
            if (!found->is_number()) invalid(key);
            const double value = found->get<double>();
            if (!std::isfinite(value)) invalid(key);
            return value;
        }
    }
    if (optional) return fallback;
    throw std::invalid_argument("Missing " + std::string(key));
}

double motion_number(const nlohmann::json& object, std::string_view key, double fallback, bool optional) {
    if (!object.is_object()) return number(object, key, fallback, optional);
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return number(object, key, fallback, optional);

    std::string_view value = found->get_ref<const std::string&>();
    if (value.size() > kMaxMotionTextBytes) invalid(key);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) invalid(key);
    // The character after '+' is checked before the plus is dropped: "+-5" would otherwise reach
    // the parser as "-5".
    if (value.front() == '+') {
        if (value.size() < 2 || value[1] == '+' || value[1] == '-') invalid(key);
        value.remove_prefix(1);
    }
    double result = 0.0;
    const char* last = value.data() + value.size();
    const DecimalParseResult parsed = parse_decimal(value.data(), last, result);
    if (parsed.ec != std::errc{} || parsed.ptr != last || !std::isfinite(result)) invalid(key);
    return result;
}

float motion_float(double x) {
    // Written as a negated <= so that NaN, which fails every ordered comparison, is refused along
    // with 1e39.
    if (!(std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        throw std::invalid_argument(kMotionFloatRange);
    }
    return static_cast<float>(x);
}

std::int32_t motion_integer(double x) {
    // Both limits are exact as doubles: 2147483647 passes, 2147483648 is refused, and 2.5 fails
    // because it truncates to 2.
    if (!std::isfinite(x) || std::trunc(x) != x || x < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        x > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument(kMotionIntegerRange);
    }
    return static_cast<std::int32_t>(x);
}

}  // namespace palvorin::driver

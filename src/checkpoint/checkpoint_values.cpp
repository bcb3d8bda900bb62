#include "checkpoint/checkpoint_values.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "gcode/parse_decimal.hpp"
#include "gcode/regular_file.hpp"

namespace palvorin::driver::checkpoint_detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string read(const std::filesystem::path& file) { return read(file, kResumeFileMaxBytes, kResumeFileTooLarge); }

std::string read(const std::filesystem::path& file, std::uint64_t max_bytes, const char* too_large) {
    try {
        return RegularFile(file).read_all(max_bytes);
    } catch (const FileReadError& error) {
        if (error.failure() == FileReadFailure::TooLarge) throw std::runtime_error(too_large);
        throw std::runtime_error(kCheckpointFileNotFound);
    }
}

std::array<double, 3> xyz(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 3) throw std::runtime_error(kMissingCheckpointXyz);
    std::array<double, 3> result{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        result[axis] = value[axis].get<double>();
        if (!std::isfinite(result[axis])) throw std::runtime_error(kInvalidCheckpointXyz);
    }
    return result;
}

std::size_t decimal_end(std::string_view text, std::size_t at, bool exponent) {
    std::size_t i = at;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && is_digit(text[i])) {
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && is_digit(text[i])) ++i;
        }
    } else if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
        i += 2;
        while (i < text.size() && is_digit(text[i])) ++i;
    } else {
        return std::string_view::npos;
    }
    if (exponent && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    return i;
}

double decimal_value(std::string_view number, const char* out_of_range) {
    const char* first = number.data();
    const char* last = first + number.size();
    if (first < last && *first == '+') ++first;
    double value = 0.0;
    const DecimalParseResult parsed = parse_decimal(first, last, value);
    if (parsed.ec != std::errc{} || parsed.ptr != last) throw std::out_of_range(out_of_range + std::string(number));
    return value;
}

}  // namespace palvorin::driver::checkpoint_detail

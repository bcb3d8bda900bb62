/*
 * Reads files whole under a size limit and turns checkpoint numbers, from JSON or from program
 * text, into doubles, reporting failures by exception with a fixed or caller-supplied message.
 */
#include "checkpoint/checkpoint_values.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/parse_decimal.hpp"
#include "base/regular_file.hpp"

namespace palvorin::driver::checkpoint_detail {

std::string read(const std::filesystem::path& file) { return read(file, kResumeFileMaxBytes, kResumeFileTooLarge); }

std::string read(const std::filesystem::path& file, std::uint64_t max_bytes, const char* too_large) {
    try {
        return RegularFile(file).read_all(max_bytes);
    } catch (const FileReadError& error) {
        // Only the size failure has its own message; every other FileReadError ends as "not
        // found", so callers cannot tell those apart.
        if (error.failure() == FileReadFailure::TooLarge) throw std::runtime_error(too_large);
        throw std::runtime_error(kCheckpointFileNotFound);
    }
}

std::array<double, 3> xyz(const nlohmann::json& value) {
    // The size is checked before any element is indexed; elements past the third are ignored.
    if (!value.is_array() || value.size() < 3) throw std::runtime_error(kMissingCheckpointXyz);
    std::array<double, 3> result{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        result[axis] = value[axis].get<double>();
        if (!std::isfinite(result[axis])) throw std::runtime_error(kInvalidCheckpointXyz);
    }
    return result;
}

double decimal_value(std::string_view number, const char* out_of_range) {
    const char* last = number.data() + number.size();
    double value = 0.0;
    const DecimalParseResult parsed = parse_signed_decimal(number.data(), last, value);
    // The parse must use up the whole text: a number with anything left after it is refused with
    // the same error as one that does not fit.
    if (parsed.ec != std::errc{} || parsed.ptr != last) throw std::out_of_range(out_of_range + std::string(number));
    return value;
}

}  // namespace palvorin::driver::checkpoint_detail

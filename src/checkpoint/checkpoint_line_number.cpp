/*
 * Turns members of a checkpoint's JSON into int line numbers and refuses, by exception, whatever
 * an int in the allowed range could not hold exactly; check_checkpoint_lines runs the same reading
 * over the three known members as an early check.
 */
#include "checkpoint/checkpoint_line_number.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace palvorin::driver {

int checkpoint_line(const nlohmann::json& checkpoint, std::string_view name) {
    const auto refused = [name] { return std::runtime_error(kInvalidCheckpointLine + std::string(name)); };
    if (!checkpoint.is_object()) throw refused();
    const auto found = checkpoint.find(name);
    if (found == checkpoint.end()) throw refused();
    const nlohmann::json& value = *found;
    // Tested first because is_number_integer is also true for unsigned numbers: read as
    // std::int64_t, a value above that type's range would come out changed before the limit is
    // checked.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(kMaxCheckpointLine)) throw refused();
        return static_cast<int>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || n > kMaxCheckpointLine) throw refused();
        return static_cast<int>(n);
    }
    if (value.is_number_float()) {
        // Compared as a double before any conversion: a value beyond the
        // range never reaches one.
        const double d = value.get<double>();
        if (!std::isfinite(d) || d < 0.0 || d > static_cast<double>(kMaxCheckpointLine) || std::trunc(d) != d) {
            throw refused();
        }
        return static_cast<int>(d);
    }
    throw refused();
}

void check_checkpoint_lines(const nlohmann::json& checkpoint) {
    if (!checkpoint.is_object()) return;
    for (const char* name : {"completedLine", "resumeLine", "totalPreparedLines"}) {
        // The number itself is dropped; the call is made for its exception.
        if (checkpoint.contains(name)) checkpoint_line(checkpoint, name);
    }
}

}  // namespace palvorin::driver

#pragma once

#include <limits>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace palvorin::driver {

// The line numbers a checkpoint file holds ("completedLine", "resumeLine",
// "totalPreparedLines") are whole JSON numbers from 0 to this.
inline constexpr int kMaxCheckpointLine = std::numeric_limits<int>::max();
inline constexpr const char* kInvalidCheckpointLine =
    "Checkpoint line number is not a whole number from 0 to 2147483647: ";

// The member `name` of a checkpoint document as a line number. A missing
// member, one that is no number, not whole (12.5, 1e300 beyond the range)
// or outside 0..kMaxCheckpointLine throws std::runtime_error
// kInvalidCheckpointLine + name. A whole number written with a fraction
// part (12.0) is read as that number.
int checkpoint_line(const nlohmann::json& checkpoint, std::string_view name);

// Checks the line numbers a checkpoint document holds ("completedLine",
// "resumeLine", "totalPreparedLines"): each one there must be a line number
// (checkpoint_line). One that is missing is refused where it is read.
void check_checkpoint_lines(const nlohmann::json& checkpoint);

}  // namespace palvorin::driver

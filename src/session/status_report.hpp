#pragma once

#include <optional>
#include <string>
#include <vector>

namespace palvorin::driver {

enum class CoordinateBasis : int {
    Machine = 0,  // "MPos:"
    Work = 1,     // "WPos:"
};

// A reported position: X, Y, Z, then any further axes in report order.
struct PositionReport {
    CoordinateBasis basis = CoordinateBasis::Machine;
    std::vector<double> axes;

    bool operator==(const PositionReport&) const = default;
};

// One parsed status report (the text between '<' and '>').
struct StatusReport {
    // The text before the first '|' ("Idle", "Run", "Hold:0", ...); never empty.
    std::string state;
    // From "MPos:" or "WPos:" (at most one of them).
    std::optional<PositionReport> position;
    // From the "TC" field: 0 false, 1 true.
    std::optional<bool> tool_change;
    // From "WCO:".
    std::optional<std::vector<double>> work_offset;

    bool operator==(const StatusReport&) const = default;
};

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <cstddef>

namespace palvorin::driver {

// Thresholds of a stable-Idle test: the machine reports Idle at one position
// `required_reports` times in a row over at least `minimum_duration`, every
// report within `tolerance` of the run's first one.
struct StableIdlePolicy {
    // At least 1.
    std::size_t required_reports = 3;
    // Not negative.
    std::chrono::milliseconds minimum_duration{600};
    // Finite and not negative.
    double tolerance = 0.01;
    // A report counts only if it carries a "TC" field.
    bool require_tool_change_field = false;
};

}  // namespace palvorin::driver

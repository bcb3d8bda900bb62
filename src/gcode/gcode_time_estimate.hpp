#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace palvorin::driver {

// Estimated run time of a program, command by command.
struct GcodeTimeEstimate {
    // For each command, the seconds from the program start to the end of that
    // command; never decreasing. Empty when `error` is set.
    std::vector<double> cumulative_seconds;
    // Empty for a usable estimate; otherwise why there is none.
    std::string error;

    // Seconds left after the first `processed` commands: the total minus the
    // cumulative value of command number `processed` (clamped to the count),
    // never below 0; 0 for an estimate with an error or without values.
    double remaining(std::size_t processed) const;
};

// Limits of the estimate, each beside the refusal it causes.
inline constexpr std::size_t kMaxEstimateCommands = 500000;  // "Invalid command count"
inline constexpr std::size_t kMaxEstimateCommandLength = 126;  // "Oversized command"
inline constexpr std::size_t kMaxEstimateWords = 32;  // "Too many words"
inline constexpr double kMaxEstimateNumber = 10000000.0;  // "Invalid numeric word"
inline constexpr int kMaxArcTurns = 1000;  // "Invalid arc turns"
inline constexpr long long kArcSegmentBudget = 2000000;  // "Arc estimate complexity limit"
inline constexpr double kMaxEstimatedSeconds = 315360000.0;  // "Estimated time outside display limits"

// Model constants: moves without a feed rate and rapid moves run at this
// rate; arcs are measured along chords of this length.
inline constexpr double kDefaultRateMmPerMinute = 2000.0;
inline constexpr double kArcChordMm = 0.1;
// Arc segments between two looks at the cancel predicate.
inline constexpr long long kArcCancelInterval = 256;

inline constexpr const char* kEstimateCancelledMessage = "Estimate cancelled";

// Predicts how long a normalized program runs with a plain feed-rate model
// (no acceleration): path length over feed rate, rapid and feedless moves at
// 2000 mm/min, arcs along 0.1 mm chords, dwells as programmed. Only G-code
// whose duration it can predict is accepted; anything else is refused with
// std::invalid_argument. `cancelled` (may be empty) is asked before every
// command and every 256 arc segments; true ends the estimate with
// std::runtime_error("Estimate cancelled"). Never returns an error estimate.
GcodeTimeEstimate estimate_gcode_time(const std::vector<std::string>& commands,
                                      const std::function<bool()>& cancelled);

}  // namespace palvorin::driver

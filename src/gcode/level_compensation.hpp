#pragma once

#include "gcode/level_map.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace palvorin::driver {

// Inputs of one level compensation. The defaults are those the command line uses.
struct LevelingOptions {
    double initial_x = 0.0;   // machine position when the program starts (mm)
    double initial_y = 0.0;
    double initial_z = 0.0;
    double reference_z = 0.0;  // map height that counts as zero correction
    double travel_z = 3.0;     // points at or above this Z are not corrected
    bool travel_z_enabled = true;
    double max_segment_length = 0.0;  // longest XY piece (mm); 0: the grid steps alone
    std::uint64_t max_output_lines = 1'000'000;
};

// Adapts a program of linear G0/G1 moves (G21, G90) to the measured surface:
// every move below the travel height is cut at the grid lines and at the
// piece length, and each piece's end is raised by the interpolated height
// minus `reference_z`. Tool-change lines and plain modal/M/T/F/S lines pass
// through cleaned. Everything it cannot compensate exactly is refused with an
// exception (std::invalid_argument, std::length_error, std::out_of_range,
// std::overflow_error); no partial result is ever returned.
std::vector<std::string> compensate_linear_gcode(const std::vector<std::string>& lines, const LevelMap& map,
                                                 const LevelingOptions& options);

}  // namespace palvorin::driver

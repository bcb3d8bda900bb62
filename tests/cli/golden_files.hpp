#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gcode/level_map.hpp"
#include "gcode/level_map_file.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::test {

// The reviewed inputs and outputs of the file-only actions, in tests/cli/data:
// body.gcode and finish.gcode (machining bodies), prepared_*.gcode (their
// tool-magazine jobs), leveled.gcode (body.gcode leveled by the map of
// write_plane_level_map, started at X0 Y0 Z5 with reference Z 0).
inline std::filesystem::path golden_path(const std::string& name) {
    return std::filesystem::path(PALVORIN_SOURCE_DIR) / "tests" / "cli" / "data" / name;
}

inline std::string golden(const std::string& name) { return read_file(golden_path(name)); }

// A tilted plane, height 0.01 * x + 0.02 * y, measured on 2 rows (Y 0 and 10)
// of 3 columns (X 0, 10, 20): easy to check a leveled program by hand.
inline void write_plane_level_map(const std::filesystem::path& path) {
    std::vector<double> heights;
    for (double y : {0.0, 10.0}) {
        for (double x : {0.0, 10.0, 20.0}) heights.push_back(0.01 * x + 0.02 * y);
    }
    driver::save_level_map(path, driver::LevelMap(2, 3, 0.0, 0.0, 10.0, 10.0, heights));
}

}  // namespace palvorin::test

#pragma once

#include <string>
#include <vector>

namespace palvorin::test {

// A pocket floor cut in 120 strokes of 5 mm at Z -1 with spindle and flood
// coolant: a job long enough that a checkpoint save always comes mid-way.
inline std::vector<std::string> pocket_job_lines() {
    std::vector<std::string> lines = {"G21", "G90", "G0 Z5", "G0 X0 Y0", "M3 S10000", "M8", "G1 Z-1 F300"};
    for (int i = 1; i <= 120; ++i) {
        lines.push_back("G1 X" + std::to_string(5 * i) + " Y" + std::to_string(i % 2 == 0 ? 0 : 4) + " F1200");
    }
    lines.insert(lines.end(), {"G0 Z5", "M9", "M5", "G0 X0 Y0"});
    return lines;
}

}  // namespace palvorin::test

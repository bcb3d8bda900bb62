#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace palvorin::driver {

// The "; JOB:" comment line put in front of a generated G-code file:
// "; JOB:" and the compact JSON object (sorted keys) of the machine mode
// ("cnc" when a tool diameter is above 0, else "laser"), the work size "x"/"y"
// from the program's last "; Bounds: minX minY maxX maxY" comment, the
// material, and either the cutting data (depth "z" from the G1 Z words, tool,
// speeds) or the members of the laser summary. `identity` 2 is the second
// (finishing) cutter, anything else the first. Never fails on odd input:
// missing or malformed values become 0 or are left out. No line feed.
std::string build_job_info_header(std::string_view gcode, const nlohmann::json& tool_config, int identity,
                                  const nlohmann::json& laser_summary);

}  // namespace palvorin::driver

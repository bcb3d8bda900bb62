#pragma once

// Generated G-code bodies of the toolpath tests and the tool-magazine job
// the gateway composes of them (with cutter diameters 3.175 and 1 and the
// slots "A" and "B").

#include <string>

namespace palvorin::test {

inline const std::string kRoughBody = "G0 X1 Y1\nG1 Z-1 F300\nG1 X5\n";
inline const std::string kFinishBody = "G0 X2\nG1 Z-0.5 F200\nG1 Y4\n";

// Tool #5 cuts the roughing body, a change to tool #6 the finishing one.
inline const std::string kMagazineJob =
    "; JOB:{\"depth_per_pass\":0.0,\"feed_rate\":0.0,\"mode\":\"cnc\",\"spindle_speed\":0,\"tool\":\"3.175mm\","
    "\"x\":0.0,\"y\":0.0,\"z\":72.0,\"z_feed_rate\":0.0}\n"
    "; === FIRMWARE TOOL MAGAZINE ===\n; Select tool #5\n$KNIFE_REPL=#5\nG21\nG10 L2 P1 Z-72.000\nG54\nG90\n"
    "G0 X1 Y1\nG1 Z-1 F300\nG1 X5\n\nM5\n"
    "; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\nG90\nG0 X0.000 Y0.00\nG0 Z0\n"
    "G0 X2\nG1 Z-0.5 F200\nG1 Y4\n\nM5\n$KNIFE_RELEASE\nM30\n";

}  // namespace palvorin::test

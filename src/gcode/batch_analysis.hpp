#pragma once

#include "gcode/batch_gcode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palvorin::driver::batch {

// Analyses one uploaded batch file: normalizes its text into `content`
// (CR as LF, blank lines removed, trailing blanks cut, every line ended by
// LF), counts executable `rows`, finds the XY `bounds` (the positions of X/Y
// words united with the last valid "Bounds:" comment) and lists every
// problem as an issue in `errors`: UNSUPPORTED_GCODE (each distinct message
// once, at its first line), NO_BOUNDS, NO_EXECUTABLE_GCODE. Lines of "$"
// commands, tool changes included, are UNSUPPORTED_GCODE too: the merge could
// neither shift nor keep them safely, and dropping them would lose a tool
// change silently. Content never makes it throw; a number beyond the range of
// double throws std::out_of_range.
File analyze(std::string fileId, std::string fileName, const std::string& text);

// The first "Bounds:" comment of a line with four valid numbers
// (minX minY maxX maxY), searched anywhere in the line, case-sensitive.
std::optional<Bounds> bounds_comment(std::string_view line);

}  // namespace palvorin::driver::batch

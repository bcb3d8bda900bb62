#pragma once

#include "gcode/batch_merge.hpp"

#include <string>
#include <vector>

namespace palvorin::driver::batch {

// A body line as it goes into the merged program, or "" when it is left
// out: comments removed and trimmed; lines without words, with M2/M30 or
// with only G17/G21/G90/G94 are left out (the header and footer set the
// state and end the program); with `apply` every X (Y) word is shifted by a
// non-zero dx (dy), keeping at least its own decimals and showing up to
// nine. A "$" command line is kept as it is: a tool change is never dropped
// without a word.
std::string transform(const std::string& line, double dx, double dy, bool apply);

// One placed file of the merged program with the offsets applied to it.
struct MergedItem {
    const File* file = nullptr;
    double dx = 0;
    double dy = 0;
};

// Appends the merged program to `result.text` (header, one block per item,
// footer with the "; Bounds:" of `result.bounds`) and counts the executable
// body lines in `result.rows`.
void write_merged_program(Result& result, const std::string& batchId, const std::string& mode, double safeZ,
                          bool apply, const std::vector<MergedItem>& items);

}  // namespace palvorin::driver::batch

#pragma once

#include <string_view>

namespace palvorin::driver {

enum class JsonNesting {
    Balanced,    // every bracket closed, no string left open
    TooDeep,     // a bracket would open a level beyond the limit
    Unbalanced,  // a bracket closed at depth 0, or something left open at the end
};

// A cheap look at the bracket structure of a JSON text before parsing it:
// outside strings (which run between unescaped double quotes; a backslash
// escapes the next byte) "[" and "{" open a level and "]" and "}" close one.
// Stops at the first fault.
JsonNesting scan_json_nesting(std::string_view text, int max_depth);

}  // namespace palvorin::driver

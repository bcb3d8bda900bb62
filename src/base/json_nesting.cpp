/*
 * Walks the text once, tracking bracket depth and whether the position is inside a string, and
 * allocates nothing. Bracket kinds are not compared, so "[}" counts as Balanced.
 */
#include "base/json_nesting.hpp"

namespace palvorin::driver {

JsonNesting scan_json_nesting(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Checked before the increment, so depth never exceeds the limit: with max_depth 2,
            // "[[" passes and a third open bracket returns TooDeep.
            if (depth == max_depth) return JsonNesting::TooDeep;
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return JsonNesting::Unbalanced;
            --depth;
        }
    }
    return depth == 0 && !in_string ? JsonNesting::Balanced : JsonNesting::Unbalanced;
}

}  // namespace palvorin::driver

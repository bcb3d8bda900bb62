#pragma once

#include <string>
#include <string_view>

namespace palvorin::driver {

// One row of the browser action table: the reply type and the codes of the
// success and error replies.
struct ActionSpec {
    std::string type;
    std::string success_code;
    std::string error_code;
};

// The row of `action` (exact, case-sensitive); an action outside the table
// gets the default row {"OTHER", "20000001", "20010002"}. The table is built
// on first use and never changes.
const ActionSpec& spec(std::string_view action);

// Whether `action` has a row of its own.
bool in_action_table(std::string_view action);

}  // namespace palvorin::driver

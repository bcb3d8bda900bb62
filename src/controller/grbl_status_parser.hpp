#pragma once

#include <string>

#include "controller/grbl_state.hpp"

// Reads one GRBL 1.1 real-time status report ("<Idle|MPos:...|FS:...>") into
// a GrblState. Lenient: fields it cannot read keep their previous values.
// Stateless; the caller serialises access to the state it passes.
class GrblStatusParser {
public:
    // Shape test: '<' ... '>' with one of each, a non-empty state part and
    // no line break.
    static bool IsStatusReport(const std::string& line);

    // Applies a status report to `state`; false when the line is not one.
    // A line beginning with '<' always clears tool_change_reported,
    // position_source and reported_axes first.
    static bool Apply(const std::string& line, GrblState& state);
};

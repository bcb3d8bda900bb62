#pragma once

#include <string>

#include "controller/grbl_capabilities.hpp"

// Learns capabilities from received lines: "Ov:" fields of status reports,
// the start-up banner ("Grbl 1.1h ...") or the "[VER:" build line, and the
// "[OPT:" option line.
class GrblCapabilityParser {
public:
    // Updates `caps` from one received line; true when any field changed.
    // Never throws: a line that holds nothing recognisable changes nothing.
    static bool ApplyLine(const std::string& line, GrblCapabilities& caps);
};

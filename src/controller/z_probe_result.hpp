#pragma once

#include <string>

// State of the last Z probe.
struct ZProbeResult {
    // 0 none, 1 running, 2 completed, 3 failed.
    int state = 0;
    std::string message;
    // Millimetres.
    float plate_thickness = 0.0f;
    float max_travel = 0.0f;
};

#pragma once

namespace palvorin::driver {

// One probing move of the probe cycle.
struct ProbeRequest {
    // The current work position; must match the controller's within 0.01.
    double current_x = 0.0;
    double current_y = 0.0;
    double current_z = 0.0;
    // Work position to probe at.
    double target_x = 0.0;
    double target_y = 0.0;
    // Safe travel height: finite, 0 < value <= 1000.
    double safe_z = 0.0;
    // Probing travel below the start: finite, 0 < value <= 1000.
    double depth = 0.0;
    // Probing feed: finite, 0 < value <= 100000.
    double feed = 0.0;
    // The first contact sets the work zero; the target must equal the current XY.
    bool first_contact = false;
    // Work coordinate offset Z in force when the request was made; finite.
    double work_offset_z = 0.0;
};

}  // namespace palvorin::driver

#pragma once

#include <cstdint>

namespace palvorin::driver {

// The grid of a level scan: rows along Y, columns along X.
struct LevelScanPlan {
    std::uint64_t rows = 0;     // 2 to 10000
    std::uint64_t columns = 0;  // 2 to 10000; rows x columns at most 10000
    double min_x = 0.0;         // work X of the first column
    double min_y = 0.0;         // work Y of the first row
    double x_step = 0.0;
    double y_step = 0.0;
    double safe_height = 0.0;  // finite and positive
    double depth = 0.0;        // finite and positive
    double feed = 0.0;         // finite and positive
    // The first contact sets the work Z zero.
    bool first_contact = false;
};

}  // namespace palvorin::driver

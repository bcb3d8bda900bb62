#pragma once

// The program of the link-utilization benchmarks: short G1 moves over a small
// area, about 16 bytes a line, so that a 115200-baud link is the limit.

#include <cstdio>
#include <string>
#include <vector>

namespace palvorin::bench {

inline std::vector<std::string> stream_program(std::size_t lines) {
    std::vector<std::string> program{"G21 G90 G1 F6000"};
    for (std::size_t i = 1; i < lines; ++i) {
        const std::size_t step = i % 400;
        const double x = static_cast<double>(step < 200 ? step : 400 - step) * 0.01;
        const double y = static_cast<double>(i % 7) * 0.05;
        char text[64];
        std::snprintf(text, sizeof text, (i % 3 == 0) ? "G1 X%.3f Y%.2f" : "G1 X%.2f Y%.3f", x, y);
        program.emplace_back(text);
    }
    return program;
}

}  // namespace palvorin::bench

#pragma once

// A machining body of about `bytes` bytes for the benchmarks: straight cuts
// in the plane with a plunge every 20 lines, a line feed after each line;
// `seed` varies the coordinates.

#include <cstddef>
#include <cstdio>
#include <string>

namespace palvorin::bench {

inline std::string cutting_program(std::size_t bytes, int seed) {
    std::string text;
    text.reserve(bytes + 64);
    char line[64];
    for (int i = 0; text.size() < bytes; ++i) {
        const int n = i % 20 == 0 ? std::snprintf(line, sizeof line, "G1 Z-%d.%02d F300\n", i % 3, i % 100)
                                  : std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1500\n",
                                                  (i * 7 + seed) % 400, i % 1000, (i * 3) % 300, (i * 11) % 1000);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace palvorin::bench

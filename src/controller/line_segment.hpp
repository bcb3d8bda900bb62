#pragma once

#include <cstdint>
#include <limits>

#include "controller/preview_geometry.hpp"

namespace preview {

// Flag bits of a LineSegment.
constexpr std::uint16_t kSegmentAbsolute = 0x001;
constexpr std::uint16_t kSegmentArc = 0x002;
constexpr std::uint16_t kSegmentClockwise = 0x004;
constexpr std::uint16_t kSegmentRapid = 0x010;
constexpr std::uint16_t kSegmentMetric = 0x040;
constexpr std::uint16_t kSegmentSpline = 0x080;
constexpr std::uint16_t kSegmentZOnly = 0x100;

// One straight piece of an expanded motion.
struct LineSegment {
    std::uint16_t flags = 0;
    double speed = 0.0;
    double spindle = 0.0;
    Vec3 start;
    Vec3 end{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
             std::numeric_limits<float>::quiet_NaN()};
    // Running number: every arc or spline piece takes the next one, all
    // pieces of one linear move share one.
    int ordinal = -1;
    int line_index = -1;
    int point_number = -1;
    int plane = 0;

    LineSegment() = default;
    LineSegment(Vec3 from, Vec3 to, int line) : start(from), end(to), line_index(line) {}
};

}  // namespace preview

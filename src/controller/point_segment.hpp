#pragma once

#include "controller/preview_geometry.hpp"

namespace preview {

// One motion command of a program, as the motion interpreter reads it: a
// linear move, an arc or a spline, with the modal state it was given in.
// Fields that do not apply are 0.
struct PointSegment {
    Vec3 point;
    int line_index = 0;
    int number = 0;
    bool metric = false;
    bool z_movement = false;
    bool arc = false;
    bool spline = false;
    bool cubic = false;
    bool rapid = false;
    bool absolute = false;
    bool clockwise = false;
    Vec3 center;
    double radius = 0.0;
    double speed = 0.0;
    double spindle = 0.0;
    int turns = 0;
    int plane = 0;
    Vec3 abc;
    Vec3 control1;
    Vec3 control2;
    // Refused at interpretation: moves the position but produces no line
    // segment.
    bool refused = false;
};

}  // namespace preview

/*
 * Expands one move at a time into straight pieces and pushes them to the sink. begin sets the
 * start, then expand must be called in program order, because each move starts from the position,
 * A angle and rotation the one before left behind. The linear, arc and spline paths each work out
 * their piece count, have admit check it against the limits, and only then emit, so a refused move
 * leaves no partial output. Positions are tracked unrotated; the A rotation is applied only as a
 * segment is handed out.
 */
#include "controller/segment_expander.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace preview {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Chord length used when the caller gives no positive precision.
constexpr double kDefaultChord = 0.1;
// Rotary A moves are cut into pieces of about this many degrees.
constexpr double kDegreesPerRotaryPiece = 5.0;
// Adaptive spline stepping: parameter steps, flatness tolerance (mm), the
// most points accepted per spline and the distance under which the last
// point merges into the target.
constexpr double kSplineMaxStep = 0.1;
constexpr double kSplineMinStep = 0.001;
constexpr double kSplineTolerance = 0.1;
constexpr int kSplineMaxPoints = 1000;
constexpr double kSplineMergeDistance = 0.001;

bool Finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

Vec3 Lerp(Vec3 a, Vec3 b, double t) {
    return {static_cast<float>(a.x + (static_cast<double>(b.x) - a.x) * t),
            static_cast<float>(a.y + (static_cast<double>(b.y) - a.y) * t),
            static_cast<float>(a.z + (static_cast<double>(b.z) - a.z) * t)};
}

// atan2 gives -pi to pi, which is folded into 0 up to but not including 2 pi: a point straight
// below the centre gives -pi/2 and so 3 pi/2. The second test catches a tiny negative angle that
// rounds to 2 pi when the turn is added.
double AngleAround(Vec3 p, Vec3 centre) {
    double a = std::atan2(static_cast<double>(p.y) - centre.y, static_cast<double>(p.x) - centre.x);
    if (a < 0.0) a += kTwoPi;
    if (a >= kTwoPi) a -= kTwoPi;
    return a;
}

// Rotations that bring the G18 and G19 planes onto the XY plane, and back.
struct PlaneRotation {
    Mat4 into;
    Mat4 back;
};

PlaneRotation MakePlaneRotation(float degrees, Vec3 axis) {
    PlaneRotation r;
    r.into.rotate(degrees, axis);
    r.back.rotate(-degrees, axis);
    return r;
}

// Plane 1 maps (x, y, z) to (x, -z, y) and the other one maps it to (-z, y, x), so the axis normal
// to the arc's plane ends up as z. Each pair is built once, on first use.
const PlaneRotation& RotationForPlane(int plane) {
    static const PlaneRotation zx = MakePlaneRotation(90.0f, {1.0f, 0.0f, 0.0f});
    static const PlaneRotation yz = MakePlaneRotation(-90.0f, {0.0f, 1.0f, 0.0f});
    return plane == 1 ? zx : yz;
}

}  // namespace

SegmentExpander::SegmentExpander(SegmentSink& sink, std::size_t extra_piece_budget, Refuse refuse, double precision,
                                 bool precision_in_degrees)
    : sink_(sink), extra_piece_budget_(extra_piece_budget), refuse_(std::move(refuse)), chord_(kDefaultChord) {
    // Written as a negation so that NaN keeps the default chord as well.
    if (!(precision <= 0.0 || std::isnan(precision))) {
        chord_ = precision;
        degrees_ = precision_in_degrees;
        angular_step_ = precision * std::numbers::pi / 180.0;
    }
}

void SegmentExpander::begin(const PointSegment& first) {
    previous_ = first.point;
    previous_a_ = first.abc.x;
}

void SegmentExpander::expand(const PointSegment& ps) {
    // A refused move may also be marked as an arc or spline, so this test comes first.
    if (ps.refused) {
        move_without(ps);
    } else if (ps.arc) {
        expand_arc(ps);
    } else if (ps.spline) {
        expand_spline(ps);
    } else {
        expand_linear(ps);
    }
    // Set last, because the branches above take the A travel of this move as the difference from
    // the old value.
    previous_a_ = ps.abc.x;
}

std::uint16_t SegmentExpander::base_flags(const PointSegment& ps) {
    std::uint16_t flags = 0;
    if (ps.absolute) flags |= kSegmentAbsolute;
    if (ps.metric) flags |= kSegmentMetric;
    if (ps.z_movement) flags |= kSegmentZOnly;
    if (ps.rapid) flags |= kSegmentRapid;
    if (ps.arc) flags |= kSegmentArc;
    if (ps.arc && ps.clockwise) flags |= kSegmentClockwise;
    if (ps.spline) flags |= kSegmentSpline;
    return flags;
}

bool SegmentExpander::admit(const PointSegment& ps, double pieces) {
    // Must precede the cast below, since converting a non-finite or huge double to an integer is
    // undefined.
    if (!std::isfinite(pieces) || pieces > kMaxPiecesPerMove) {
        refuse_(ps.line_index, kPiecesPerMoveMessage);
        return false;
    }
    const std::size_t extra = pieces > 1.0 ? static_cast<std::size_t>(pieces) - 1 : 0;
    // Comparing with what is left of the budget avoids an overflowing sum, and the first test
    // keeps the unsigned subtraction from wrapping. A move of 10 pieces costs 9.
    if (extra_used_ > extra_piece_budget_ || extra > extra_piece_budget_ - extra_used_) {
        refuse_(ps.line_index, kExtraPiecesMessage + std::to_string(extra_piece_budget_));
        return false;
    }
    // Charged only on acceptance, so a refused move leaves the budget to later, smaller ones.
    extra_used_ += extra;
    return true;
}

void SegmentExpander::move_without(const PointSegment& ps) {
    // The A travel still counts, or every later segment would be drawn at the wrong angle.
    advance_rotation(ps.abc.x - previous_a_);
    previous_ = ps.point;
}

void SegmentExpander::advance_rotation(float degrees) {
    // A NaN angle would spread through the matrix and spoil all later points.
    if (degrees == 0.0f || std::isnan(degrees)) return;
    rotation_.rotate(degrees, {1.0f, 0.0f, 0.0f});
    rotated_ = true;
}

void SegmentExpander::emit(const PointSegment& ps, Vec3 to, float degrees, int ordinal, bool skip_equal) {
    // Taken before the rotation advances: the piece runs from the old point at the old angle to
    // the new point at the new angle.
    const Vec3 from = rotated_ ? rotation_.transform(previous_) : previous_;
    advance_rotation(degrees);
    // A skipped piece still turns the rotation, but uses up no ordinal.
    if (!(skip_equal && to == previous_)) {
        LineSegment segment(from, rotated_ ? rotation_.transform(to) : to, ps.line_index);
        segment.flags = base_flags(ps);
        segment.speed = ps.speed;
        segment.spindle = ps.spindle;
        segment.ordinal = ordinal == kTakeNextOrdinal ? next_ordinal_++ : ordinal;
        segment.point_number = ps.number;
        segment.plane = ps.arc ? ps.plane : 0;
        sink_.take(segment);
    }
    previous_ = to;
}

void SegmentExpander::expand_linear(const PointSegment& ps) {
    const float delta_a = ps.abc.x - previous_a_;
    // A travel of 12 degrees gives floor(2.4) = 2 pieces of 6 degrees; anything below 10 degrees
    // stays one piece.
    const double pieces = std::max(std::floor(std::fabs(static_cast<double>(delta_a)) / kDegreesPerRotaryPiece), 1.0);
    if (!admit(ps, pieces)) {
        move_without(ps);
        return;
    }
    const int count = static_cast<int>(pieces);
    // All pieces of a linear move share this ordinal, while each piece of an arc or spline takes
    // its own.
    const int ordinal = next_ordinal_++;
    const Vec3 from = previous_;
    for (int i = 1; i <= count; ++i) {
        // The last piece uses the exact target, so rounding does not carry over into the next
        // move.
        const Vec3 to = i == count ? ps.point : Lerp(from, ps.point, static_cast<double>(i) / count);
        emit(ps, to, delta_a / static_cast<float>(count), ordinal, false);
    }
}

void SegmentExpander::expand_arc(const PointSegment& ps) {
    Vec3 start = previous_;
    Vec3 end = ps.point;
    Vec3 centre = ps.center;
    const bool turned = ps.plane == 1 || ps.plane == 2;
    if (turned) {
        const Mat4& into = RotationForPlane(ps.plane).into;
        start = into.transform(start);
        end = into.transform(end);
        centre = into.transform(centre);
    }
    if (!Finite(centre)) {
        move_without(ps);
        return;
    }

    const double start_angle = AngleAround(start, centre);
    double end_angle = AngleAround(end, centre);
    double sweep = kTwoPi;
    // Equal angles mean a full circle, the sweep set above.
    if (start_angle != end_angle) {
        // An end at angle 0 is also one at 2 pi: counter-clockwise from 3 pi/2 this gives a sweep
        // of pi/2.
        if (end_angle == 0.0) end_angle = kTwoPi;
        if (ps.clockwise) {
            // Clockwise from pi/2 to pi passes through 0: pi/2 + (2 pi - pi) = 3 pi/2.
            sweep = start_angle < end_angle ? start_angle + (kTwoPi - end_angle) : start_angle - end_angle;
        } else {
            sweep = start_angle <= end_angle ? end_angle - start_angle : kTwoPi - start_angle + end_angle;
        }
    }
    if (ps.turns > 1) sweep += (ps.turns - 1) * kTwoPi;

    double radius = ps.radius;
    if (radius == 0.0) radius = std::hypot(static_cast<double>(start.x) - centre.x, static_cast<double>(start.y) - centre.y);

    // Angular steps round down and chords round up: 90 degrees in steps of 7 gives 12 pieces, and
    // a full circle of radius 10 with chord 0.1 gives 629.
    const double n = degrees_ ? std::floor(std::max(sweep / angular_step_, 1.0)) : std::ceil(radius * sweep / chord_);
    // Tested before the comparison below, which would turn NaN into a single piece.
    if (!std::isfinite(n)) {
        refuse_(ps.line_index, kPiecesPerMoveMessage);
        move_without(ps);
        return;
    }
    const double pieces = n >= 2.0 ? n : 1.0;
    if (!admit(ps, pieces)) {
        move_without(ps);
        return;
    }

    const int count = static_cast<int>(pieces);
    const float share = (ps.abc.x - previous_a_) / static_cast<float>(count);
    for (int i = 1; i < count; ++i) {
        const double fraction = static_cast<double>(i) / count;
        double angle = ps.clockwise ? start_angle - sweep * fraction : start_angle + sweep * fraction;
        if (angle >= kTwoPi) angle -= kTwoPi;
        // The third coordinate moves evenly from start to end, which makes a helix when they
        // differ.
        Vec3 point{static_cast<float>(centre.x + radius * std::cos(angle)),
                   static_cast<float>(centre.y + radius * std::sin(angle)),
                   static_cast<float>(start.z + (static_cast<double>(end.z) - start.z) * fraction)};
        if (turned) point = RotationForPlane(ps.plane).back.transform(point);
        emit(ps, point, share, kTakeNextOrdinal, true);
    }
    emit(ps, ps.point, share, kTakeNextOrdinal, true);
}

// Evaluates the curve by repeated interpolation between its control points, in X and Y only. Z
// runs linearly from start to target, whatever Z the control points have.
Vec3 SegmentExpander::spline_point(const PointSegment& ps, Vec3 start, double t) const {
    const auto lerp2 = [t](double a, double b) { return a + (b - a) * t; };
    double x0 = start.x, y0 = start.y;
    double x1 = ps.control1.x, y1 = ps.control1.y;
    double x2, y2, x3 = ps.point.x, y3 = ps.point.y;
    double x, y;
    if (ps.cubic) {
        x2 = ps.control2.x;
        y2 = ps.control2.y;
        const double ax = lerp2(x0, x1), ay = lerp2(y0, y1);
        const double bx = lerp2(x1, x2), by = lerp2(y1, y2);
        const double cx = lerp2(x2, x3), cy = lerp2(y2, y3);
        const double dx = lerp2(ax, bx), dy = lerp2(ay, by);
        const double ex = lerp2(bx, cx), ey = lerp2(by, cy);
        x = lerp2(dx, ex);
        y = lerp2(dy, ey);
    } else {
        const double ax = lerp2(x0, x1), ay = lerp2(y0, y1);
        const double bx = lerp2(x1, x3), by = lerp2(y1, y3);
        x = lerp2(ax, bx);
        y = lerp2(ay, by);
    }
    return {static_cast<float>(x), static_cast<float>(y),
            static_cast<float>(start.z + (static_cast<double>(ps.point.z) - start.z) * t)};
}

void SegmentExpander::expand_spline(const PointSegment& ps) {
    const Vec3 start = previous_;
    spline_ts_.clear();
    double t = 0.0;
    double step = kSplineMaxStep;
    while (t < 1.0 && static_cast<int>(spline_ts_.size()) <= kSplineMaxPoints) {
        const double t1 = std::min(t + step, 1.0);
        const Vec3 a = spline_point(ps, start, t);
        const Vec3 b = spline_point(ps, start, t1);
        const Vec3 mid = spline_point(ps, start, (t + t1) / 2.0);
        // Distance in XY between the curve at the middle parameter and the middle of the chord.
        const double deviation = std::hypot(static_cast<double>(mid.x) - (static_cast<double>(a.x) + b.x) / 2.0,
                                            static_cast<double>(mid.y) - (static_cast<double>(a.y) + b.y) / 2.0);
        if (deviation < kSplineTolerance) {
            spline_ts_.push_back(t1);
            t = t1;
            step = std::min(step * 2.0, kSplineMaxStep);
            continue;
        }
        step /= 2.0;
        // Seven halvings take 0.1 to about 0.0008, below the minimum. The point is then accepted
        // without being flat, so that a sharp bend cannot stall the loop.
        if (step < kSplineMinStep) {
            t = std::min(t + kSplineMinStep, 1.0);
            spline_ts_.push_back(t);
            step = kSplineMinStep;
        }
    }
    if (!spline_ts_.empty()) {
        const Vec3 last = spline_point(ps, start, spline_ts_.back());
        const double gap = std::sqrt(std::pow(static_cast<double>(last.x) - ps.point.x, 2) +
                                     std::pow(static_cast<double>(last.y) - ps.point.y, 2) +
                                     std::pow(static_cast<double>(last.z) - ps.point.z, 2));
        // The last parameter is normally 1, which is the target itself; the final emit below
        // supplies that point, so keeping it would add a piece of no length.
        if (gap < kSplineMergeDistance) spline_ts_.pop_back();
    }
    if (!admit(ps, static_cast<double>(spline_ts_.size() + 1))) {
        move_without(ps);
        return;
    }
    const float delta_a = ps.abc.x - previous_a_;
    double previous_t = 0.0;
    for (double ti : spline_ts_) {
        // A turns in proportion to the parameter, and the shares add up to the whole travel.
        emit(ps, spline_point(ps, start, ti), delta_a * static_cast<float>(ti - previous_t), kTakeNextOrdinal, false);
        previous_t = ti;
    }
    emit(ps, ps.point, delta_a * static_cast<float>(1.0 - previous_t), kTakeNextOrdinal, false);
}

}  // namespace preview

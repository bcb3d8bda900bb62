/*
 * Turns G-code lines into straight LineSegment pieces in two stages. processLine reads a line's
 * words, applies the modal state (units, distance mode, plane, last motion) and yields a
 * PointSegment per motion; SegmentExpander then cuts each one into pieces, carrying the previous
 * point and the A rotation from move to move. Both stages depend on line order, because a move
 * starts where the one before it ended. A move over a limit is recorded through refuseLine and
 * draws nothing. updateFromCommands carries on from the current modal state, which reset() puts
 * back to its defaults.
 */
#include "controller/gcode_view_parse.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include "base/parse_decimal.hpp"

namespace preview {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kInch = 25.4;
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

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// No exponent is accepted: "X1E3" reads as the two words X1 and E3.
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal, with NaN equal to NaN.
bool Same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Gives relative words a usable base, so that a NaN coordinate does not spread through every later
// sum.
float OrZero(float v) { return std::isnan(v) ? 0.0f : v; }

bool Finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The first word with the letter wins. Letters are compared in upper case, as readWords stores
// them, and the pointer is good only until the words change.
const MotionWord* FindWord(const MotionWords& words, char letter) {
    for (const MotionWord& w : words) {
        if (w.letter == letter) return &w;
    }
    return nullptr;
}

double WordOr(const MotionWords& words, char letter, double fallback) {
    const MotionWord* w = FindWord(words, letter);
    return w ? w->value : fallback;
}

Vec3 Lerp(Vec3 a, Vec3 b, double t) {
    return {static_cast<float>(a.x + (static_cast<double>(b.x) - a.x) * t),
            static_cast<float>(a.y + (static_cast<double>(b.y) - a.y) * t),
            static_cast<float>(a.z + (static_cast<double>(b.z) - a.z) * t)};
}

// Angle of `p` seen from the centre in the XY plane, from 0 up to but not including a full turn. A
// point straight below the centre gives 270 degrees, not -90. The second correction is for a tiny
// negative angle, which rounds to exactly kTwoPi once a turn is added.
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

// The pairs are built on first use and then shared. Callers ask only for plane 1 or 2, as anything
// but 1 gets the G19 pair.
const PlaneRotation& RotationForPlane(int plane) {
    static const PlaneRotation zx = MakePlaneRotation(90.0f, {1.0f, 0.0f, 0.0f});
    static const PlaneRotation yz = MakePlaneRotation(-90.0f, {0.0f, 1.0f, 0.0f});
    return plane == 1 ? zx : yz;
}

}  // namespace

// Turns point segments into line segments one at a time, carrying the
// previous position, the accumulated A rotation and the piece budget.
class SegmentExpander {
public:
    using PointSegment = GcodeViewParse::PointSegment;

    SegmentExpander(GcodeViewParse& owner, double precision, bool precisionInDegrees) : owner_(owner) {
        // Zero, negative and NaN precisions fall back to the default chord and also switch degree
        // mode off, so neither divisor used for arcs is ever 0 by way of a zero precision.
        if (precision <= 0.0 || std::isnan(precision)) {
            chord_ = kDefaultChord;
            degrees_ = false;
        } else {
            chord_ = precision;
            degrees_ = precisionInDegrees;
            angularStep_ = precision * std::numbers::pi / 180.0;
        }
    }

    // Sets the start without producing a piece; call it before the first expand(). The rotation
    // stays the identity, so pieces are turned only by changes of A from this angle on.
    void begin(const PointSegment& first) {
        previous_ = first.point;
        previousA_ = first.abc.x;
    }

    void expand(const PointSegment& ps) {
        // Tested first, because a refused arc still has its `arc` flag set and would otherwise be
        // drawn.
        if (ps.refused) {
            moveWithout(ps);
        } else if (ps.arc) {
            expandArc(ps);
        } else if (ps.spline) {
            expandSpline(ps);
        } else {
            expandLinear(ps);
        }
        // Moved on only after the branch, since each branch works out its change of A from the old
        // value.
        previousA_ = ps.abc.x;
    }

private:
    static constexpr int kTakeNextOrdinal = -1;

    static std::uint16_t BaseFlags(const PointSegment& ps) {
        std::uint16_t flags = 0;
        if (ps.absolute) flags |= kSegmentAbsolute;
        if (ps.metric) flags |= kSegmentMetric;
        if (ps.zMovement) flags |= kSegmentZOnly;
        if (ps.rapid) flags |= kSegmentRapid;
        if (ps.arc) flags |= kSegmentArc;
        if (ps.arc && ps.clockwise) flags |= kSegmentClockwise;
        if (ps.spline) flags |= kSegmentSpline;
        return flags;
    }

    // Checks the piece limits for one move; a refused move is recorded.
    bool admit(const PointSegment& ps, double pieces) {
        // Checked while the count is still a double: an infinite, NaN or huge value must not reach
        // the integer conversions here and in the callers.
        if (!std::isfinite(pieces) || pieces > GcodeViewParse::kMaxPiecesPerMove) {
            owner_.refuseLine(ps.lineIndex, GcodeViewParse::kPiecesPerMoveMessage);
            return false;
        }
        // Only pieces beyond the first use the budget: a move cut into 12 takes 11, a plain
        // straight move none, so program length alone does not exhaust it.
        const std::size_t extra = pieces > 1.0 ? static_cast<std::size_t>(pieces) - 1 : 0;
        // Compared by subtracting from the budget, so that no sum can wrap; the first test keeps
        // that subtraction from going below zero.
        if (extraUsed_ > owner_.extraPieceBudget || extra > owner_.extraPieceBudget - extraUsed_) {
            owner_.refuseLine(ps.lineIndex,
                              GcodeViewParse::kExtraPiecesMessage + std::to_string(owner_.extraPieceBudget));
            return false;
        }
        extraUsed_ += extra;
        return true;
    }

    // The move produces nothing; the next one starts at its end point.
    void moveWithout(const PointSegment& ps) {
        // The A turn is applied even though nothing is drawn, or every later piece would be placed
        // at the wrong angle.
        advanceRotation(ps.abc.x - previousA_);
        previous_ = ps.point;
    }

    void advanceRotation(float degrees) {
        // A NaN angle would spoil the matrix for all later pieces. Until the first real turn
        // `rotated_` stays false and emit uses the points untransformed.
        if (degrees == 0.0f || std::isnan(degrees)) return;
        rotation_.rotate(degrees, {1.0f, 0.0f, 0.0f});
        rotated_ = true;
    }

    // One piece from the previous point to `to`, turning the A rotation by
    // `degrees` on the way.
    void emit(const PointSegment& ps, Vec3 to, float degrees, int ordinal, bool skipEqual) {
        // The start is transformed before the rotation advances and the end after it. The piece
        // thus spans its share of the turn, and the next piece starts exactly where this one ends.
        const Vec3 from = rotated_ ? rotation_.transform(previous_) : previous_;
        advanceRotation(degrees);
        // The comparison uses unrotated points. A piece left out takes no ordinal, but the
        // rotation and the previous point still move on.
        if (!(skipEqual && to == previous_)) {
            auto segment = std::make_unique<LineSegment>(from, rotated_ ? rotation_.transform(to) : to, ps.lineIndex);
            segment->flags = BaseFlags(ps);
            segment->speed = ps.speed;
            segment->spindle = ps.spindle;
            // Pieces of a straight move share the ordinal passed in, while arc and spline pieces
            // each take the next one.
            segment->ordinal = ordinal == kTakeNextOrdinal ? nextOrdinal_++ : ordinal;
            segment->pointNumber = ps.number;
            segment->plane = ps.arc ? ps.plane : 0;
            owner_.segments.push_back(std::move(segment));
        }
        previous_ = to;
    }

    void expandLinear(const PointSegment& ps) {
        const float deltaA = ps.abc.x - previousA_;
        // A turn of 23 degrees gives floor(23 / 5) = 4 pieces of 5.75 degrees each; below 10
        // degrees the move stays whole.
        const double pieces = std::max(std::floor(std::fabs(static_cast<double>(deltaA)) / kDegreesPerRotaryPiece), 1.0);
        if (!admit(ps, pieces)) {
            moveWithout(ps);
            return;
        }
        const int count = static_cast<int>(pieces);
        // Taken after admit, so a refused move uses up no ordinal.
        const int ordinal = nextOrdinal_++;
        // Kept aside because emit moves `previous_` on with each piece, while Lerp needs the start
        // of the whole move.
        const Vec3 from = previous_;
        for (int i = 1; i <= count; ++i) {
            // The last piece takes the target itself, so rounding in Lerp cannot shift the start
            // of the next move.
            const Vec3 to = i == count ? ps.point : Lerp(from, ps.point, static_cast<double>(i) / count);
            emit(ps, to, deltaA / static_cast<float>(count), ordinal, false);
        }
    }

    // Works in the XY plane: for G18 and G19 the start, end and centre are rotated onto it, the
    // points are computed there, and each is rotated back before it is emitted.
    void expandArc(const PointSegment& ps) {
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
        // An arc given by R has no finite centre when R is missing, is too short to span the
        // distance, or when start and end coincide. Such a move draws nothing and is not recorded
        // as refused.
        if (!Finite(centre)) {
            moveWithout(ps);
            return;
        }

        const double startAngle = AngleAround(start, centre);
        double endAngle = AngleAround(end, centre);
        double sweep = kTwoPi;
        // Equal angles leave the sweep at a full turn, which is how a circle ending at its own
        // start is drawn.
        if (startAngle != endAngle) {
            // An end at angle 0 counts as a full turn. Counter-clockwise from 270 degrees this
            // gives 360 - 270 = 90; clockwise from 90 degrees it gives 90 + (360 - 360) = 90.
            if (endAngle == 0.0) endAngle = kTwoPi;
            if (ps.clockwise) {
                sweep = startAngle < endAngle ? startAngle + (kTwoPi - endAngle) : startAngle - endAngle;
            } else {
                // Crossing angle 0 takes the second form: from 270 to 90 degrees the sweep is 360
                // - 270 + 90 = 180.
                sweep = startAngle <= endAngle ? endAngle - startAngle : kTwoPi - startAngle + endAngle;
            }
        }
        // A quarter arc with two turns sweeps 90 + 360 = 450 degrees; 0 or 1 turns add nothing.
        if (ps.turns > 1) sweep += (ps.turns - 1) * kTwoPi;

        double radius = ps.radius;
        // A radius of 0 counts as not given and is measured from the start, in the rotated frame.
        if (radius == 0.0) radius = std::hypot(static_cast<double>(start.x) - centre.x, static_cast<double>(start.y) - centre.y);

        // By chord the count rounds up: radius 10, half a turn and chord 0.1 give ceil(314.16) =
        // 315 pieces, none longer than asked. By degrees it rounds down, so a piece may be wider
        // than the step: 92 degrees at 5 gives 18.
        const double n = degrees_ ? std::floor(std::max(sweep / angularStep_, 1.0)) : std::ceil(radius * sweep / chord_);
        // Must come before the choice below, which would turn a NaN count into 1 and draw the arc
        // as a straight line.
        if (!std::isfinite(n)) {
            owner_.refuseLine(ps.lineIndex, GcodeViewParse::kPiecesPerMoveMessage);
            moveWithout(ps);
            return;
        }
        const double pieces = n >= 2.0 ? n : 1.0;
        if (!admit(ps, pieces)) {
            moveWithout(ps);
            return;
        }

        const int count = static_cast<int>(pieces);
        const float share = (ps.abc.x - previousA_) / static_cast<float>(count);
        for (int i = 1; i < count; ++i) {
            const double fraction = static_cast<double>(i) / count;
            double angle = ps.clockwise ? startAngle - sweep * fraction : startAngle + sweep * fraction;
            // One turn is enough to take off, and negative angles can stay as they are, since
            // cosine and sine are periodic.
            if (angle >= kTwoPi) angle -= kTwoPi;
            // The third coordinate runs evenly from start to end, which makes a helix when the two
            // differ.
            Vec3 point{static_cast<float>(centre.x + radius * std::cos(angle)),
                       static_cast<float>(centre.y + radius * std::sin(angle)),
                       static_cast<float>(start.z + (static_cast<double>(end.z) - start.z) * fraction)};
            if (turned) point = RotationForPlane(ps.plane).back.transform(point);
            emit(ps, point, share, kTakeNextOrdinal, true);
        }
        // Ends on the programmed point, not on a computed one. Where the radius does not quite fit
        // the end point, this piece takes up the difference.
        emit(ps, ps.point, share, kTakeNextOrdinal, true);
    }

    // Point of the curve at `t` by repeated interpolation between the control points, in X and Y
    // only; Z runs evenly from start to end. For a quadratic from (0,0) by (5,10) to (10,0), t =
    // 0.5 gives (2.5,5) and (7.5,5), then (5,5).
    Vec3 splinePoint(const PointSegment& ps, Vec3 start, double t) const {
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

    // Chooses all parameter values first and emits afterwards, so the number of pieces is known to
    // admit before anything is drawn.
    void expandSpline(const PointSegment& ps) {
        const Vec3 start = previous_;
        splineTs_.clear();
        double t = 0.0;
        double step = kSplineMaxStep;
        while (t < 1.0 && static_cast<int>(splineTs_.size()) <= kSplineMaxPoints) {
            const double t1 = std::min(t + step, 1.0);
            const Vec3 a = splinePoint(ps, start, t);
            const Vec3 b = splinePoint(ps, start, t1);
            const Vec3 mid = splinePoint(ps, start, (t + t1) / 2.0);
            // Flatness is the distance between the curve at the middle parameter and the middle of
            // the chord. Z can be left out, because it is linear in `t`.
            const double deviation = std::hypot(static_cast<double>(mid.x) - (static_cast<double>(a.x) + b.x) / 2.0,
                                                static_cast<double>(mid.y) - (static_cast<double>(a.y) + b.y) / 2.0);
            if (deviation < kSplineTolerance) {
                splineTs_.push_back(t1);
                t = t1;
                // The step grows back after a tight bend, but never beyond the maximum, so even a
                // straight spline is sampled at least every 0.1.
                step = std::min(step * 2.0, kSplineMaxStep);
                continue;
            }
            step /= 2.0;
            // Halving from 0.1 reaches 0.0015625, and the next half falls below the minimum. A
            // step of 0.001 is then taken without regard to flatness, so the loop advances even
            // where the test never passes.
            if (step < kSplineMinStep) {
                t = std::min(t + kSplineMinStep, 1.0);
                splineTs_.push_back(t);
                step = kSplineMinStep;
            }
        }
        if (!splineTs_.empty()) {
            const Vec3 last = splinePoint(ps, start, splineTs_.back());
            const double gap = std::sqrt(std::pow(static_cast<double>(last.x) - ps.point.x, 2) +
                                         std::pow(static_cast<double>(last.y) - ps.point.y, 2) +
                                         std::pow(static_cast<double>(last.z) - ps.point.z, 2));
            // The last value is normally 1, which lies on the target. It is dropped because the
            // final emit goes there anyway and would add a piece of no length.
            if (gap < kSplineMergeDistance) splineTs_.pop_back();
        }
        // One more than the stored values, for the final piece to the target.
        if (!admit(ps, static_cast<double>(splineTs_.size() + 1))) {
            moveWithout(ps);
            return;
        }
        const float deltaA = ps.abc.x - previousA_;
        double previousT = 0.0;
        for (double ti : splineTs_) {
            // The A change is shared out by parameter: a piece from t = 0.3 to 0.4 of a 20 degree
            // change turns 2 degrees. With the final piece the shares add up to the whole.
            emit(ps, splinePoint(ps, start, ti), deltaA * static_cast<float>(ti - previousT), kTakeNextOrdinal, false);
            previousT = ti;
        }
        emit(ps, ps.point, deltaA * static_cast<float>(1.0 - previousT), kTakeNextOrdinal, false);
    }

    GcodeViewParse& owner_;
    double chord_ = kDefaultChord;
    bool degrees_ = false;
    double angularStep_ = 0.0;
    Vec3 previous_;
    float previousA_ = 0.0f;
    Mat4 rotation_;
    bool rotated_ = false;
    int nextOrdinal_ = 0;
    // Extra pieces used so far by this expander; a new run starts with a full budget.
    std::size_t extraUsed_ = 0;
    // A member rather than a local, so its storage is reused from spline to spline.
    std::vector<double> splineTs_;
};

// Swapping with an empty vector gives the memory back; clear() would keep the capacity.
void GcodeViewParse::clearSegments() { std::vector<std::unique_ptr<LineSegment>>().swap(segments); }

void GcodeViewParse::reset() {
    clearSegments();
    absoluteMode = true;
    absoluteIJK = false;
    metric = true;
    // No motion yet: until a G word selects one, a line holding only coordinates produces nothing.
    lastMotion = -1;
    feed = 0;
    spindle = 0;
    current = {};
    currentABC = {};
    splineP = 0.0f;
    splineQ = 0.0f;
    plane = 0;
    pointCount = 0;
    std::vector<int>().swap(motionOrdinals);
    refusedLines.clear();
    refusedLineCount = 0;
    lastRefusedLine_ = -1;
}

void GcodeViewParse::refuseLine(int lineIndex, const std::string& reason) {
    // A line counts once and keeps its first reason. Comparing with the latest line is enough
    // while lines arrive in order, and the count test keeps the initial -1 from matching a real
    // index.
    if (refusedLineCount > 0 && lastRefusedLine_ == lineIndex) return;
    lastRefusedLine_ = lineIndex;
    ++refusedLineCount;
    // Only the stored messages are capped; the count goes on rising.
    if (refusedLines.size() < kMaxRecordedRefusals) {
        // Widened before adding 1, so the largest int index cannot overflow.
        refusedLines.push_back({lineIndex, "Line " + std::to_string(static_cast<long long>(lineIndex) + 1) + ": " +
                                               reason + "; left out of the run-time estimate"});
    }
}

void GcodeViewParse::updateFromCommands(const std::vector<std::string>& lines, double precision,
                                        bool precisionInDegrees) {
    clearSegments();
    refusedLines.clear();
    refusedLineCount = 0;
    lastRefusedLine_ = -1;
    motionOrdinals.assign(lines.size(), 0);
    segments.reserve(lines.size());

    SegmentExpander expander(*this, precision, precisionInDegrees);
    PointSegment origin;
    origin.absolute = true;
    origin.turns = 1;
    expander.begin(origin);

    std::vector<PointSegment> points;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        points.clear();
        processLine(lines[i], static_cast<int>(i), points);
        // Holds the number of points made up to and including this line, so a line without motion
        // repeats the value before it. getMotionOrdinalAt relies on this.
        motionOrdinals[i] = pointCount;
        // Expanding line by line means that only one line's points are held at a time.
        for (const PointSegment& ps : points) expander.expand(ps);
    }
}

void GcodeViewParse::expandSegments(const std::vector<PointSegment>& points, double precision,
                                    bool precisionInDegrees) {
    clearSegments();
    if (points.empty()) return;
    SegmentExpander expander(*this, precision, precisionInDegrees);
    // The first point is only the starting place, so n points give at most n - 1 moves. Refusals
    // are added to those already recorded, which are not cleared here.
    expander.begin(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) expander.expand(points[i]);
}

int GcodeViewParse::getMotionOrdinalAt(int lineIndex) const {
    if (lineIndex < 0 || static_cast<std::size_t>(lineIndex) >= motionOrdinals.size()) return -1;
    // The count less one is the number of the latest point at that line. Counting from 0, a line
    // before the first motion gives -1, the same as an index out of range.
    return motionOrdinals[static_cast<std::size_t>(lineIndex)] - 1;
}

// Fills `words_` with the line's letters and values, passing over comments and stray characters.
// On false the line has been refused and `words_` may hold only its first part.
bool GcodeViewParse::readWords(const std::string& line, int lineIndex) {
    words_.clear();
    const char* const text = line.data();
    const std::size_t size = line.size();
    bool inComment = false;
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if (inComment) {
            // Comments do not nest here: the first ')' ends one.
            if (c == ')') inComment = false;
            ++i;
            continue;
        }
        if (c == '(') {
            inComment = true;
            ++i;
            continue;
        }
        if (c == ';') break;
        ++i;
        if (!IsAlpha(c)) continue;

        bool negative = false;
        if (i < size && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const std::size_t start = i;
        while (i < size && IsNumberChar(text[i])) ++i;
        double value = 0.0;
        // A letter with no number after it is still stored, with the value 0.
        if (i > start) {
            const auto result = palvorin::driver::parse_decimal(text + start, text + i, value);
            if (result.ec == std::errc::invalid_argument) {
                value = 0.0;  // no digits, as in "X." : reads as 0
            } else if (result.ec != std::errc{}) {
                refuseLine(lineIndex, kWordMagnitudeMessage);
                return false;
            }
        }
        // This bound is what lets processLine convert G values to int without overflow.
        if (std::fabs(value) > kMaxWordMagnitude) {
            refuseLine(lineIndex, kWordMagnitudeMessage);
            return false;
        }
        words_.push_back({Upper(c), negative ? -value : value});
    }
    return true;
}

// Works out where the line's axis words lead without changing the position; axes not named keep
// their current value.
Vec3 GcodeViewParse::targetPosition(Vec3& abc) const {
    const double unit = metric ? 1.0 : kInch;
    Vec3 target = current;
    abc = currentABC;
    for (const MotionWord& w : words_) {
        float* axis = nullptr;
        double scale = unit;
        switch (w.letter) {
            case 'X': axis = &target.x; break;
            case 'Y': axis = &target.y; break;
            case 'Z': axis = &target.z; break;
            case 'A': axis = &abc.x; scale = 1.0; break;
            case 'B': axis = &abc.y; scale = 1.0; break;
            case 'C': axis = &abc.z; scale = 1.0; break;
            default: continue;
        }
        // Lengths are scaled to millimetres, A, B and C are not. In relative inch mode, X1 from 10
        // gives 10 + 25.4 = 35.4.
        const double value = w.value * scale;
        *axis = static_cast<float>(absoluteMode ? value : OrZero(*axis) + value);
    }
    return target;
}

void GcodeViewParse::processLine(const std::string& line, int lineIndex, std::vector<PointSegment>& points) {
    const std::size_t first = line.find_first_not_of(" \t");
    // Without this, "$X" after a G1 would read as an X word of value 0 and draw a move.
    if (first != std::string::npos && line[first] == '$') return;
    // A refused line is dropped before any of its words can change the modal state.
    if (!readWords(line, lineIndex)) return;

    gValues_.clear();
    for (const MotionWord& w : words_) {
        if (w.letter == 'S') spindle = w.value;
        if (w.letter == 'F') feed = metric ? w.value : w.value * kInch;
        if (w.letter == 'G') gValues_.push_back(w.value);
    }
    // Repeats the last motion for a line without a G word: after "G1 X5", "X10" is another G1.
    if (gValues_.empty() && lastMotion != -1) gValues_.push_back(lastMotion);

    // Taken in the order written, so in "G91 G1 X5" the distance mode already applies to the move.
    for (const double g : gValues_) {
        // Word values are bounded by kMaxWordMagnitude, so these fit an int.
        const int whole = static_cast<int>(g);
        // Rounded, not cut off: 5.1 - 5 is slightly under 0.1 in binary and would otherwise give 0
        // tenths.
        const int tenth = static_cast<int>(std::lround((g - whole) * 10.0));
        if (tenth == 1 && (whole == 90 || whole == 91)) {
            absoluteIJK = whole == 90;
            continue;
        }
        if (tenth == 0) {
            if (whole >= 17 && whole <= 19) {
                // Gives 0 for G17, 1 for G18 and 2 for G19, the numbers the arc code tests for.
                plane = static_cast<unsigned>(whole - 17);
                continue;
            }
            if (whole == 20 || whole == 21) {
                metric = whole == 21;
                continue;
            }
            if (whole == 90 || whole == 91) {
                absoluteMode = whole == 90;
                continue;
            }
        }
        Vec3 abc;
        // Worked out anew for each motion, since an earlier one on the same line has already moved
        // the position.
        const Vec3 target = targetPosition(abc);
        PointSegment ps;
        if (whole == 0) {
            ps = addLinearPointSegment(target, abc, true, lineIndex);
        } else if (whole == 1 || (whole == 38 && tenth == 2)) {
            ps = addLinearPointSegment(target, abc, false, lineIndex);
        } else if (whole == 2 || whole == 3) {
            ps = addArcPointSegment(target, abc, whole == 2, words_, lineIndex);
        } else if (whole == 5 && (tenth == 0 || tenth == 1)) {
            ps = addSplinePointSegment(target, abc, tenth == 0 ? SplineType::Cubic : SplineType::Quadratic, words_,
                                       lineIndex);
        } else {
            // Other G codes make no point and leave the last motion as it was.
            continue;
        }
        points.push_back(ps);
        lastMotion = g;
    }
}

// Fills in what all moves share, then moves the current position to the end point. Callers must
// therefore work out anything that depends on the start, such as a centre or control points,
// before calling it.
GcodeViewParse::PointSegment GcodeViewParse::newPointSegment(Vec3 point, Vec3 abc, int lineIndex) {
    PointSegment ps;
    ps.point = point;
    ps.abc = abc;
    ps.lineIndex = lineIndex;
    // Refused moves take a number too, so numbers follow the motions of the program, not what is
    // drawn.
    ps.number = pointCount++;
    ps.metric = metric;
    ps.absolute = absoluteMode;
    ps.plane = static_cast<int>(plane);
    ps.spindle = spindle;
    // True when Z alone changes. It has to be decided before the position is overwritten below.
    ps.zMovement = Same(abc.x, currentABC.x) && Same(abc.y, currentABC.y) && Same(abc.z, currentABC.z) &&
                   Same(point.x, current.x) && Same(point.y, current.y) && !Same(point.z, current.z);
    current = point;
    currentABC = abc;
    return ps;
}

GcodeViewParse::PointSegment GcodeViewParse::addLinearPointSegment(Vec3 point, Vec3 abc, bool rapid,
                                                                   int lineIndex) {
    PointSegment ps = newPointSegment(point, abc, lineIndex);
    ps.rapid = rapid;
    ps.speed = rapid ? rapidSpeed : feed;
    ps.turns = 1;
    return ps;
}

GcodeViewParse::PointSegment GcodeViewParse::addArcPointSegment(Vec3 point, Vec3 abc, bool clockwise,
                                                                const MotionWords& words, int lineIndex) {
    const double unit = metric ? 1.0 : kInch;
    const MotionWord* i = FindWord(words, 'I');
    const MotionWord* j = FindWord(words, 'J');
    const MotionWord* k = FindWord(words, 'K');
    const MotionWord* r = FindWord(words, 'R');
    const MotionWord* p = FindWord(words, 'P');

    Vec3 centre;
    if (!i && !j && !k) {
        // Centre from the radius, in X and Y whatever the plane.
        const double radius = r ? r->value * unit : std::nan("");
        const double dx = static_cast<double>(point.x) - current.x;
        const double dy = static_cast<double>(point.y) - current.y;
        // The centre lies off the middle of the chord, at right angles to it. From (0,0) to (6,0)
        // with R5, h = -sqrt(100 - 36) / 6 = -1.333, so a clockwise arc has its centre at (3,-4)
        // and a counter-clockwise one at (3,4).
        double h = -std::sqrt(4.0 * radius * radius - dx * dx - dy * dy) / std::hypot(dx, dy);
        if (!clockwise) h = -h;
        // A negative R picks the centre on the other side, which gives the longer of the two arcs.
        if (radius < 0.0) h = -h;
        centre = {static_cast<float>(current.x + (dx - dy * h) / 2.0),
                  static_cast<float>(current.y + (dy + dx * h) / 2.0), 0.0f};
    } else {
        // Offsets count from the start point unless G90.1 is active: from X10, I5 puts the centre
        // at 15. An axis without its word keeps the start's coordinate.
        const auto coordinate = [&](const MotionWord* word, float currentValue) {
            if (!word) return currentValue;
            if (absoluteIJK) return static_cast<float>(word->value * unit);
            return static_cast<float>(word->value * unit + OrZero(currentValue));
        };
        centre = {coordinate(i, current.x), coordinate(j, current.y), coordinate(k, current.z)};
    }

    double radius = 0.0;
    if (r) {
        // The sign of R has done its work in choosing the centre, so only the size is kept.
        radius = unit * std::fabs(r->value);
    } else if (plane == 1) {
        // Measured in the two axes of the active plane only, as an offset along the third would
        // make the radius too long.
        radius = std::hypot(static_cast<double>(current.z) - centre.z, static_cast<double>(current.x) - centre.x);
    } else if (plane == 2) {
        radius = std::hypot(static_cast<double>(current.y) - centre.y, static_cast<double>(current.z) - centre.z);
    } else {
        radius = std::hypot(static_cast<double>(current.x) - centre.x, static_cast<double>(current.y) - centre.y);
    }

    int turns = 1;
    bool refused = false;
    if (p) {
        if (p->value >= 0.0 && p->value <= kMaxArcTurns) {
            turns = static_cast<int>(p->value);
        } else {
            // The arc is marked refused instead of returning early, so that the position still
            // moves to its end and the next move starts from the right place.
            refuseLine(lineIndex, kArcTurnsMessage);
            refused = true;
        }
    }

    PointSegment ps = newPointSegment(point, abc, lineIndex);
    ps.arc = true;
    ps.clockwise = clockwise;
    ps.center = centre;
    ps.radius = radius;
    ps.turns = turns;
    ps.speed = feed;
    ps.refused = refused;
    return ps;
}

GcodeViewParse::PointSegment GcodeViewParse::addSplinePointSegment(Vec3 point, Vec3 abc, SplineType type,
                                                                   const MotionWords& words, int lineIndex) {
    const bool hasI = FindWord(words, 'I') != nullptr;
    const bool hasJ = FindWord(words, 'J') != nullptr;
    const float i = static_cast<float>(WordOr(words, 'I', 0.0));
    const float j = static_cast<float>(WordOr(words, 'J', 0.0));
    const float p = static_cast<float>(WordOr(words, 'P', 0.0));
    const float q = static_cast<float>(WordOr(words, 'Q', 0.0));

    Vec3 control1{current.x + i, current.y + j, current.z};
    Vec3 control2;
    const bool cubic = type == SplineType::Cubic;
    if (cubic) {
        if (!hasI && !hasJ) {
            // Reflection of the previous cubic spline's second control point.
            control1 = (splineP == 0.0f && splineQ == 0.0f) ? current
                                                             : Vec3{current.x - splineP, current.y - splineQ, current.z};
        }
        control2 = {point.x + p, point.y + q, point.z};
        splineP = p;
        splineQ = q;
    }

    PointSegment ps = newPointSegment(point, abc, lineIndex);
    ps.spline = true;
    ps.cubic = cubic;
    ps.control1 = control1;
    ps.control2 = control2;
    ps.speed = feed;
    return ps;
}

}  // namespace preview

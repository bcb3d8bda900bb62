/*
 * Turns G-code text into straight line segments in one pass. interpret takes each line through
 * process_line, which splits it into words, applies mode changes to the members and appends a
 * PointSegment per motion; a SegmentExpander then cuts these into LineSegments for a sink before
 * the next line is read. The sink is either the interpreter's own list or one the caller supplies.
 * Modes, position and point_count carry on from one run into the next, so a new program needs
 * reset first. Refusals met while reading and while expanding both end up in refuse_line.
 */
#include "controller/motion_interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/parse_decimal.hpp"
#include "controller/segment_expander.hpp"

namespace preview {
namespace {

constexpr double kInch = 25.4;

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal, with NaN equal to NaN.
bool Same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Lets a NaN coordinate count as 0; otherwise the NaN would spread through the relative moves that
// follow.
float OrZero(float v) { return std::isnan(v) ? 0.0f : v; }

// With a repeated letter the first word counts; nullptr means the line has none. The pointer leads
// into `words` and is valid only as long as that list is unchanged.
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

// Keeps every segment in the interpreter's list. The list starts small and,
// each time it is full, grows to what the lines read so far promise for the
// whole program (at least by half): a large program is copied about once
// and no memory beyond its last segment is touched, where doubling from one
// segment per line would touch nearly twice the list and copy it.
class SegmentList final : public SegmentSink {
public:
    SegmentList(std::vector<LineSegment>& segments, std::size_t lines) : segments_(segments), lines_(lines) {
        segments_.reserve(std::min(lines_, kFirstCapacity));
    }
    void take(const LineSegment& segment) override {
        if (segments_.size() == segments_.capacity()) grow(segment.line_index);
        segments_.push_back(segment);
    }

private:
    static constexpr std::size_t kFirstCapacity = 4096;

    // Scales the segments so far by the share of lines read, plus an eighth. With 100000 lines and
    // 4096 segments after line index 1023, 1024 lines are read, 400000 segments are promised and
    // 450000 reserved. A negative index counts as one line read.
    void grow(int line_index) {
        const std::size_t size = segments_.size();
        const std::size_t read = line_index < 0 ? 1 : static_cast<std::size_t>(line_index) + 1;
        std::size_t wanted = std::max(size + size / 2, kFirstCapacity);
        // read is at least 1, so read < lines_ also rules out dividing by zero; the second test
        // keeps size * lines_ from overflowing. When either fails, growth by half remains.
        if (read < lines_ && size <= segments_.max_size() / lines_) {
            const std::size_t promised = size * lines_ / read;
            wanted = std::max(wanted, promised + promised / 8);
        }
        segments_.reserve(std::min(wanted, segments_.max_size()));
    }

    std::vector<LineSegment>& segments_;
    std::size_t lines_;
};

}  // namespace

// The callback holds `this`, so the expander must not outlive the interpreter. The budget is the
// one set when the expander is built.
SegmentExpander MotionInterpreter::expander_for(SegmentSink& sink, double precision, bool precision_in_degrees) {
    return SegmentExpander(
        sink, extra_piece_budget,
        [this](int line_index, const std::string& reason) { refuse_line(line_index, reason); }, precision,
        precision_in_degrees);
}

// Swapping with an empty vector gives the memory back, which clear() would not do.
void MotionInterpreter::clear_segments() { std::vector<LineSegment>().swap(segments); }

void MotionInterpreter::reset() {
    clear_segments();
    absolute_mode = true;
    absolute_ijk = false;
    metric = true;
    last_motion = -1;
    feed = 0;
    spindle = 0;
    current = {};
    current_abc = {};
    spline_p = 0.0f;
    spline_q = 0.0f;
    plane = 0;
    point_count = 0;
    std::vector<int>().swap(motion_ordinals);
    refused_lines.clear();
    refused_line_count = 0;
    last_refused_line_ = -1;
}

void MotionInterpreter::refuse_line(int line_index, const std::string& reason) {
    // A line with several refused moves is counted once. This compares only with the latest
    // refusal, which is enough because a line is read and expanded before the next one. The count
    // is tested first since -1, the initial value, could also be passed as an index.
    if (refused_line_count > 0 && last_refused_line_ == line_index) return;
    last_refused_line_ = line_index;
    ++refused_line_count;
    if (refused_lines.size() < kMaxRecordedRefusals) {
        refused_lines.push_back({line_index, "Line " + std::to_string(static_cast<long long>(line_index) + 1) + ": " +
                                               reason + "; left out of the run-time estimate"});
    }
}

void MotionInterpreter::update_from_commands(const std::vector<std::string>& lines, double precision,
                                             bool precision_in_degrees) {
    clear_segments();
    motion_ordinals.assign(lines.size(), 0);
    SegmentList list(segments, lines.size());
    SegmentExpander expander = expander_for(list, precision, precision_in_degrees);
    interpret(
        lines.size(), [&lines](std::size_t i) { return std::string_view(lines[i]); }, expander,
        [this](std::size_t i) { motion_ordinals[i] = point_count; });
}

void MotionInterpreter::stream_commands(std::size_t count, const LineSource& line_at, double precision,
                                        bool precision_in_degrees, SegmentSink& sink) {
    SegmentExpander expander = expander_for(sink, precision, precision_in_degrees);
    interpret(count, line_at, expander, [](std::size_t) {});
}

// Clears the refusals of the previous run but leaves the modal state alone. Each line is finished
// before the next is requested, so `points` never holds more than one line's motions and its
// storage is reused.
template <typename LineAt, typename AfterLine>
void MotionInterpreter::interpret(std::size_t count, const LineAt& line_at, SegmentExpander& expander,
                                  const AfterLine& after_line) {
    refused_lines.clear();
    refused_line_count = 0;
    last_refused_line_ = -1;
    PointSegment origin;
    origin.absolute = true;
    origin.turns = 1;
    // The expansion starts at a default point, the same value reset gives `current`.
    expander.begin(origin);

    std::vector<PointSegment> points;
    for (std::size_t i = 0; i < count; ++i) {
        points.clear();
        process_line(line_at(i), static_cast<int>(i), points);
        after_line(i);
        for (const PointSegment& ps : points) expander.expand(ps);
    }
}

void MotionInterpreter::expand_segments(const std::vector<PointSegment>& points, double precision,
                                        bool precision_in_degrees) {
    clear_segments();
    if (points.empty()) return;
    SegmentList list(segments, points.size());
    SegmentExpander expander = expander_for(list, precision, precision_in_degrees);
    // The first point is handed to begin and yields no segment of its own, hence the loop from 1.
    expander.begin(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) expander.expand(points[i]);
}

// The stored value is a count, so subtracting 1 gives the number of the latest motion up to that
// line. After a reset, a first line with one move stores 1 and gives 0; a following G4 line adds
// no motion and gives 0 too.
int MotionInterpreter::motion_ordinal_at(int line_index) const {
    if (line_index < 0 || static_cast<std::size_t>(line_index) >= motion_ordinals.size()) return -1;
    return motion_ordinals[static_cast<std::size_t>(line_index)] - 1;
}

// Fills words_ with the line's letters and numbers, skipping comments in parentheses and
// everything after ';'. An unclosed '(' hides the rest of the line. Characters that belong to no
// word are passed over, and a letter with no number directly behind it reads as 0. On false the
// caller must drop the line, as words_ may be half filled.
bool MotionInterpreter::read_words(std::string_view line, int line_index) {
    words_.clear();
    const char* const text = line.data();
    const std::size_t size = line.size();
    bool in_comment = false;
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if (in_comment) {
            if (c == ')') in_comment = false;
            ++i;
            continue;
        }
        if (c == '(') {
            in_comment = true;
            ++i;
            continue;
        }
        if (c == ';') break;
        ++i;
        if (!IsAlpha(c)) continue;

        bool negative = false;
        // The sign is consumed here, whichever it is, because the number scan accepts digits and
        // points only.
        if (i < size && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const std::size_t start = i;
        while (i < size && IsNumberChar(text[i])) ++i;
        double value = 0.0;
        if (i > start) {
            const auto result = palvorin::driver::parse_decimal(text + start, text + i, value);
            if (result.ec == std::errc::invalid_argument) {
                value = 0.0;  // no digits, as in "X." : reads as 0
            } else if (result.ec != std::errc{}) {
                refuse_line(line_index, kWordMagnitudeMessage);
                return false;
            }
        }
        // Catches numbers that parse well but exceed the limit, such as 2e9 written out in digits.
        if (std::fabs(value) > kMaxWordMagnitude) {
            refuse_line(line_index, kWordMagnitudeMessage);
            return false;
        }
        words_.push_back({Upper(c), negative ? -value : value});
    }
    return true;
}

// Axes the line does not name keep their current value. In relative mode with inches, X1 from x =
// 10 gives 10 + 25.4 = 35.4. Nothing is stored in the interpreter: new_point_segment moves the
// position later.
Vec3 MotionInterpreter::target_position(Vec3& abc) const {
    const double unit = metric ? 1.0 : kInch;
    Vec3 target = current;
    abc = current_abc;
    for (const MotionWord& w : words_) {
        float* axis = nullptr;
        double scale = unit;
        switch (w.letter) {
            case 'X': axis = &target.x; break;
            case 'Y': axis = &target.y; break;
            case 'Z': axis = &target.z; break;
            // Rotary axes are not lengths, so inch mode must not scale them.
            case 'A': axis = &abc.x; scale = 1.0; break;
            case 'B': axis = &abc.y; scale = 1.0; break;
            case 'C': axis = &abc.z; scale = 1.0; break;
            default: continue;
        }
        const double value = w.value * scale;
        *axis = static_cast<float>(absolute_mode ? value : OrZero(*axis) + value);
    }
    return target;
}

// Returning early, for a '$' line or an unreadable number, happens before any member state such as
// feed, mode or position is touched. G words then act in written order: in "G91 G1 X5" the
// relative mode is set before the target of G1 is worked out.
void MotionInterpreter::process_line(std::string_view line, int line_index, std::vector<PointSegment>& points) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '$') return;
    if (!read_words(line, line_index)) return;

    g_values_.clear();
    for (const MotionWord& w : words_) {
        if (w.letter == 'S') spindle = w.value;
        if (w.letter == 'F') feed = metric ? w.value : w.value * kInch;
        if (w.letter == 'G') g_values_.push_back(w.value);
    }
    // A line without any G word repeats the last motion; -1 means there has been none yet.
    if (g_values_.empty() && last_motion != -1) g_values_.push_back(last_motion);

    for (const double g : g_values_) {
        // Word values are bounded by kMaxWordMagnitude, so these fit an int.
        const int whole = static_cast<int>(g);
        // Rounding is needed because 90.1 is stored slightly low: the difference times ten is
        // 0.99999..., which truncation would turn into 0, reading G90.1 as G90.
        const int tenth = static_cast<int>(std::lround((g - whole) * 10.0));
        if (tenth == 1 && (whole == 90 || whole == 91)) {
            absolute_ijk = whole == 90;
            continue;
        }
        if (tenth == 0) {
            if (whole >= 17 && whole <= 19) {
                // Maps G17, G18 and G19 to 0, 1 and 2, the numbers the arc radius is chosen by.
                plane = static_cast<unsigned>(whole - 17);
                continue;
            }
            if (whole == 20 || whole == 21) {
                metric = whole == 21;
                continue;
            }
            if (whole == 90 || whole == 91) {
                absolute_mode = whole == 90;
                continue;
            }
        }
        Vec3 abc;
        const Vec3 target = target_position(abc);
        if (whole == 0) {
            points.push_back(add_linear_point_segment(target, abc, true, line_index));
        } else if (whole == 1 || (whole == 38 && tenth == 2)) {
            points.push_back(add_linear_point_segment(target, abc, false, line_index));
        } else if (whole == 2 || whole == 3) {
            points.push_back(add_arc_point_segment(target, abc, whole == 2, words_, line_index));
        } else if (whole == 5 && (tenth == 0 || tenth == 1)) {
            points.push_back(add_spline_point_segment(
                target, abc, tenth == 0 ? SplineType::Cubic : SplineType::Quadratic, words_, line_index));
        } else {
            // Other G codes add no point and leave last_motion as it was, so an axis-only line
            // after them still continues the earlier motion.
            continue;
        }
        // Keeps the fraction, so that G38.2 or G5.1 is repeated as itself.
        last_motion = g;
    }
}

// Stamps the modal state on the point and then moves the position to it. Anything that depends on
// the start of the move, such as an arc centre or spline control point, must be computed before
// this call.
PointSegment MotionInterpreter::new_point_segment(Vec3 point, Vec3 abc, int line_index) {
    PointSegment ps;
    ps.point = point;
    ps.abc = abc;
    ps.line_index = line_index;
    ps.number = point_count++;
    ps.metric = metric;
    ps.absolute = absolute_mode;
    ps.plane = static_cast<int>(plane);
    ps.spindle = spindle;
    // Compared before `current` is overwritten: true only when Z changes and all other axes stay.
    ps.z_movement = Same(abc.x, current_abc.x) && Same(abc.y, current_abc.y) && Same(abc.z, current_abc.z) &&
                   Same(point.x, current.x) && Same(point.y, current.y) && !Same(point.z, current.z);
    current = point;
    current_abc = abc;
    return ps;
}

PointSegment MotionInterpreter::add_linear_point_segment(Vec3 point, Vec3 abc, bool rapid, int line_index) {
    PointSegment ps = new_point_segment(point, abc, line_index);
    ps.rapid = rapid;
    ps.speed = rapid ? rapid_speed : feed;
    ps.turns = 1;
    return ps;
}

// Takes the centre from I, J and K if one of them is present, otherwise from R. Given both, the
// centre comes from the offsets and the radius from R.
PointSegment MotionInterpreter::add_arc_point_segment(Vec3 point, Vec3 abc, bool clockwise, const MotionWords& words,
                                                    int line_index) {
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
        // h is the centre's distance from the chord's midpoint relative to half the chord, signed
        // by side. Clockwise from (0,0) to (10,10) with R10: sqrt(400 - 200) / sqrt(200) = 1, so h
        // = -1 and the centre is (10,0); counterclockwise gives (0,10). A negative R picks the
        // opposite side. A missing R, or a chord longer than twice the radius, makes centre X and
        // Y NaN.
        double h = -std::sqrt(4.0 * radius * radius - dx * dx - dy * dy) / std::hypot(dx, dy);
        if (!clockwise) h = -h;
        if (radius < 0.0) h = -h;
        centre = {static_cast<float>(current.x + (dx - dy * h) / 2.0),
                  static_cast<float>(current.y + (dy + dx * h) / 2.0), 0.0f};
    } else {
        // A missing offset leaves the centre level with the start on that axis, in both offset
        // modes.
        const auto coordinate = [&](const MotionWord* word, float current_value) {
            if (!word) return current_value;
            if (absolute_ijk) return static_cast<float>(word->value * unit);
            return static_cast<float>(word->value * unit + OrZero(current_value));
        };
        centre = {coordinate(i, current.x), coordinate(j, current.y), coordinate(k, current.z)};
    }

    double radius = 0.0;
    if (r) {
        // The sign of R has already chosen the centre, so only its size is kept.
        radius = unit * std::fabs(r->value);
    } else if (plane == 1) {
        radius = std::hypot(static_cast<double>(current.z) - centre.z, static_cast<double>(current.x) - centre.x);
    } else if (plane == 2) {
        radius = std::hypot(static_cast<double>(current.y) - centre.y, static_cast<double>(current.z) - centre.z);
    } else {
        radius = std::hypot(static_cast<double>(current.x) - centre.x, static_cast<double>(current.y) - centre.y);
    }

    int turns = 1;
    bool refused = false;
    if (p) {
        // The range test comes before the cast, which is undefined for values an int cannot hold.
        // Fractions are cut off: P2.7 gives 2 turns.
        if (p->value >= 0.0 && p->value <= kMaxArcTurns) {
            turns = static_cast<int>(p->value);
        } else {
            refuse_line(line_index, kArcTurnsMessage);
            refused = true;
        }
    }

    // Also done for a refused arc, so that the next move starts from the right place.
    PointSegment ps = new_point_segment(point, abc, line_index);
    ps.arc = true;
    ps.clockwise = clockwise;
    ps.center = centre;
    ps.radius = radius;
    ps.turns = turns;
    ps.speed = feed;
    ps.refused = refused;
    return ps;
}

PointSegment MotionInterpreter::add_spline_point_segment(Vec3 point, Vec3 abc, SplineType type,
                                                       const MotionWords& words, int line_index) {
    const bool has_i = FindWord(words, 'I') != nullptr;
    const bool has_j = FindWord(words, 'J') != nullptr;
    const float i = static_cast<float>(WordOr(words, 'I', 0.0));
    const float j = static_cast<float>(WordOr(words, 'J', 0.0));
    const float p = static_cast<float>(WordOr(words, 'P', 0.0));
    const float q = static_cast<float>(WordOr(words, 'Q', 0.0));

    Vec3 control1{current.x + i, current.y + j, current.z};
    Vec3 control2;
    const bool cubic = type == SplineType::Cubic;
    if (cubic) {
        // If the last cubic ended at (10,0) with P-1 Q2, its second control point was (9,2), and
        // the reflection is (11,-2).
        if (!has_i && !has_j) {
            // Reflection of the previous cubic spline's second control point.
            control1 = (spline_p == 0.0f && spline_q == 0.0f) ? current
                                                             : Vec3{current.x - spline_p, current.y - spline_q, current.z};
        }
        control2 = {point.x + p, point.y + q, point.z};
        // Stored only now, because the reflection above needs the previous spline's values.
        spline_p = p;
        spline_q = q;
    }

    PointSegment ps = new_point_segment(point, abc, line_index);
    ps.spline = true;
    ps.cubic = cubic;
    ps.control1 = control1;
    ps.control2 = control2;
    ps.speed = feed;
    return ps;
}

}  // namespace preview

/*
 * Walks a program once and adds up seconds, storing the running total after each command. A
 * command is split into letter-value words; its modal words then update state that carries over to
 * later commands (units, distance mode, plane, motion, feed, position), and last comes one of
 * three outcomes: a coordinate write, a dwell or a move. Moves are measured from the position the
 * previous command left, so commands must be fed in program order. A refusal is an exception that
 * ends the whole estimate, so no partial result comes back.
 */
#include "gcode/gcode_time_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string_view>

#include "gcode/command_classification.hpp"
#include "base/parse_decimal.hpp"

namespace palvorin::driver {
namespace {

constexpr double kInchMm = 25.4;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

[[noreturn]] void Refuse(const char* message) { throw std::invalid_argument(message); }

// Rounds to float precision and widens again. Targets, arc centres and inner arc points go through
// it, so they carry about seven significant digits, while lengths and times are summed in double.
double Single(double value) { return static_cast<double>(static_cast<float>(value)); }

struct Word {
    char letter;
    double value;
};

// The words of one command, split as the estimator reads them.
struct Words {
    Word items[kMaxEstimateWords];
    std::size_t count = 0;

    // First value of `letter`, or nullptr.
    const double* First(char letter) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (items[i].letter == letter) return &items[i].value;
        }
        return nullptr;
    }
    bool Has(char letter) const { return First(letter) != nullptr; }
};

bool IsNumberCharacter(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; }

bool IsSign(char c) { return c == '+' || c == '-'; }

double ReadNumber(const char* first, const char* last) {
    // Two signs in front of the number ("+-5", "--5"); one '+' is dropped.
    if (last - first >= 2 && IsSign(first[0]) && IsSign(first[1])) Refuse("Repeated numeric sign");
    if (first < last && *first == '+') ++first;
    double value = 0.0;
    const DecimalParseResult parsed = parse_decimal(first, last, value);
    // The number must use up the whole run of digits, points and signs, so "1-2" is refused rather
    // than read as 1.
    if (parsed.ec != std::errc{} || parsed.ptr != last || !std::isfinite(value) ||
        std::fabs(value) > kMaxEstimateNumber) {
        Refuse("Invalid numeric word");
    }
    return value;
}

void SplitWords(std::string_view command, Words& words) {
    const char* p = command.data();
    const char* const end = p + command.size();
    while (true) {
        while (p < end && *p == ' ') ++p;
        if (p == end) return;
        const char letter = *p++;
        if (letter < 'A' || letter > 'Z') Refuse("Unsupported G-code token");
        const char* number_end = p;
        while (number_end < end && IsNumberCharacter(*number_end)) ++number_end;
        const double value = ReadNumber(p, number_end);
        if (words.count == kMaxEstimateWords) Refuse("Too many words");
        words.items[words.count++] = Word{letter, value};
        p = number_end;
    }
}

enum class Motion { unknown, rapid, linear, clockwise, counter_clockwise };

struct Point {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

double Distance(const Point& a, const Point& b) { return std::hypot(std::hypot(b.x - a.x, b.y - a.y), b.z - a.z); }

// Accessors of the plane's first, second and linear axes.
struct PlaneAxes {
    // Pointers to members let ArcLength run one set of formulas for the three planes; the two
    // letters name the centre words of the first and second axis.
    double Point::*first;
    double Point::*second;
    double Point::*linear;
    char first_centre;
    char second_centre;
};

class Estimator {
public:
    explicit Estimator(const std::function<bool()>& cancelled) : cancelled_(cancelled) {}

    // Runs one command that is not a tool-magazine command.
    void Command(std::string_view command) {
        if (command.size() > kMaxEstimateCommandLength) Refuse("Oversized command");
        Words words;
        SplitWords(command, words);
        bool dwell = false;
        bool coordinate_write = false;
        // All modal words act before anything is measured, so their place in the line does not
        // matter: "X10 G1" moves just like "G1 X10".
        for (std::size_t i = 0; i < words.count; ++i) ApplyModal(words.items[i], dwell, coordinate_write);
        for (std::size_t i = 0; i < words.count; ++i) {
            // Unlike First(), this loop lets the last F win. It runs after the modal words, so
            // "F10 G20" also stores 254 mm/min; the feed is kept in millimetres and a later G21
            // leaves it alone.
            if (words.items[i].letter != 'F') continue;
            feed_ = scale_ * words.items[i].value;
            if (feed_ < 0.0) Refuse("Negative feed");
        }
        if (coordinate_write) {
            const double* l = words.First('L');
            const double* p = words.First('P');
            // Only G10 L2 P1 is accepted. It adds no time and leaves the position alone; its axis
            // words are not read as a move.
            if (l == nullptr || *l != 2.0 || p == nullptr || *p != 1.0) Refuse("Unsupported coordinate write");
        } else if (dwell) {
            const double* p = words.First('P');
            if (p == nullptr || *p < 0.0) Refuse("Invalid dwell");
            total_ += *p;
        } else {
            Move(words);
        }
        if (!std::isfinite(total_) || total_ < 0.0 || total_ > kMaxEstimatedSeconds) {
            Refuse("Estimated time outside display limits");
        }
    }

    double total() const { return total_; }

private:
    void ApplyModal(const Word& word, bool& dwell, bool& coordinate_write) {
        const double v = word.value;
        switch (word.letter) {
            case 'G':
                if (v == 0.0) {
                    motion_ = Motion::rapid;
                } else if (v == 1.0) {
                    motion_ = Motion::linear;
                } else if (v == 2.0) {
                    motion_ = Motion::clockwise;
                } else if (v == 3.0) {
                    motion_ = Motion::counter_clockwise;
                } else if (v == 4.0) {
                    dwell = true;
                } else if (v == 10.0) {
                    coordinate_write = true;
                } else if (v == 17.0 || v == 18.0 || v == 19.0) {
                    plane_ = static_cast<int>(v);
                } else if (v == 20.0) {
                    scale_ = kInchMm;
                } else if (v == 21.0) {
                    scale_ = 1.0;
                } else if (v == 90.0) {
                    absolute_ = true;
                } else if (v == 91.0) {
                    absolute_ = false;
                } else if (v == 90.1) {
                    absolute_arc_centre_ = true;
                } else if (v == 91.1) {
                    absolute_arc_centre_ = false;
                } else if (!(v == 94.0 || (v >= 54.0 && v <= 59.0 && v == std::floor(v)))) {
                    // G94 and the whole numbers G54 to G59 pass without effect, so the position is
                    // not shifted by a change of work offset; G59.1, G28 or G92 end up here.
                    Refuse("Unsupported G mode for time estimate");
                }
                return;
            case 'M':
                // The accepted codes add no time. M0 or M6 end the estimate, since their pause has
                // no predictable length.
                if (!(v == 2.0 || v == 3.0 || v == 4.0 || v == 5.0 || v == 7.0 || v == 8.0 || v == 9.0 ||
                      v == 30.0)) {
                    Refuse("Unpredictable machine operation");
                }
                return;
            case 'A':
            case 'B':
            case 'C':
                Refuse("Rotary-axis estimate unavailable");
            case 'N':
            case 'S':
            case 'T':
            case 'L':
            case 'P':
            case 'X':
            case 'Y':
            case 'Z':
            case 'I':
            case 'J':
            case 'K':
            case 'R':
            case 'F':
                return;
            default:
                Refuse("Unsupported word for time estimate");
        }
    }

    bool IsArc() const { return motion_ == Motion::clockwise || motion_ == Motion::counter_clockwise; }

    double Target(const Words& words, char letter, double current) const {
        const double* value = words.First(letter);
        if (value == nullptr) return current;
        return Single((absolute_ ? 0.0 : current) + scale_ * *value);
    }

    void Move(const Words& words) {
        const bool has_axis = words.Has('X') || words.Has('Y') || words.Has('Z');
        const bool has_centre = words.Has('I') || words.Has('J') || words.Has('K');
        // A line without axis words normally moves nothing. The exception is an arc with a centre
        // word: "G2 I5" ends where it starts and is a full circle.
        if (!has_axis && !(IsArc() && has_centre)) return;
        if (motion_ == Motion::unknown) Refuse("Motion mode is unknown");
        const Point target{Target(words, 'X', position_.x), Target(words, 'Y', position_.y),
                           Target(words, 'Z', position_.z)};
        const double length = IsArc() ? ArcLength(words, target, has_centre) : Distance(position_, target);
        // Feed is in mm per minute, hence the factor 60 below: 100 mm at F600 takes 10 s. F0
        // counts as no feed and falls back to the default rate.
        const double rate = (feed_ > 0.0 && motion_ != Motion::rapid) ? feed_ : kDefaultRateMmPerMinute;
        total_ += length / rate * 60.0;
        position_ = target;
    }

    PlaneAxes Axes() const {
        switch (plane_) {
            case 18:
                // X comes before Z here, the reverse of the Z-to-X order that sets the turning
                // sense in G18, so ArcLength swaps the direction for this plane.
                return {&Point::x, &Point::z, &Point::y, 'I', 'K'};
            case 19:
                return {&Point::y, &Point::z, &Point::x, 'J', 'K'};
            default:
                return {&Point::x, &Point::y, &Point::z, 'I', 'J'};
        }
    }

    double ArcLength(const Words& words, const Point& target, bool has_centre) {
        const PlaneAxes axes = Axes();
        // Angles grow for G3 in G17 and G19, and for G2 in G18.
        const bool increasing = (motion_ == Motion::counter_clockwise) != (plane_ == 18);
        const Point& current = position_;
        const double current_first = current.*axes.first;
        const double current_second = current.*axes.second;
        double centre_first = 0.0;
        double centre_second = 0.0;
        double radius = 0.0;
        if (has_centre) {
            const double* first_offset = words.First(axes.first_centre);
            const double* second_offset = words.First(axes.second_centre);
            centre_first = Single((absolute_arc_centre_ ? 0.0 : current_first) +
                                  scale_ * (first_offset != nullptr ? *first_offset : 0.0));
            centre_second = Single((absolute_arc_centre_ ? 0.0 : current_second) +
                                   scale_ * (second_offset != nullptr ? *second_offset : 0.0));
            radius = std::hypot(current_first - centre_first, current_second - centre_second);
        } else if (const double* r_word = words.First('R')) {
            const double r = scale_ * *r_word;
            const double d1 = target.*axes.first - current_first;
            const double d2 = target.*axes.second - current_second;
            const double chord = std::hypot(d1, d2);
            // Without a chord the centre is undefined, so a full circle cannot be given by R; a
            // chord longer than the diameter fits no circle.
            if (chord == 0.0 || std::isnan(chord) || 4.0 * r * r < chord * chord) Refuse("Invalid radius arc");
            // The centre lies on the line through the middle of the chord at right angles to it; k
            // sets how far and on which side. From (0,0) to (10,10) with R10, s is 1; G3 gives k =
            // 1 and the centre (0,10), a quarter turn. R-10 flips k, the centre becomes (10,0) and
            // the arc takes three quarters.
            const double s = std::sqrt(std::max(4.0 * r * r - chord * chord, 0.0)) / chord;
            double k = -s;
            if (increasing) k = -k;
            if (r < 0.0) k = -k;
            centre_first = Single(current_first + (d1 - k * d2) / 2.0);
            centre_second = Single(current_second + (d2 + k * d1) / 2.0);
            radius = std::fabs(r);
        } else {
            Refuse("Arc has no center or radius");
        }
        if (!std::isfinite(radius) || radius <= 0.0) Refuse("Invalid arc radius");

        double start = std::atan2(current_second - centre_second, current_first - centre_first);
        double end = std::atan2(target.*axes.second - centre_second, target.*axes.first - centre_first);
        if (start < 0.0) start += kTwoPi;
        if (end < 0.0) end += kTwoPi;
        double sweep = increasing ? end - start : start - end;
        // Both angles lie in 0 to 2 pi, so one added turn is enough. From 270 to 0 degrees with
        // growing angles the difference is -270, giving 90; equal angles give a full turn rather
        // than none.
        if (sweep <= 0.0) sweep += kTwoPi;

        const double* p_word = words.First('P');
        const double turns = p_word != nullptr ? *p_word : 1.0;
        if (!(turns >= 1.0 && turns <= kMaxArcTurns && turns == std::floor(turns))) Refuse("Invalid arc turns");
        const double total_angle = sweep + (turns - 1.0) * kTwoPi;

        // Radius 10 over a quarter turn is 15.71 mm, so 158 chords. The budget is shared by all
        // arcs of the program, and testing it on the double keeps the cast below in range.
        const double segments = std::max(std::ceil(radius * total_angle / kArcChordMm), 1.0);
        if (!std::isfinite(segments) || segments > static_cast<double>(segment_budget_)) {
            Refuse("Arc estimate complexity limit");
        }
        const long long n = static_cast<long long>(segments);
        segment_budget_ -= n;

        const double linear_step = Single((target.*axes.linear - current.*axes.linear) / static_cast<double>(n));
        const double signed_angle = increasing ? total_angle : -total_angle;
        Point previous = current;
        double length = 0.0;
        for (long long i = 1; i <= n; ++i) {
            if (i % kArcCancelInterval == 0 && cancelled_ && cancelled_()) {
                throw std::runtime_error(kEstimateCancelledMessage);
            }
            // The last point is the target itself, so the chain of chords closes on the point
            // where the next move starts, whatever rounding the stepwise linear axis has gathered.
            Point point = target;
            if (i < n) {
                const double angle = start + signed_angle * static_cast<double>(i) / static_cast<double>(n);
                point.*axes.first = Single(centre_first + radius * std::cos(angle));
                point.*axes.second = Single(centre_second + radius * std::sin(angle));
                point.*axes.linear = Single(previous.*axes.linear + linear_step);
            }
            length += Distance(previous, point);
            previous = point;
        }
        return length;
    }

    const std::function<bool()>& cancelled_;
    double scale_ = 1.0;
    bool absolute_ = true;
    bool absolute_arc_centre_ = false;
    int plane_ = 17;
    // Stays unknown until the first G0 to G3; a move before that is refused, since its rate and
    // path would be a guess.
    Motion motion_ = Motion::unknown;
    double feed_ = 0.0;
    Point position_;
    double total_ = 0.0;
    long long segment_budget_ = kArcSegmentBudget;
};

}  // namespace

double GcodeTimeEstimate::remaining(std::size_t processed) const {
    if (!error.empty() || cumulative_seconds.empty()) return 0.0;
    const double total = cumulative_seconds.back();
    const std::size_t done = std::min(processed, cumulative_seconds.size());
    // With totals 2, 5, 9 and two commands done, 9 - 5 = 4 s remain; a count of 7 is cut to 3 and
    // gives 0.
    const double elapsed = done == 0 ? 0.0 : cumulative_seconds[done - 1];
    return std::max(total - elapsed, 0.0);
}

GcodeTimeEstimate estimate_gcode_time(const std::vector<std::string>& commands,
                                      const std::function<bool()>& cancelled) {
    if (commands.empty() || commands.size() > kMaxEstimateCommands) Refuse("Invalid command count");
    GcodeTimeEstimate estimate;
    estimate.cumulative_seconds.reserve(commands.size());
    Estimator estimator(cancelled);
    for (const std::string& command : commands) {
        if (cancelled && cancelled()) throw std::runtime_error(kEstimateCancelledMessage);
        // Tool commands skip the estimator, which would refuse their '$'. They add no time but
        // still push the unchanged total, so entry i keeps belonging to command i.
        if (classify_tool_command(command) == ToolCommandKind::none) estimator.Command(command);
        estimate.cumulative_seconds.push_back(estimator.total());
    }
    return estimate;
}

}  // namespace palvorin::driver

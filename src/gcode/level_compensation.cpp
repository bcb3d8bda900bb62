/*
 * Rewrites linear G-code so that Z follows a height map. Each input line goes through
 * Compensator::line, which strips comments, splits the rest into words, updates the modes and then
 * either copies the line, writes one travel move or cuts the move into short pieces with a
 * corrected Z. Position, motion mode and the G21/G90 flags carry over from line to line, so lines
 * must be fed in program order. Input outside the small accepted set of commands throws, and the
 * lines made so far are discarded with the object.
 */
#include "gcode/level_compensation.hpp"

#include "base/decimal_text.hpp"
#include "base/parse_decimal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace palvorin::driver {
namespace {

constexpr const char* kInvalidOptions = "Invalid bounded leveling options";
constexpr std::uint64_t kMaxOutputLinesCeiling = 10'000'000;
constexpr const char* kJobLineLimit = "Compensated job exceeds output-line limit";
constexpr const char* kMoveLineLimit = "Compensated move exceeds output-line limit";

constexpr std::size_t kMaxLineBytes = 4096;
constexpr const char* kLineTooLong = "G-code line exceeds 4096 bytes";

constexpr int kMaxCommentDepth = 9;  // reaching this depth is refused
constexpr const char* kNestedComment = "Excessive nested G-code comment";
constexpr const char* kUnmatchedComment = "Unmatched G-code comment delimiter";
constexpr const char* kUnclosedComment = "Unclosed G-code comment";
constexpr const char* kControlByte = "Control byte in G-code";
constexpr const char* kNonAscii = "Non-ASCII G-code word";

constexpr std::size_t kMaxToolDigits = 10;
constexpr const char* kToolCommandOnly = "Only explicit tool-change commands may occur in leveled G-code";

constexpr std::size_t kMaxWords = 32;
constexpr const char* kTooManyWords = "Too many G-code words";
constexpr double kMaxWordMagnitude = 1'000'000'000.0;
constexpr const char* kBadToken = "Unsupported G-code token";
constexpr const char* kRepeatedSign = "Repeated G-code numeric sign";
constexpr const char* kBadNumber = "Invalid G-code number";

constexpr const char* kMultipleModes = "Multiple motion modes on one line";
constexpr const char* kUnsupportedGMode = "Leveling supports G21/G90 linear moves only; unsupported G mode: ";
constexpr const char* kUnsupportedM = "Unsupported M command in leveling input";
constexpr const char* kBadToolOrLine = "Invalid tool/line number";
constexpr const char* kBadFeed = "Invalid repeated/nonpositive feed rate";
constexpr const char* kBadSpindle = "Invalid repeated/negative spindle speed";
constexpr const char* kRepeatedAxis = "Repeated G-code axis";
constexpr const char* kUnsupportedLetter = "Unsupported axis/macro/parameter in leveling input";
constexpr const char* kModesRequired = "A move requires explicit G21, G90 and a known G0/G1 motion mode";
constexpr const char* kSeparateMT = "Separate M/T commands from motion when applying leveling";
constexpr const char* kNonFinite = "Non-finite compensated coordinate";

constexpr double kSameFraction = 1e-12;

constexpr int kDecimals = 6;
constexpr std::size_t kNumericBytes = fixed_text_capacity(kDecimals);

constexpr double kPrintedAsZeroBelow = 5e-7;

// Appends `value` with exactly six decimals ("1.500000"), the digits that
// printf("%.6f") gives in the classic locale; magnitudes below 5e-7 are
// written as 0 so that no "-0.000000" appears.
// Writes at most kNumericBytes characters at `p`; returns their end.
char* write_numeric(char* p, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument(kNonFinite);
    if (std::fabs(value) < kPrintedAsZeroBelow) value = 0.0;
    return write_fixed(p, value, kDecimals);
}

std::string numeric(double value) {
    std::array<char, kNumericBytes> text;
    return std::string(text.data(), write_numeric(text.data(), value));
}

// One move line assembled on the stack: the mode and up to five words.
class MoveLine {
public:
    explicit MoveLine(int mode) {
        end_ = data_.data();
        word(mode == 0 ? "G0" : "G1");
    }
    void word(std::string_view label) { end_ = std::copy(label.begin(), label.end(), end_); }
    void word(std::string_view label, double value) {
        word(label);
        end_ = write_numeric(end_, value);
    }
    std::string_view text() const { return {data_.data(), static_cast<std::size_t>(end_ - data_.data())}; }

private:
    // Room for the two-character mode plus five words, each a two-character label such as " X" and
    // one number. word() does not check the room, so a sixth word needs a larger array.
    std::array<char, 2 + 5 * (2 + kNumericBytes)> data_;
    char* end_ = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Comments removed, letters upper-cased, spaces and tabs trimmed.
void clean_line(std::string_view line, std::string& out) {
    out.resize(line.size());
    char* kept = out.data();
    int depth = 0;
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        // A semicolon inside parentheses is comment text and does not end the line. Whatever
        // follows a real one is not looked at, so brackets or non-ASCII bytes there are accepted.
        if (depth == 0 && c == ';') break;
        if (c == '(') {
            if (++depth >= kMaxCommentDepth) throw std::invalid_argument(kNestedComment);
            continue;
        }
        if (c == ')') {
            if (depth == 0) throw std::invalid_argument(kUnmatchedComment);
            --depth;
            continue;
        }
        if (depth > 0) continue;
        if (c < 0x20 && c != '\t') throw std::invalid_argument(kControlByte);
        if (c >= 0x7F) throw std::invalid_argument(kNonAscii);
        *kept++ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    if (depth > 0) throw std::invalid_argument(kUnclosedComment);
    const char* begin = out.data();
    while (begin < kept && (*begin == ' ' || *begin == '\t')) ++begin;
    while (kept > begin && (kept[-1] == ' ' || kept[-1] == '\t')) --kept;
    const auto length = static_cast<std::size_t>(kept - begin);
    if (begin != out.data()) std::memmove(out.data(), begin, length);
    out.resize(length);
}

// Expects cleaned, upper-case text and matches all of it: "$KNIFE_REPL=#12" passes, while a
// missing number, an eleventh digit or anything after the digits is refused.
bool is_tool_change(std::string_view cleaned) {
    if (cleaned == "$KNIFE_RELEASE") return true;
    constexpr std::string_view prefix = "$KNIFE_REPL=#";
    if (cleaned.substr(0, prefix.size()) != prefix) return false;
    const std::string_view digits = cleaned.substr(prefix.size());
    return !digits.empty() && digits.size() <= kMaxToolDigits && std::all_of(digits.begin(), digits.end(), is_digit);
}

struct Word {
    char letter;
    double value;
};

using Words = std::array<Word, kMaxWords>;

// Splits into letter and number pairs and returns how many entries of `words` are set; the rest
// keep old values. No spaces are needed between words: "G1X10Y-2.5" gives G 1, X 10 and Y -2.5.
std::size_t split_words(std::string_view code, Words& words) {
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t n = code.size();
    while (i < n) {
        if (code[i] == ' ' || code[i] == '\t') {
            ++i;
            continue;
        }
        const char letter = code[i];
        if (letter < 'A' || letter > 'Z') throw std::invalid_argument(kBadToken);
        // Collects sign, digit and point characters only. An exponent is not part of a number:
        // "X1E3" becomes the words X1 and E3, and apply() refuses the E.
        std::size_t j = ++i;
        while (j < n && (is_digit(code[j]) || code[j] == '+' || code[j] == '-' || code[j] == '.')) ++j;
        const char* p = code.data() + i;
        const char* end = code.data() + j;
        i = j;
        // One leading plus is skipped here; a sign straight after it is refused so that "+-5" is
        // not read as -5.
        if (p < end && *p == '+') {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) throw std::invalid_argument(kRepeatedSign);
        }
        double value = 0;
        const auto parsed = parse_decimal(p, end, value);
        if (parsed.ec != std::errc{} || parsed.ptr != end || !std::isfinite(value) ||
            std::fabs(value) > kMaxWordMagnitude) {
            throw std::invalid_argument(kBadNumber);
        }
        if (count == kMaxWords) throw std::length_error(kTooManyWords);
        words[count++] = Word{letter, value};
    }
    return count;
}

bool is_whole(double value) { return value == std::floor(value); }

// What the words of one line ask for.
struct LineWords {
    int mode = -1;  // G0 / G1 on this line
    std::array<const char*, kMaxWords> modal;  // the first modal_count are set
    std::size_t modal_count = 0;
    bool has_m_or_t = false;
    std::optional<double> feed, speed, x, y, z;
};

// Index range [first, end) of the inner grid lines (1 .. count - 2) that a
// move from `start` by `delta` crosses strictly inside, that is those whose
// fraction (origin + u * step - start) / delta lies in (0, 1). The fraction
// is monotone in u, so each end of the range is the first index where a
// monotone test turns true; it is found by galloping from an estimate and
// bisecting, each test evaluating the fraction exactly as the points do.
class CrossedLines {
public:
    CrossedLines(double origin, double step, std::uint64_t count, double start, double delta)
        : origin_(origin), step_(step), start_(start), delta_(delta) {
        // A move along the grid lines crosses none, and this return also keeps fraction() from
        // dividing by zero. Fewer than three lines have no inner one.
        if (delta == 0 || count < 3) return;
        const auto lo = std::int64_t{1};
        const auto hi = static_cast<std::int64_t>(count - 1);  // exclusive
        const double end_point = start + delta;
        if (delta > 0) {
            first_ = first_true(lo, hi, estimate_above(start), [&](std::int64_t u) { return fraction(u) > 0; });
            end_ = first_true(first_, hi, estimate_at_or_above(end_point),
                              [&](std::int64_t u) { return fraction(u) >= 1; });
        } else {
            // With a negative delta the fraction falls as the index grows, so the two tests swap
            // their ends: the range opens once the fraction drops below 1 and closes when it
            // reaches 0.
            first_ = first_true(lo, hi, estimate_above(end_point), [&](std::int64_t u) { return fraction(u) < 1; });
            end_ = first_true(first_, hi, estimate_at_or_above(start),
                              [&](std::int64_t u) { return fraction(u) <= 0; });
        }
        if (end_ > first_) remaining_ = end_ - first_;
        next_ = delta > 0 ? first_ : end_ - 1;
    }

    double fraction(std::int64_t u) const {
        return (origin_ + static_cast<double>(u) * step_ - start_) / delta_;
    }
    bool empty() const { return remaining_ == 0; }
    // Fractions in ascending order: upwards through the lines when the move
    // runs towards larger coordinates, downwards otherwise.
    double peek() const { return fraction(next_); }
    void pop() {
        --remaining_;
        next_ += delta_ > 0 ? 1 : -1;
    }

private:
    template <typename Pred>
    static std::int64_t first_true(std::int64_t lo, std::int64_t hi, std::int64_t guess, Pred pred) {
        // The guess affects speed alone: it is clamped, and the search around it corrects a wrong
        // one. The result is hi when no index passes the test.
        guess = std::clamp(guess, lo, hi);
        std::int64_t a = lo;
        std::int64_t b = hi;
        if (guess == hi || pred(guess)) {
            b = guess;
            // Doubles the stride downwards until a failing index or the lower end is met, which
            // leaves the answer between a and b; from guess 50 it tests 49, 47, 43 and so on.
            std::int64_t step = 1;
            for (;;) {
                const std::int64_t probe = b - step;
                if (probe < lo) break;
                if (!pred(probe)) {
                    a = probe + 1;
                    break;
                }
                b = probe;
                step *= 2;
            }
        } else {
            a = guess + 1;
            std::int64_t step = 1;
            for (;;) {
                const std::int64_t probe = a - 1 + step;
                if (probe >= hi) break;
                if (pred(probe)) {
                    b = probe;
                    break;
                }
                a = probe + 1;
                step *= 2;
            }
        }
        // a and b bracket the answer; rounding the middle down keeps mid below b, so each turn
        // shrinks the interval.
        while (a < b) {
            const std::int64_t mid = a + (b - a) / 2;
            if (pred(mid)) {
                b = mid;
            } else {
                a = mid + 1;
            }
        }
        return a;
    }

    std::int64_t to_index(double u) const {
        // Written so that NaN also gives 0. The cap below avoids casting a value too large for
        // int64, which is undefined; the clamp in first_true does the rest.
        if (!(u > 0)) return 0;
        if (u > 1e9) return std::int64_t{1'000'000'000};
        return static_cast<std::int64_t>(u);
    }
    std::int64_t estimate_above(double p) const { return to_index(std::floor((p - origin_) / step_) + 1); }
    std::int64_t estimate_at_or_above(double p) const { return to_index(std::ceil((p - origin_) / step_)); }

    double origin_, step_, start_, delta_;
    std::int64_t first_ = 0, end_ = 0, next_ = 0, remaining_ = 0;
};

class Compensator {
public:
    Compensator(const LevelMap& map, const LevelingOptions& options)
        : map_(map),
          options_(options),
          x_(options.initial_x),
          y_(options.initial_y),
          z_(options.initial_z) {
        // A piece is no longer than the smaller grid step; max_segment_length can shorten it
        // further, and 0 means no extra limit.
        piece_ = std::min(map.x_step(), map.y_step());
        if (options.max_segment_length > 0) piece_ = std::min(piece_, options.max_segment_length);
    }

    void line(std::string_view text) {
        if (text.size() > kMaxLineBytes) throw std::length_error(kLineTooLong);
        clean_line(text, cleaned_);
        if (cleaned_.empty()) return;
        if (cleaned_[0] == '$') {
            if (!is_tool_change(cleaned_)) throw std::invalid_argument(kToolCommandOnly);
            emit(cleaned_);
            return;
        }
        const std::size_t count = split_words(cleaned_, words_);
        const LineWords line = apply(count);
        if (line.mode >= 0) mode_ = line.mode;
        // Without an axis word the cleaned line is passed on whole, including its M, T, N, F and S
        // words.
        if (!line.x && !line.y && !line.z) {
            emit(cleaned_);
            return;
        }
        if (!seen_g21_ || !seen_g90_ || mode_ < 0) throw std::invalid_argument(kModesRequired);
        // A move line is rebuilt and not copied, so its modal words go out first as lines of their
        // own. N words are checked but not written.
        for (std::size_t i = 0; i < line.modal_count; ++i) emit(line.modal[i]);
        if (line.has_m_or_t) throw std::invalid_argument(kSeparateMT);

        const double x1 = line.x.value_or(x_);
        const double y1 = line.y.value_or(y_);
        const double z1 = line.z.value_or(z_);
        // When both ends are at or above the travel height, so is the whole straight move, and it
        // needs neither splitting nor correction.
        if (options_.travel_z_enabled && z_ >= options_.travel_z && z1 >= options_.travel_z) {
            travel(line);
        } else {
            split(x1, y1, z1, line);
        }
        // The programmed position is stored, not the corrected one; otherwise the height
        // correction of one move would leak into the next.
        x_ = x1;
        y_ = y1;
        z_ = z1;
    }

    std::vector<std::string> take() { return std::move(out_); }
    void reserve(std::size_t lines) { out_.reserve(lines); }

private:
    // Sorts the words of one line into LineWords and refuses those not accepted. G21 and G90 are
    // remembered in the object for later lines, while the motion mode is only returned and is
    // stored by line().
    LineWords apply(std::size_t count) {
        LineWords line;
        bool seen_x = false, seen_y = false, seen_z = false;
        for (std::size_t i = 0; i < count; ++i) {
            const double v = words_[i].value;
            switch (words_[i].letter) {
            case 'G':
                if (v == 0 || v == 1) {
                    if (line.mode >= 0) throw std::invalid_argument(kMultipleModes);
                    line.mode = v == 0 ? 0 : 1;
                } else if (v == 21) {
                    seen_g21_ = true;
                    line.modal[line.modal_count++] = "G21";
                } else if (v == 90) {
                    seen_g90_ = true;
                    line.modal[line.modal_count++] = "G90";
                } else if (v == 54) {
                    line.modal[line.modal_count++] = "G54";
                } else if (v == 17) {
                    line.modal[line.modal_count++] = "G17";
                } else if (v == 94) {
                    line.modal[line.modal_count++] = "G94";
                } else {
                    throw std::invalid_argument(kUnsupportedGMode + numeric(v));
                }
                break;
            case 'M':
                if (!is_whole(v) || !(v == 0 || v == 2 || v == 3 || v == 4 || v == 5 || v == 8 || v == 9 || v == 30)) {
                    throw std::invalid_argument(kUnsupportedM);
                }
                line.has_m_or_t = true;
                break;
            case 'T':
                if (!is_whole(v) || v < 0) throw std::invalid_argument(kBadToolOrLine);
                line.has_m_or_t = true;
                break;
            case 'N':
                if (!is_whole(v) || v < 0) throw std::invalid_argument(kBadToolOrLine);
                break;
            case 'F':
                if (line.feed || v <= 0) throw std::invalid_argument(kBadFeed);
                line.feed = v;
                break;
            case 'S':
                if (line.speed || v < 0) throw std::invalid_argument(kBadSpindle);
                line.speed = v;
                break;
            case 'X':
            case 'Y':
            case 'Z': {
                bool& seen = words_[i].letter == 'X' ? seen_x : words_[i].letter == 'Y' ? seen_y : seen_z;
                if (seen) throw std::invalid_argument(kRepeatedAxis);
                seen = true;
                (words_[i].letter == 'X' ? line.x : words_[i].letter == 'Y' ? line.y : line.z) = v;
                break;
            }
            default:
                throw std::invalid_argument(kUnsupportedLetter);
            }
        }
        return line;
    }

    void emit(std::string_view text) {
        // Throws before adding, so out_ never exceeds the limit; split() relies on this when it
        // subtracts the two.
        if (out_.size() >= options_.max_output_lines) throw std::length_error(kJobLineLimit);
        out_.emplace_back(text);
    }

    static void feed_and_speed(MoveLine& move, const LineWords& line) {
        if (line.feed) move.word(" F", *line.feed);
        if (line.speed) move.word(" S", *line.speed);
    }

    void travel(const LineWords& line) {
        MoveLine move(mode_);
        if (line.x) move.word(" X", *line.x);
        if (line.y) move.word(" Y", *line.y);
        if (line.z) move.word(" Z", *line.z);
        feed_and_speed(move, line);
        emit(move.text());
    }

    // Cuts the move into pieces at k/n (n pieces of at most the piece
    // length), at every inner grid line it crosses and where it crosses the
    // travel height; the fractions are merged in ascending order and one
    // within 1e-12 of the previous kept fraction is dropped.
    void split(double x1, double y1, double z1, const LineWords& line) {
        const double x0 = x_, y0 = y_, z0 = z_;
        const double dx = x1 - x0, dy = y1 - y0, dz = z1 - z0;
        // Length in the XY plane only: 25 with pieces of 10 gives ceil(2.5) = 3. A pure Z move has
        // length 0 and is raised to 1 piece.
        const double n = std::max(std::ceil(std::hypot(dx, dy) / piece_), 1.0);
        const std::uint64_t room = options_.max_output_lines - out_.size();
        // Tested as a double before the cast, so a huge or infinite count cannot overflow, and a
        // hopeless move fails before its first piece is written. Grid and travel points come on
        // top and are counted by emit().
        if (!std::isfinite(n) || n > static_cast<double>(room)) throw std::length_error(kMoveLineLimit);
        const auto pieces = static_cast<std::uint64_t>(n);

        CrossedLines columns(map_.min_x(), map_.x_step(), map_.cols(), x0, dx);
        CrossedLines rows(map_.min_y(), map_.y_step(), map_.rows(), y0, dy);
        std::optional<double> travel_crossing;
        if (options_.travel_z_enabled && z1 != z0) {
            // From Z 5 to -1 with travel height 2 this gives (2 - 5) / -6 = 0.5. A crossing at
            // either end adds no point.
            const double t = (options_.travel_z - z0) / dz;
            if (t > 0 && t < 1) travel_crossing = t;
        }

        constexpr double kNone = std::numeric_limits<double>::infinity();
        std::uint64_t k = 1;
        bool first_point = true;
        // Holds the newest kept fraction back by one turn, as only the end of the loop shows which
        // point is the last.
        std::optional<double> pending;
        const auto point = [&](double t, bool last) {
            // The last point takes x1 and y1 as given, so rounding in x0 + dx * t cannot shift the
            // end of the move.
            const double x = last ? x1 : x0 + dx * t;
            const double y = last ? y1 : y0 + dy * t;
            double z = z0 + dz * t;
            // Compares the programmed Z, so with travel enabled, points at or above its height
            // stay uncorrected. Example: Z -1, height 0.2 and reference 0.05 give -0.85.
            if (!options_.travel_z_enabled || z < options_.travel_z) z = z + map_.height(x, y) - options_.reference_z;
            MoveLine move(mode_);
            move.word(" X", x);
            move.word(" Y", y);
            move.word(" Z", z);
            if (first_point) feed_and_speed(move, line);
            first_point = false;
            emit(move.text());
        };
        // Merges four ascending sources. With a piece length of 10 and column lines at 0, 10, 20,
        // 30 and 40, a move along X from 5 to 25 gets 0.5 and 1 from the pieces and 0.25 and 0.75
        // from the columns, so it has points at X 10, 15, 20 and 25.
        for (;;) {
            const double from_pieces = k <= pieces ? static_cast<double>(k) / n : kNone;
            const double from_columns = columns.empty() ? kNone : columns.peek();
            const double from_rows = rows.empty() ? kNone : rows.peek();
            const double from_travel = travel_crossing ? *travel_crossing : kNone;
            const double t = std::min({from_pieces, from_columns, from_rows, from_travel});
            if (t == kNone) break;
            // One source advances per turn. When two give the same fraction, the other comes up
            // again next turn and is dropped as a duplicate.
            if (t == from_pieces) {
                ++k;
            } else if (t == from_columns) {
                columns.pop();
            } else if (t == from_rows) {
                rows.pop();
            } else {
                travel_crossing.reset();
            }
            if (pending && t - *pending <= kSameFraction) continue;
            if (pending) point(*pending, false);
            pending = t;
        }
        // There is at least one piece, so pending is set. If a grid line within 1e-12 of the end
        // took the place of fraction 1, the point still gets the exact x1 and y1.
        point(*pending, true);
    }

    const LevelMap& map_;
    const LevelingOptions& options_;
    double piece_;
    double x_, y_, z_;
    int mode_ = -1;
    bool seen_g21_ = false;
    bool seen_g90_ = false;
    std::string cleaned_;
    Words words_{};
    std::vector<std::string> out_;
};

// travel_z may be anything while it is disabled. The line count test also bounds the reserve()
// made from it, and an output limit of 0 is refused.
bool options_valid(const LevelingOptions& o, std::size_t input_lines) {
    return std::isfinite(o.initial_x) && std::isfinite(o.initial_y) && std::isfinite(o.initial_z) &&
           std::isfinite(o.reference_z) && (!o.travel_z_enabled || std::isfinite(o.travel_z)) &&
           std::isfinite(o.max_segment_length) && o.max_segment_length >= 0 && o.max_output_lines >= 1 &&
           o.max_output_lines <= kMaxOutputLinesCeiling && input_lines <= o.max_output_lines;
}

}  // namespace

std::vector<std::string> compensate_linear_gcode(const std::vector<std::string>& lines, const LevelMap& map,
                                                 const LevelingOptions& options) {
    if (!options_valid(options, lines.size())) throw std::invalid_argument(kInvalidOptions);
    Compensator compensator(map, options);
    compensator.reserve(lines.size());
    for (const std::string& line : lines) compensator.line(line);
    return compensator.take();
}

}  // namespace palvorin::driver

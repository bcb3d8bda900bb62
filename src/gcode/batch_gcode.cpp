/*
 * Takes a line of G-code apart and judges it for the merge. code_part strips the comments, words
 * splits the rest into letters and numbers, and unsupported and is_executable then test those
 * words, comparing codes through counts_as. Bounds gathers coordinates into a rectangle that
 * starts inverted, so valid() also serves as the test for emptiness. No state is kept between
 * calls; buffers worth reusing are passed in by the caller.
 */
#include "gcode/batch_gcode.hpp"

#include "base/decimal_text.hpp"
#include "base/gcode_word.hpp"
#include "base/parse_decimal.hpp"
#include "base/trim_space.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace palvorin::driver::batch {

namespace {

constexpr double kCodeTolerance = 0.000001;
// A decimal without exponent of at most this many characters can neither
// overflow (that needs 309 integer digits) nor underflow to zero (323 zeros).
constexpr std::size_t kSurelyInRangeChars = 300;


std::string outside_subset(char letter, const std::string& value) {
    std::string message(1, letter);
    message += value;
    message += " is not in the supported batch merge subset.";
    return message;
}

// `kept` points into `text`, so its offset is taken before anything is erased. The tail goes first
// because cutting the front would make `begin` wrong.
void trim_in_place(std::string& text) {
    const std::string_view kept = trim_space(text);
    const auto begin = static_cast<std::size_t>(kept.data() - text.data());
    text.erase(begin + kept.size());
    text.erase(0, begin);
}

}  // namespace

bool Bounds::valid() const {
    return std::isfinite(minX) && std::isfinite(minY) && std::isfinite(maxX) && std::isfinite(maxY) &&
           minX <= maxX && minY <= maxY;
}

// The first point replaces both infinities: extend(3, 4) on an empty rectangle gives 3..3 by 4..4.
// A NaN coordinate changes nothing, since std::min and std::max return their first argument when
// the comparison is false.
void Bounds::extend(double x, double y) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
}

// `other` must not be empty: its infinities would spread to both ends of each axis and make this
// rectangle invalid. merge tests valid() first.
void Bounds::unite(const Bounds& other) {
    extend(other.minX, other.minY);
    extend(other.maxX, other.maxY);
}

nlohmann::json Bounds::json() const {
    return nlohmann::json{{"minX", minX}, {"minY", minY}, {"maxX", maxX}, {"maxY", maxY}, {"valid", valid()}};
}

// The header only forward-declares nlohmann::json, so the members that copy or destroy vectors of
// it are defined here, where the type is complete.
File::File() = default;
File::~File() = default;
File::File(const File&) = default;
File& File::operator=(const File&) = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

std::string code_part(const std::string& line) {
    std::string kept;
    code_part(line, kept);
    return kept;
}

// A ';' inside parentheses does not end the line, and an unclosed '(' drops the rest: "G1 (a;b) X5
// ; end" becomes "G1  X5".
void code_part(std::string_view line, std::string& kept) {
    kept.clear();
    bool in_comment = false;
    for (const char c : line) {
        if (in_comment) {
            if (c == ')') in_comment = false;
        } else if (c == ';') {
            break;
        } else if (c == '(') {
            in_comment = true;
        } else {
            kept.push_back(c);
        }
    }
    trim_in_place(kept);
}

void words(std::string_view code, std::vector<Word>& out, bool every_value) {
    out.clear();
    std::size_t at = 0;
    GcodeWordMatch match;
    while (next_gcode_word(code, at, match)) {
        const char letter = match.letter;
        // NaN stays for a skipped value. counts_as is false for it, and is_executable needs only
        // the letter of Z, F and S words.
        double value = std::numeric_limits<double>::quiet_NaN();
        if (every_value || letter == 'G' || letter == 'M' || letter == 'X' || letter == 'Y' ||
            match.end - match.number > kSurelyInRangeChars) {
            const auto parsed = parse_signed_decimal(code.data() + match.number, code.data() + match.end, value);
            if (parsed.ec != std::errc{}) throw std::out_of_range(kNumberOutOfRange);
        }
        out.push_back(Word{letter, value, match.position, match.end - match.position});
    }
}

std::vector<Word> words(const std::string& code) {
    std::vector<Word> out;
    words(std::string_view(code), out);
    return out;
}

bool counts_as(double value, double n) { return std::fabs(value - n) < kCodeTolerance; }

// Only G and M words can be refused. Specific messages are tried before the general one, so G2
// gets the arc text while G81 falls through to outside_subset.
std::string unsupported(const Word& word) {
    const double v = word.value;
    const auto any = [v](std::initializer_list<double> codes) {
        return std::any_of(codes.begin(), codes.end(), [v](double n) { return counts_as(v, n); });
    };
    if (word.letter == 'M') {
        if (any({2, 3, 4, 5, 30})) return {};
        return outside_subset('M', fixed_text(v, 0));
    }
    if (word.letter != 'G') return {};
    if (any({2, 3})) return "G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 toolpaths.";
    if (any({0, 1, 4, 17, 21, 90, 94})) return {};
    if (any({20})) return "G20 inch unit mode is not supported.";
    if (any({91})) return "G91 relative coordinate mode is not supported.";
    if (any({90.1, 91.1})) return "Arc center distance mode G90.1/G91.1 is not supported.";
    if (any({92})) return "G92 work offset change is not supported.";
    if (any({10})) return "G10 coordinate system write is not supported.";
    if (any({28, 30, 53})) return "Machine coordinate move G28/G30/G53 is not supported.";
    // A range, so that decimal codes such as G54.1 get this message too.
    if (v >= 54 && v < 60) return "Work coordinate systems G54-G59 are not supported in batch merge.";
    if (v >= 38 && v < 39) return "Probe command G38.x is not supported in batch merge.";
    return outside_subset('G', fixed_text(v, 3));
}

nlohmann::json issue(const nlohmann::json& fileId, const std::string& code, const std::string& message) {
    return nlohmann::json{{"fileId", fileId}, {"code", code}, {"message", message}};
}

std::string str(const nlohmann::json& obj, const char* name, const std::string& fallback) {
    if (!obj.is_object()) return fallback;
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return fallback;
    const std::string& value = it->get_ref<const std::string&>();
    if (trim_space(value).empty()) return fallback;
    return value;
}

// One matching word is enough: a bare "X10" counts, a line with just G17 and G21 does not.
bool is_executable(const std::vector<Word>& line_words) {
    return std::any_of(line_words.begin(), line_words.end(), [](const Word& w) {
        switch (w.letter) {
        case 'X':
        case 'Y':
        case 'Z':
        case 'F':
        case 'S':
        case 'M':
            return true;
        case 'G':
            return counts_as(w.value, 0) || counts_as(w.value, 1) || counts_as(w.value, 4);
        default:
            return false;
        }
    });
}

}  // namespace palvorin::driver::batch

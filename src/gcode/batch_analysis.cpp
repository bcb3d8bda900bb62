/*
 * Turns the text of one G-code file into a record with cleaned content, XY bounds, a row count and
 * a list of issues. The text is walked once: each line that is not blank is searched for declared
 * bounds, then split into words that move a tracked XY position and are checked for support.
 * Unsupported commands become issues in the record, while an unconvertible number in a bounds
 * comment throws. Whether bounds or axis words are missing is judged only after the last line.
 */
#include "gcode/batch_analysis.hpp"

#include "base/parse_decimal.hpp"
#include "base/stop_point.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace palvorin::driver::batch {
namespace {

constexpr std::string_view kBoundsTag = "Bounds:";
constexpr const char* kNoBounds = "NO_BOUNDS";
constexpr const char* kNoBoundsMessage = "Unable to determine XY bounds for batch G-code file.";
constexpr const char* kNoExecutable = "NO_EXECUTABLE_GCODE";
constexpr const char* kNoExecutableMessage = "No executable G-code commands found in batch file.";

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// End of a number [+-]?[0-9]*\.?[0-9]+ starting at `p` (the longest match),
// or npos.
std::size_t number_end(std::string_view s, std::size_t p) {
    std::size_t q = p;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    std::size_t d = q;
    while (d < s.size() && is_digit(s[d])) ++d;
    // A point counts only with a digit after it: "-.5" is taken whole, "12." ends after 12, and
    // "." alone gives npos.
    if (d + 1 < s.size() && s[d] == '.' && is_digit(s[d + 1])) {
        std::size_t e = d + 1;
        while (e < s.size() && is_digit(s[e])) ++e;
        return e;
    }
    return d > q ? d : std::string_view::npos;
}

// Checks only the error code, not where parsing stopped, so the text must be exactly one number as
// delimited by number_end.
double number_value(std::string_view text) {
    double value = 0;
    if (parse_signed_decimal(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
        throw std::out_of_range(kNumberOutOfRange);
    }
    return value;
}

std::string_view trim_end(std::string_view line) {
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    return line;
}

// Distinct unsupported-command messages of one file, each reported at its
// first line; past the limit one issue says that more follow.
class UnsupportedIssues {
public:
    explicit UnsupportedIssues(File& file) : file_(file) {}

    void report(std::size_t line, const std::string& message) {
        if (full_) return;
        if (reported_.count(message) != 0) return;
        // Tested after the duplicate check, so repeats of a known message never trigger the
        // closing issue; the first new message past the limit does, and is itself dropped.
        if (reported_.size() == kMaxUnsupportedIssuesPerFile) {
            add(line, kFurtherUnsupported);
            full_ = true;
            return;
        }
        reported_.insert(message);
        add(line, message);
    }

private:
    void add(std::size_t line, const std::string& message) {
        file_.errors.push_back(issue(file_.fileId, kUnsupportedGcode, "Line " + std::to_string(line) + ": " + message));
    }

    File& file_;
    std::unordered_set<std::string> reported_;
    bool full_ = false;
};

}  // namespace

std::optional<Bounds> bounds_comment(std::string_view line) {
    // A tag without four numbers does not end the search: "Bounds: none Bounds: 0 0 10 5" still
    // yields 0, 0, 10, 5.
    for (std::size_t at = line.find(kBoundsTag); at != std::string_view::npos; at = line.find(kBoundsTag, at + 1)) {
        std::size_t p = at + kBoundsTag.size();
        std::array<double, 4> values{};
        bool matched = true;
        for (std::size_t i = 0; i < values.size() && matched; ++i) {
            const std::size_t blanks = p;
            while (p < line.size() && is_blank(line[p])) ++p;
            // Without this, "Bounds:0 0 10-5" would be read as the four numbers 0, 0, 10 and -5.
            // The first number may follow the tag directly.
            if (i > 0 && p == blanks) matched = false;  // numbers are separated by blanks
            const std::size_t end = matched ? number_end(line, p) : std::string_view::npos;
            if (end == std::string_view::npos) {
                matched = false;
            } else {
                values[i] = number_value(line.substr(p, end - p));
                p = end;
            }
        }
        if (matched) return Bounds{values[0], values[1], values[2], values[3]};
    }
    return std::nullopt;
}

File analyze(std::string fileId, std::string fileName, const std::string& text) {
    File file;
    file.fileId = std::move(fileId);
    file.fileName = std::move(fileName);
    // The extra byte is for the newline added to a last line that had none.
    file.content.reserve(text.size() + 1);

    UnsupportedIssues unsupported_issues(file);
    std::optional<Bounds> comment;
    std::vector<Word> line_words;
    std::string code;
    // The position carries over between lines, so a first "X10" followed by "Y5" gives the points
    // (10, 0) and (10, 5).
    double x = 0, y = 0;
    bool executable = false;
    std::size_t line_number = 0;
    std::int64_t rows = 0;

    std::string_view rest(text);
    while (!rest.empty()) {
        // A CR is a line break like LF (so CR LF leaves an empty line, skipped).
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '\n' && rest[end] != '\r') ++end;
        const std::string_view raw = rest.substr(0, end);
        rest.remove_prefix(end == rest.size() ? end : end + 1);
        const std::string_view line = trim_end(raw);
        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) ++first;
        if (first == line.size()) continue;
        file.content.append(line);
        file.content.push_back('\n');
        // Skipped blank lines are not counted, so issue numbers refer to lines of file.content,
        // not of the input text.
        if ((++line_number & kStopPointMask) == 0) stop_point();

        // Searches the whole line rather than its code part. The last valid comment wins, and an
        // invalid one does not displace it.
        if (const auto found = bounds_comment(line); found && found->valid()) comment = found;

        code_part(line, code);
        if (!code.empty() && code.front() == '$') {
            // Seven characters are the '$' plus the six compared. Mixed case such as "$Knife_" is
            // reported as a system command.
            const bool tool_change = code.size() >= 7 && (code.compare(1, 6, "KNIFE_") == 0 || code.compare(1, 6, "knife_") == 0);
            unsupported_issues.report(line_number, tool_change ? kToolChangeUnsupported : kSystemCommandUnsupported);
        }
        words(code, line_words, false);
        bool moved = false;
        for (const Word& word : line_words) {
            const std::string message = unsupported(word);
            if (!message.empty()) unsupported_issues.report(line_number, message);
            if (word.letter == 'X') x = word.value;
            if (word.letter == 'Y') y = word.value;
            moved = moved || word.letter == 'X' || word.letter == 'Y';
            // Z counts here but not for moved, so a line with only Z leaves the XY bounds alone.
            executable = executable || word.letter == 'X' || word.letter == 'Y' || word.letter == 'Z';
        }
        // Waits for all words of the line, so "X10 Y5" adds one point and not (10, old y) as well.
        if (moved) file.bounds.extend(x, y);
        if (is_executable(line_words)) ++rows;
    }
    // Counted in 64 bits and capped, so a huge file cannot wrap to a negative count.
    file.rows = static_cast<std::int32_t>(std::min<std::int64_t>(rows, std::numeric_limits<std::int32_t>::max()));
    // Must precede the validity test, so that declared bounds count even when the file has no X or
    // Y word.
    if (comment) file.bounds.unite(*comment);
    if (!file.bounds.valid()) file.errors.push_back(issue(file.fileId, kNoBounds, kNoBoundsMessage));
    if (!executable) file.errors.push_back(issue(file.fileId, kNoExecutable, kNoExecutableMessage));
    return file;
}

}  // namespace palvorin::driver::batch

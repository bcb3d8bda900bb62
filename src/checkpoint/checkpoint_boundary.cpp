/*
 * Builds a validated checkpoint from a job, a line position, axis positions and a "[GC:...]" modal
 * report. The job is first checked and joined into the exact bytes that are fingerprinted. The
 * report is then split into words, each of which sets a checkpoint field, marks a flag in
 * SeenWords, or both; a repeated, unknown or lacking word refuses the whole report. The tool is
 * settled last, from the report or from the caller's confirmation. Every refusal is an exception,
 * so no partly filled checkpoint reaches the caller.
 */
#include "checkpoint/checkpoint_boundary.hpp"

#include "base/fingerprint.hpp"
#include "base/parse_decimal.hpp"

#include <cmath>
#include <stdexcept>

namespace palvorin::driver {
namespace {

constexpr const char* kBadJobCount = "Checkpoint job command count is invalid";
constexpr const char* kBadJobLine = "Checkpoint job must contain normalized nonempty ASCII command lines";
constexpr const char* kJobTooLarge = "Checkpoint job exceeds 256 MiB";
constexpr const char* kBeyondJob = "Checkpoint line lies beyond prepared job";
constexpr const char* kBadReport = "Expected one fresh complete [GC:] report";
constexpr const char* kTooManyWords = "Too many GC modal words";
constexpr const char* kMalformedWord = "Malformed GC modal word";
constexpr const char* kRepeatedSign = "Repeated GC numeric sign";
constexpr const char* kMalformedNumber = "Malformed finite GC modal number";
constexpr const char* kDuplicate = "Duplicate GC modal group/parameter";
constexpr const char* kNegativeFeed = "Negative GC feed rate";
constexpr const char* kNegativeSpeed = "Negative GC spindle speed";
constexpr const char* kBadTool = "Invalid GC tool index";
constexpr const char* kUnsupportedG = "Checkpoint does not support this GC coordinate/motion/feed mode";
constexpr const char* kUnsupportedM = "Unsupported M mode in GC snapshot";
constexpr const char* kUnknownWord = "Unknown GC modal word";
constexpr const char* kIncomplete = "GC snapshot is incomplete or has incompatible coolant modes";
constexpr const char* kToolUnconfirmed =
    "Custom KNIFE jobs require actual current-tool confirmation; GC T alone is insufficient";
constexpr const char* kToolDiffers = "Confirmed tool differs from fresh firmware GC tool";

constexpr std::string_view kReportStart = "[GC:";
constexpr std::string_view kMagazinePrefix = "$KNIFE";

// Length and position limits throw std::length_error or std::out_of_range instead; all three types
// derive from std::logic_error.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Only printable ASCII passes, so a line can never contain the newline that exact_job_bytes puts
// behind it. A byte of 0x80 or more fails whether char is signed (below 0x20) or unsigned (above
// 0x7E).
bool is_job_line(const std::string& line) {
    if (line.empty() || line.size() > kCheckpointMaxLineBytes) return false;
    for (const char c : line) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Which modal words a report has shown so far.
struct SeenWords {
    // One flag stands for a group of mutually exclusive words, so "G0 G1" is refused as a
    // duplicate just like "G0 G0". M7 and M8 have separate flags because both may be on together.
    bool feed = false, speed = false, tool = false;
    bool motion = false, frame = false, g21 = false, g90 = false, g17 = false, g94 = false;
    bool spindle = false, m7 = false, m8 = false, m9 = false;

    bool complete() const {
        // Some coolant word must be present, and M9 (off) contradicts M7 or M8: "M7 M8" is
        // complete, "M8 M9" is not.
        return feed && speed && tool && spindle && (m7 || m8 || m9) && motion && frame && g21 && g90 && g17 &&
               g94 && !(m9 && (m7 || m8));
    }
};

void mark_once(bool& seen) {
    if (seen) refuse(kDuplicate);
    seen = true;
}

bool is_whole(double value) { return std::floor(value) == value; }

double word_number(std::string_view number) {
    // parse_decimal takes no "+", so one is removed here. The second sign has to be caught at
    // once, or "+-1" would be read as -1.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && (number.front() == '+' || number.front() == '-')) refuse(kRepeatedSign);
    }
    double value = 0.0;
    const char* end = number.data() + number.size();
    const auto result = parse_decimal(number.data(), end, value);
    // Comparing the end pointer refuses trailing characters, as in "12abc". An empty number, left
    // by a word such as "F+", fails as an invalid argument.
    if (result.ec != std::errc{} || result.ptr != end || !std::isfinite(value) ||
        std::fabs(value) > kCheckpointMaxMagnitude) {
        refuse(kMalformedNumber);
    }
    return value;
}

// Words are compared by value, not by spelling, so "G1", "G01" and "G1.0" are the same word.
// Fractional codes such as G59.1 match no branch and are refused.
void apply_g(double value, Checkpoint& c, SeenWords& seen) {
    if (value == 0.0 || value == 1.0) {
        mark_once(seen.motion);
        c.motion = value == 0.0 ? "G0" : "G1";
    } else if (value == 21.0) {
        mark_once(seen.g21);
    } else if (value == 90.0) {
        mark_once(seen.g90);
    } else if (value == 17.0) {
        mark_once(seen.g17);
    } else if (value == 94.0) {
        mark_once(seen.g94);
    } else if (is_whole(value) && value >= 54.0 && value <= 59.0) {
        mark_once(seen.frame);
        // Subtracting 50 leaves the last digit: 54 gives "G5" + "4", that is "G54".
        c.frame = "G5" + std::to_string(static_cast<int>(value) - 50);
    } else {
        refuse(kUnsupportedG);
    }
}

void apply_m(double value, Checkpoint& c, SeenWords& seen) {
    if (value == 3.0 || value == 4.0 || value == 5.0) {
        mark_once(seen.spindle);
        // M3 gives on and clockwise, M4 on and not clockwise; M5 gives off with clockwise still
        // true.
        c.spindle = value != 5.0;
        c.clockwise = value != 4.0;
    } else if (value == 7.0) {
        mark_once(seen.m7);
        c.mist = true;
    } else if (value == 8.0) {
        mark_once(seen.m8);
        c.coolant = true;
    } else if (value == 9.0) {
        mark_once(seen.m9);
    } else {
        refuse(kUnsupportedM);
    }
}

void apply_word(std::string_view word, Checkpoint& c, SeenWords& seen) {
    if (word.size() < 2) refuse(kMalformedWord);
    const char letter = word.front();
    const double value = word_number(word.substr(1));
    switch (letter) {
    case 'F':
        mark_once(seen.feed);
        if (value < 0.0) refuse(kNegativeFeed);
        c.feed = value;
        break;
    case 'S':
        mark_once(seen.speed);
        if (value < 0.0) refuse(kNegativeSpeed);
        c.speed = value;
        break;
    case 'T':
        mark_once(seen.tool);
        // The range is checked along with wholeness before the cast, so the conversion to int
        // neither overflows nor drops a fraction.
        if (value < 0.0 || value > kCheckpointMaxTool || !is_whole(value)) refuse(kBadTool);
        c.tool = static_cast<int>(value);
        break;
    case 'G':
        apply_g(value, c, seen);
        break;
    case 'M':
        apply_m(value, c, seen);
        break;
    default:
        refuse(kUnknownWord);
    }
}

// Reads the modal state of one "[GC:...]" report into `c`.
void read_gc_report(std::string_view report, Checkpoint& c) {
    // The minimum length is tested first, before the prefix and last character are looked at. The
    // search set is given with its length of 3 because it holds a NUL, which would otherwise end
    // the literal early.
    if (report.size() < kGcReportMinBytes || report.size() > kGcReportMaxBytes ||
        report.substr(0, kReportStart.size()) != kReportStart || report.back() != ']' ||
        report.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        refuse(kBadReport);
    }
    const std::string_view body = report.substr(kReportStart.size(), report.size() - kReportStart.size() - 1);
    // All words are split off first, so that an overlong report is refused
    // as such whatever its words are.
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < body.size()) {
        while (pos < body.size() && is_blank(body[pos])) ++pos;
        // Reached when only blanks were left; without it an empty word would be stored and refused
        // as malformed.
        if (pos == body.size()) break;
        std::size_t end = pos;
        while (end < body.size() && !is_blank(body[end])) ++end;
        // Tested before the push, so a report with exactly the maximum number of words still
        // passes.
        if (words.size() == kGcReportMaxWords) throw std::length_error(kTooManyWords);
        words.push_back(body.substr(pos, end - pos));
        pos = end;
    }
    SeenWords seen;
    for (const std::string_view word : words) apply_word(word, c, seen);
    if (!seen.complete()) refuse(kIncomplete);
}

}  // namespace

// Validates and measures in a first pass, then builds the text with a single allocation. Every
// line gets a newline, the last one too: "G21" and "G0" become 4 + 3 = 7 bytes.
std::string exact_job_bytes(const std::vector<std::string>& lines) {
    if (lines.empty() || lines.size() > kCheckpointMaxLines) refuse(kBadJobCount);
    std::size_t size = 0;
    for (const std::string& line : lines) {
        if (!is_job_line(line)) refuse(kBadJobLine);
        // Written as a subtraction so that the sum cannot overflow; size never exceeds the limit,
        // so the difference never wraps below zero.
        if (line.size() + 1 > kCheckpointMaxJobBytes - size) throw std::length_error(kJobTooLarge);
        size += line.size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) text.append(line).push_back('\n');
    return text;
}

// Matches only at the very start of a line and is case-sensitive; whatever follows the prefix is
// ignored.
bool job_uses_tool_magazine(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.compare(0, kMagazinePrefix.size(), kMagazinePrefix) == 0) return true;
    }
    return false;
}

Checkpoint checkpoint_from_boundary(const std::vector<std::string>& lines, std::size_t next,
                                    const std::string& device, const std::array<double, 3>& work,
                                    const std::array<double, 3>& machine, std::string_view gc_report,
                                    const std::vector<double>& aux, std::optional<int> confirmed_tool) {
    const std::string text = exact_job_bytes(lines);
    // A position equal to the line count is allowed and means nothing is left to run: for 5 lines,
    // 5 passes and 6 throws.
    if (next > lines.size()) throw std::out_of_range(kBeyondJob);

    Checkpoint c;
    read_gc_report(gc_report, c);

    // A job with magazine lines needs a confirmed tool, which replaces the report's T value. For
    // other jobs the T value stands and confirmation is optional, but it must agree when given.
    // This has to follow read_gc_report, which sets the tool.
    if (job_uses_tool_magazine(lines)) {
        c.confirm_tool = true;
        if (!confirmed_tool || *confirmed_tool < 0 || *confirmed_tool > kCheckpointMaxTool) refuse(kToolUnconfirmed);
        c.tool = *confirmed_tool;
    } else {
        c.confirm_tool = false;
        if (confirmed_tool && *confirmed_tool != c.tool) refuse(kToolDiffers);
    }

    c.job = fingerprint_job(text);
    c.device = device;
    c.next = next;
    c.total = lines.size();
    c.work = work;
    c.machine = machine;
    c.aux = aux;
    // Machine position minus work position, per axis: machine -100 and work 20 give an offset of
    // -120.
    for (std::size_t axis = 0; axis < 3; ++axis) c.offset[axis] = machine[axis] - work[axis];
    c.stable = true;

    // Encoding runs the full validation; the text itself is not needed here.
    static_cast<void>(encode_checkpoint(c));
    return c;
}

}  // namespace palvorin::driver

/*
 * Checks a job file for resuming and works out from its command lines the state a resume has to
 * put back. The analysis reads the file once, refuses lines that cannot be resumed and fixes the
 * line numbering. Two readers take such lines one at a time, from the first: one gathers the
 * latest modal words and axis values, the other finds the motion word for an entry line. Both
 * split lines through the same word loop, so a number that cannot be converted ends either pass
 * with an exception. The functions taking a vector are plain loops over these readers.
 */
#include "checkpoint/resume_analysis.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint_values.hpp"
#include "controller/gcode_parser.hpp"
#include "base/fingerprint.hpp"
#include "base/stop_point.hpp"
#include "base/gcode_word.hpp"

namespace palvorin::driver {
namespace {

using nlohmann::json;

// Modal words a resume cannot reproduce, tested in this order.
constexpr std::string_view kUnsupportedTokens[] = {"G91", "G91.1", "G10", "G28.1", "G30.1", "G41",
                                                   "G42", "G43",   "G49", "M98",   "M99"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// '\x18' is Ctrl-X, GRBL's soft reset.
bool is_system_character(char c) {
    return c == '$' || c == '#' || c == '!' || c == '?' || c == '~' || c == '\x18';
}

// The prepared line upper-cased and without any white space.
void make_test_copy(std::string_view prepared, std::string& copy) {
    copy.clear();
    for (const char c : prepared) {
        if (!is_space(c)) copy.push_back(upper_ascii(c));
    }
}

// System characters are tested first, so a line with both kinds of problem reports the system
// command. The tests run on the copy, but the message quotes the prepared line as the user would
// recognise it.
void check_line(const std::string& prepared, std::string_view copy) {
    for (const char c : copy) {
        if (is_system_character(c)) throw std::runtime_error(kSystemCommandsNotResumable);
    }
    // "G91" does not match inside "G91.1", because its point is not followed by zeros; dotted
    // codes therefore need their own entries.
    for (const std::string_view token : kUnsupportedTokens) {
        if (checkpoint_detail::resume_token_found(copy, token)) {
            throw std::runtime_error(kUnsupportedResumeCommand + prepared);
        }
    }
}

// A G or M number rounded to the nearest integer; -1, which names no
// code, when it lies outside the int range.
long long rounded_code(double value) {
    const double n = std::floor(value + 0.5);
    // The range test must come before the cast, since converting a double that does not fit is
    // undefined. Written as a negated "inside", it also catches NaN. In range, 20.999 gives
    // floor(21.499) = 21.
    if (!(n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())) return -1;
    return static_cast<long long>(n);
}

// Each table is indexed by the distance from its first code: n = 55 gives kFrames[1], "G55". A
// number outside the tested codes, including the -1 from rounded_code, leaves the record as it
// was.
void apply_g(json& modal, long long n) {
    static constexpr const char* kUnits[] = {"G20", "G21"};
    static constexpr const char* kPlanes[] = {"G17", "G18", "G19"};
    static constexpr const char* kFrames[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
    if (n == 20 || n == 21) {
        modal["units"] = kUnits[n - 20];
    } else if (n == 90) {
        modal["distanceMode"] = "G90";
    } else if (n == 91) {
        throw std::runtime_error(kRelativeNotResumable);
    } else if (n >= 17 && n <= 19) {
        modal["plane"] = kPlanes[n - 17];
    } else if (n == 94) {
        modal["feedMode"] = "G94";
    } else if (n >= 54 && n <= 59) {
        modal["workCoord"] = kFrames[n - 54];
    }
}

void apply_m(json& modal, long long n) {
    static constexpr const char* kSpindle[] = {"M3", "M4", "M5"};
    static constexpr const char* kCoolant[] = {"M7", "M8", "M9"};
    if (n >= 3 && n <= 5) {
        modal["spindle"] = kSpindle[n - 3];
    } else if (n >= 7 && n <= 9) {
        modal["coolant"] = kCoolant[n - 7];
    }
}

}  // namespace

namespace checkpoint_detail {

// A rejected occurrence does not end the search. In "G910G91" the match at 0 is followed by a
// digit, so the search goes on from 1 and accepts the one at 4.
bool resume_token_found(std::string_view test_copy, std::string_view fragment) {
    for (std::size_t at = test_copy.find(fragment); at != std::string_view::npos;
         at = test_copy.find(fragment, at + 1)) {
        std::size_t next = at + fragment.size();
        if (next < test_copy.size() && test_copy[next] == '.') {
            // Only a point followed by one or more zeros and then nothing
            // numeric keeps the token whole ("G91.0"); "G91." or "G91.01" do not.
            std::size_t zeros = next + 1;
            while (zeros < test_copy.size() && test_copy[zeros] == '0') ++zeros;
            // This moves on to the next occurrence, not out of the function.
            if (zeros == next + 1) continue;
            next = zeros;
        }
        if (next >= test_copy.size() || (!is_digit(test_copy[next]) && test_copy[next] != '.')) return true;
    }
    return false;
}

}  // namespace checkpoint_detail

// Collects the lines through the visitor of the streaming overload, so both overloads apply the
// same checks and numbering. `count` is not needed afterwards, as it equals the number of lines
// stored.
ResumeAnalysis analyze_resume_file(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::size_t count = 0;
    ResumeAnalysis analysis =
        analyze_resume_file(file, [&lines](const std::string& line) { lines.push_back(line); }, count);
    analysis.lines = std::move(lines);
    return analysis;
}

ResumeAnalysis analyze_resume_file(const std::filesystem::path& file,
                                   const std::function<void(const std::string& line)>& visit, std::size_t& line_count) {
    ResumeAnalysis analysis;
    line_count = 0;
    // Hash, size and lines all come from this one read, so they describe the same bytes. `content`
    // below is only a view into `bytes`, which must stay alive and unchanged until the loop ends.
    const std::string bytes = checkpoint_detail::read(file);
    analysis.fileHash = fingerprint_job(bytes);
    analysis.fileSize = bytes.size();

    std::string_view content = bytes;
    // The mark is removed after hashing; left in place, its three bytes would stand in front of
    // the first command.
    if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) content.remove_prefix(kByteOrderMark.size());

    bool absolute_seen = false;
    bool units_seen = false;
    std::string raw;
    std::string copy;
    while (!content.empty()) {
        const std::size_t newline = content.find('\n');
        raw.assign(content.substr(0, newline));
        // Without a final newline the last line runs to the end of the data, and removing all of
        // it ends the loop.
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);

        std::string prepared = GCodeParser::PrepareCommand(raw);
        // Blank results take no number, so line N is the Nth command and not the Nth line of the
        // text file.
        if (prepared.empty()) continue;
        make_test_copy(prepared, copy);
        // A refused line never reaches `visit`, but the lines before it already have, and the mode
        // test comes only after the last line. A caller must discard what its visitor gathered if
        // this function throws.
        check_line(prepared, copy);
        if (!absolute_seen) absolute_seen = checkpoint_detail::resume_token_found(copy, "G90");
        if (!units_seen) {
            units_seen = checkpoint_detail::resume_token_found(copy, "G20") ||
                         checkpoint_detail::resume_token_found(copy, "G21");
        }
        if (visit) visit(prepared);
        if ((++line_count & kStopPointMask) == 0) stop_point();
    }
    if (line_count == 0 || !absolute_seen || !units_seen) throw std::runtime_error(kResumeNeedsModes);
    return analysis;
}

namespace {

// Calls `visit(letter, value)` for every word of `line`, letters upper-cased, in order.
template <typename Visit>
void for_each_word(std::string_view line, Visit&& visit) {
    std::size_t at = 0;
    GcodeWordMatch word;
    while (next_gcode_word(line, at, word)) {
        // Words before a failing number have already been visited, so a reader whose add() threw
        // may hold half a line and should not be used further.
        visit(word.letter, checkpoint_detail::decimal_value(line.substr(word.number, word.end - word.number),
                                                            kResumeNumberOutOfRange));
    }
}

}  // namespace

// These values stand for words the program has not given yet. They also fix the set of keys, as
// add() only overwrites existing ones.
ResumeModalReader::ResumeModalReader()
    : modal_(std::make_unique<json>(json{{"units", "G21"},
                                         {"distanceMode", "G90"},
                                         {"workCoord", "G54"},
                                         {"plane", "G17"},
                                         {"feedMode", "G94"},
                                         {"spindle", "M5"},
                                         {"coolant", "M9"},
                                         {"feed", 0.0},
                                         {"spindleSpeed", 0.0}})) {}

ResumeModalReader::~ResumeModalReader() = default;

void ResumeModalReader::add(std::string_view line) {
    // Words are applied from left to right, so the later of two words for the same entry wins,
    // within a line as well as across lines.
    json& modal = *modal_;
    for_each_word(line, [&](char letter, double value) {
        switch (letter) {
        case 'X': last_[0] = value; break;
        case 'Y': last_[1] = value; break;
        case 'Z': last_[2] = value; break;
        case 'F': modal["feed"] = value; break;
        case 'S': modal["spindleSpeed"] = value; break;
        case 'G': apply_g(modal, rounded_code(value)); break;
        case 'M': apply_m(modal, rounded_code(value)); break;
        default: break;
        }
    });
}

json ResumeModalReader::modal() const { return *modal_; }

// `position` is written only after every line was read, so it keeps its old value when a line
// throws.
json resume_modal(const std::vector<std::string>& lines, std::size_t count, std::array<double, 3>* position) {
    ResumeModalReader reader;
    const std::size_t used = std::min(count, lines.size());
    for (std::size_t index = 0; index < used; ++index) reader.add(lines[index]);
    if (position != nullptr) *position = reader.position();
    return reader.modal();
}

namespace {

// Motion modes as the firmware keeps them.
enum class Motion { Rapid, Linear, ClockwiseArc, CounterArc, Probe, Cancelled };

// `motion` means something only when motion_word is true; otherwise it is just the default.
struct LineMotion {
    bool motion_word = false;  // the line names a motion mode itself
    Motion motion = Motion::Rapid;
    bool axis_words = false;   // the line has axis words that take the modal motion
};

// Codes are compared exactly here instead of being rounded, so G2.5 is not taken for an arc, while
// G38.2 falls in the probe range from 38 up to 39. If a line names several motion modes, the last
// one counts.
LineMotion line_motion(std::string_view line) {
    LineMotion result;
    bool axes_taken = false;  // G10, G28, G30 or G92 use the axis words themselves
    for_each_word(line, [&](char letter, double value) {
        if (letter == 'G') {
            if (value == 0 || value == 1 || value == 2 || value == 3 || value == 80) {
                result.motion_word = true;
                result.motion = value == 0   ? Motion::Rapid
                                : value == 1 ? Motion::Linear
                                : value == 2 ? Motion::ClockwiseArc
                                : value == 3 ? Motion::CounterArc
                                             : Motion::Cancelled;
            } else if (value >= 38.0 && value < 39.0) {
                result.motion_word = true;
                result.motion = Motion::Probe;
            } else if (value == 10 || value == 28 || value == 30 || value == 92) {
                axes_taken = true;
            }
        } else if (letter == 'X' || letter == 'Y' || letter == 'Z' || letter == 'A' || letter == 'B' ||
                   letter == 'C') {
            result.axis_words = true;
        }
    });
    // Decided after the whole line, because word order does not matter: "X0 G92" and "G92 X0" both
    // leave no axis words for the modal motion.
    if (axes_taken) result.axis_words = false;
    return result;
}

}  // namespace

// Turns the 1-based entry line into the number of lines before it: entry 5 gives 4, so indexes 0
// to 3 only set the mode in force. Entry 0 is treated like entry 1.
ResumeMotionReader::ResumeMotionReader(std::size_t entry_line)
    : before_(entry_line == 0 ? 0 : entry_line - 1),
      // The firmware starts in G0.
      in_force_(static_cast<int>(Motion::Rapid)) {}

// Lines before the entry only update the mode in force. From the entry on, the first line with a
// motion word or with axis words for the modal motion decides; lines such as "M8" or "G92 X0"
// leave the question open.
void ResumeMotionReader::add(std::string_view line) {
    if (decided_) return;
    const std::size_t index = seen_++;
    const LineMotion m = line_motion(line);
    if (index < before_) {
        if (m.motion_word) in_force_ = static_cast<int>(m.motion);
        return;
    }
    if (m.motion_word) {
        decided_ = true;
        return;
    }
    if (!m.axis_words) return;
    // Set before the switch, which may throw. A reader that threw must be dropped, since its
    // word() is empty, the same as the answer for G1.
    decided_ = true;
    switch (static_cast<Motion>(in_force_)) {
    case Motion::Linear: return;
    case Motion::Rapid: word_ = "G0"; return;
    case Motion::Cancelled: word_ = "G80"; return;
    case Motion::ClockwiseArc:
    case Motion::CounterArc:
    case Motion::Probe: throw std::runtime_error(kResumeInsideModalArc);
    }
}

// The lines must start at the beginning of the program, not at the entry, because the mode in
// force is built from the earlier ones.
std::string resume_motion_word(const std::vector<std::string>& lines, std::size_t entry_line) {
    ResumeMotionReader reader(entry_line);
    for (const std::string& line : lines) reader.add(line);
    return reader.word();
}

}  // namespace palvorin::driver

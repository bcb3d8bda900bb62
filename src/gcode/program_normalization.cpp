#include "gcode/program_normalization.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "base/stop_point.hpp"
#include "controller/gcode_parser.hpp"
#include "gcode/program_lines.hpp"

namespace palvorin::driver {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// White space that command preparation removes at both ends.
bool IsTrimmedByPreparation(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum ByteClass : unsigned char { kOrdinary = 0, kLineBreak = 1, kCommentMark = 2, kInvalid = 4 };

constexpr std::array<unsigned char, 256> MakeByteClasses() {
    std::array<unsigned char, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        unsigned char cls = kOrdinary;
        if ((b < 0x20 && b != '\t') || b > 0x7E || b == '!' || b == '?' || b == '~') cls |= kInvalid;
        if (b == '\n' || b == '\r') cls |= kLineBreak;
        if (b == '(' || b == ';') cls |= kCommentMark;
        classes[static_cast<std::size_t>(b)] = cls;
    }
    return classes;
}

constexpr std::array<unsigned char, 256> kByteClasses = MakeByteClasses();

// The checks of one command, in their order; `window` is at least 2.
void CheckCommand(std::string_view command, std::size_t window) {
    if (command.empty() || command.size() >= window) throw std::invalid_argument(kCommandNotPreparedMessage);
    unsigned char seen = 0;
    for (char c : command) seen |= kByteClasses[static_cast<unsigned char>(c)];
    if (seen & kLineBreak) throw std::invalid_argument(kCommandNotPreparedMessage);
    // Preparation leaves a command without '(' and ';' and without blanks at
    // its ends as it is; only other commands need to go through it.
    const bool may_change = (seen & kCommentMark) || IsTrimmedByPreparation(command.front()) ||
                            IsTrimmedByPreparation(command.back());
    if (may_change && GCodeParser::PrepareCommand(std::string(command)) != command) {
        throw std::invalid_argument(kCommandNotPreparedMessage);
    }
    if (seen & kInvalid) throw std::invalid_argument(kInvalidOrdinaryBytesMessage);
}

// Reads the prepared commands of a text one at a time, as GCodeParser::Parse
// reads a stream with skip_empty and prepare set: the lines of ProgramLines,
// comments and surrounding white space removed as
// GCodeParser::PrepareCommand does, empty and '%' lines skipped. The parser's
// job records and XY bounds are not built: they are not used here, and
// reading the text in place keeps large uploads fast.
class PreparedLines {
public:
    explicit PreparedLines(std::string_view text) : lines_(text) {}

    // The next command; false at the end of the text. The view lives until
    // the next call.
    bool Next(std::string_view& command) {
        std::string_view line;
        while (lines_.next(line)) {
            if (std::none_of(line.begin(), line.end(), [](char c) { return c == '(' || c == ';'; })) {
                // Without comments preparation only trims the line.
                while (!line.empty() && IsTrimmedByPreparation(line.front())) line.remove_prefix(1);
                while (!line.empty() && IsTrimmedByPreparation(line.back())) line.remove_suffix(1);
            } else {
                prepared_ = GCodeParser::PrepareCommand(std::string(line));
                line = prepared_;
            }
            if (line.empty() || line.front() == '%') continue;
            command = line;
            return true;
        }
        return false;
    }

private:
    ProgramLines lines_;
    std::string prepared_;
};

}  // namespace

void validate_program(const std::vector<std::string>& commands, std::size_t window) {
    if (window < kMinimumReceiveWindow || commands.empty()) {
        throw std::invalid_argument(kNoExecutableCommandMessage);
    }
    for (const std::string& command : commands) CheckCommand(command, window);
}

// Two passes over the text: the first checks every command in program order
// (so the first failure is the one validate_program would report) and counts
// them; the second builds the list at its final size. A refused text thus
// allocates no list at all, and the memory of an accepted one is the list's
// own, whatever the text holds (a text of blank lines reserves nothing).
std::size_t check_gcode(std::string_view text, std::size_t window) { return check_gcode(text, window, {}); }

std::size_t check_gcode(std::string_view text, std::size_t window,
                        const std::function<void(std::string_view)>& visit) {
    if (window < kMinimumReceiveWindow) throw std::invalid_argument(kNoExecutableCommandMessage);
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    refuse_bare_carriage_returns(text);

    std::size_t count = 0;
    std::string_view command;
    for (PreparedLines lines(text); lines.Next(command); ++count) {
        if ((count & kStopPointMask) == 0) stop_point();
        CheckCommand(command, window);
        if (visit) visit(command);
    }
    if (count == 0) throw std::invalid_argument(kNoExecutableCommandMessage);
    return count;
}

std::vector<std::string> normalize_gcode(std::string_view text, std::size_t window) {
    const std::size_t count = check_gcode(text, window);
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    std::string_view command;
    std::vector<std::string> commands;
    commands.reserve(count);
    for (PreparedLines lines(text); lines.Next(command);) commands.emplace_back(command);
    return commands;
}

}  // namespace palvorin::driver

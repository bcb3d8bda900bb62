#include "gcode/tool_magazine_job.hpp"

#include <stdexcept>

#include "controller/gcode_parser.hpp"
#include "base/number_scan.hpp"
#include "gcode/command_classification.hpp"
#include "base/trim_space.hpp"
#include "gcode/program_lines.hpp"

namespace palvorin::driver {
namespace {

constexpr std::string_view kMagazineBanner = "; === FIRMWARE TOOL MAGAZINE ===\n; Select tool #";
constexpr std::string_view kLoadPrefix = "\n$KNIFE_REPL=#";
constexpr std::string_view kFirstToolPreamble = "G21\nG10 L2 P1 Z-72.000\nG54\nG90\n";
constexpr std::string_view kOtherToolPreamble = "G90\nG0 X0.000 Y0.00\nG0 Z0\n";
constexpr std::string_view kToolChangeBlock = "M5\n; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\n";
constexpr std::string_view kTail = "M5\n$KNIFE_RELEASE\nM30\n";

// Firmware tool numbers of cutter identities 1 and 2.
constexpr int kFirstTool = 5;
constexpr int kSecondTool = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWordCharacter(char c) {
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool HasText(std::string_view text) { return !trim_space(text).empty(); }

// What follows a program-end word on its line.
enum class ProgramEnd { none, alone, with_other_words };

// Whether the rest of a line holds nothing but white space and comments.
bool OnlyComments(std::string_view rest) {
    for (;;) {
        rest = trim_space(rest);
        if (rest.empty() || rest.front() == ';') return true;
        if (rest.front() != '(') return false;
        const std::size_t close = rest.find(')');
        if (close == std::string_view::npos) return true;
        rest.remove_prefix(close + 1);
    }
}

// M2, M02 or M30 (either case) at the start of the line, optionally behind
// a line number, and not followed by a letter, digit or '_'; `alone` when
// nothing but comments follows it.
ProgramEnd ProgramEndOf(std::string_view line) {
    std::string_view text = trim_space(line);
    if (text.empty()) return ProgramEnd::none;
    if (text.front() == 'N' || text.front() == 'n') {
        std::size_t pos = 1;
        while (pos < text.size() && IsDigit(text[pos])) ++pos;
        if (pos == 1 || pos == text.size()) return ProgramEnd::none;
        while (pos < text.size() && IsClassicSpace(text[pos])) ++pos;
        text.remove_prefix(pos);
    }
    if (text.empty() || (text.front() != 'M' && text.front() != 'm')) return ProgramEnd::none;
    std::size_t code = 0;
    if (text.size() >= 3 && (text.substr(1, 2) == "02" || text.substr(1, 2) == "30")) {
        code = 2;
    } else if (text.size() >= 2 && text[1] == '2') {
        code = 1;
    } else {
        return ProgramEnd::none;
    }
    const std::size_t after = 1 + code;
    if (after < text.size() && IsWordCharacter(text[after])) return ProgramEnd::none;
    return OnlyComments(text.substr(after)) ? ProgramEnd::alone : ProgramEnd::with_other_words;
}

// A tool-magazine command, also when a comment follows it: the comment is
// removed before the line reaches the machine, and the command would then
// change or release the tool in the middle of the job.
bool IsKnifeControl(std::string_view line) {
    if (classify_tool_command(line) != ToolCommandKind::none) return true;
    // Two plain searches: find_first_of would test each byte against the set.
    if (line.find('(') == std::string_view::npos && line.find(';') == std::string_view::npos) return false;
    return classify_tool_command(GCodeParser::PrepareCommand(std::string(line))) != ToolCommandKind::none;
}

std::string header(int tool) {
    const std::string number = std::to_string(tool);
    std::string text;
    text.append(kMagazineBanner).append(number).append(kLoadPrefix).append(number).append("\n");
    text.append(tool == kFirstTool ? kFirstToolPreamble : kOtherToolPreamble);
    return text;
}

// Appends the body's lines, each ended by a line feed, without its program
// ends. Lines are cut as normalization cuts them (ProgramLines), so a
// vertical tab or form feed inside a comment never starts a command.
void strip_program_end(std::string_view body, std::string& out) {
    if (!HasText(body)) return;
    refuse_bare_carriage_returns(body);
    ProgramLines lines(body);
    std::string_view line;
    for (std::size_t number = 1; lines.next(line); ++number) {
        if (IsKnifeControl(line)) throw std::invalid_argument(kBodyHasKnifeControlsMessage);
        switch (ProgramEndOf(line)) {
        case ProgramEnd::alone:
            break;
        case ProgramEnd::with_other_words:
            throw std::invalid_argument(kBodyProgramEndWithWordsMessage + std::to_string(number) + ": " +
                                        std::string(trim_space(line)));
        case ProgramEnd::none:
            out.append(line).push_back('\n');
            break;
        }
    }
}

// Room for a header, the given bodies (each may gain one final line feed)
// and the fixed texts, reserved once so that a large body is copied once.
std::string reserved_output(std::size_t bodies_size, std::size_t body_count, std::size_t fixed_size) {
    std::string out;
    // The header of tool #5 is the longer one.
    out.reserve(header(kFirstTool).size() + bodies_size + body_count + fixed_size);
    return out;
}

std::string compose(int tool, std::string_view body) {
    std::string out = reserved_output(body.size(), 1, kTail.size());
    out.append(header(tool));
    strip_program_end(body, out);
    out.append(kTail);
    return out;
}

}  // namespace

bool ToolMagazineConfiguration::has_first_tool_slot() const { return HasText(first_tool_slot); }

bool ToolMagazineConfiguration::has_second_tool_slot() const { return HasText(second_tool_slot); }

std::string compose_single(std::string_view body, const ToolMagazineConfiguration& tools) {
    if (!tools.has_first_tool_slot()) throw std::invalid_argument(kSingleToolNeedsFirstSlotMessage);
    if (tools.has_second_tool_slot()) throw std::invalid_argument(kSingleToolSecondSlotSetMessage);
    return compose(kFirstTool, body);
}

std::string compose_dual(std::string_view first_body, std::string_view second_body,
                         const ToolMagazineConfiguration& tools) {
    if (!tools.has_first_tool_slot() || !tools.has_second_tool_slot()) {
        throw std::invalid_argument(kDualToolNeedsBothSlotsMessage);
    }
    std::string out = reserved_output(first_body.size() + second_body.size(), 2,
                                      kToolChangeBlock.size() + kOtherToolPreamble.size() + kTail.size());
    out.append(header(kFirstTool));
    strip_program_end(first_body, out);
    out.append(kToolChangeBlock).append(kOtherToolPreamble);
    strip_program_end(second_body, out);
    out.append(kTail);
    return out;
}

std::string compose_selected(std::string_view body, const ToolMagazineConfiguration& tools, int identity) {
    if (identity != 1 && identity != 2) throw std::invalid_argument(kToolIdentityMessage);
    const bool slot_set = identity == 1 ? tools.has_first_tool_slot() : tools.has_second_tool_slot();
    if (!slot_set) throw std::invalid_argument(kMissingSelectedSlotMessage);
    return compose(identity == 1 ? kFirstTool : kSecondTool, body);
}

}  // namespace palvorin::driver

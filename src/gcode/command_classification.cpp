/*
 * Classifies one command line for the driver. classify_tool_command trims the edges, then feeds
 * the rest through CompactReader, which hides blanks and letter case, so one forward pass decides
 * between the two knife commands. The other two functions hold no rules of their own: they copy
 * the view into a std::string and pass it to CncStreamingPolicy.
 */
#include "gcode/command_classification.hpp"

#include <string>

#include "controller/cnc_streaming_policy.hpp"

namespace palvorin::driver {
namespace {

constexpr std::string_view kReplacePrefix = "$KNIFE_REPL=#";
constexpr std::string_view kRelease = "$KNIFE_RELEASE";

bool IsEdgeBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Walks a text without its blanks and tabs, upper-cased, one byte at a time,
// without copying it (the estimator classifies every command of a program).
class CompactReader {
public:
    explicit CompactReader(std::string_view text) : text_(text) {}

    bool Next(char& c) {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
        if (pos_ == text_.size()) return false;
        c = UpperAscii(text_[pos_++]);
        return true;
    }

    // Whether the compact text continues with exactly `expected`.
    bool Match(std::string_view expected) {
        char c = 0;
        for (char e : expected) {
            // A failed match has already used up bytes, so the reader cannot try a second command
            // afterwards. That is why the caller matches the shared start once and then branches
            // on a single letter.
            if (!Next(c) || c != e) return false;
        }
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

ToolCommandKind classify_tool_command(std::string_view line) {
    while (!line.empty() && IsEdgeBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsEdgeBlank(line.back())) line.remove_suffix(1);
    if (line.empty()) return ToolCommandKind::none;

    // Both commands begin with "$KNIFE_RE"; they part at the next letter.
    constexpr std::size_t kShared = 9;
    CompactReader reader(line);
    if (!reader.Match(kReplacePrefix.substr(0, kShared))) return ToolCommandKind::none;
    char c = 0;
    if (!reader.Next(c)) return ToolCommandKind::none;
    // Index 9 is the first differing letter: 'L' for release, 'P' for replace.
    if (c == kRelease[kShared]) {
        if (!reader.Match(kRelease.substr(kShared + 1))) return ToolCommandKind::none;
        return reader.Next(c) ? ToolCommandKind::none : ToolCommandKind::knife_release;
    }
    if (c != kReplacePrefix[kShared] || !reader.Match(kReplacePrefix.substr(kShared + 1))) {
        return ToolCommandKind::none;
    }
    // Digits are only checked, not converted, so a long tool number cannot overflow;
    // "$KNIFE_REPL=#" with no digit stays none.
    bool any_digit = false;
    while (reader.Next(c)) {
        if (c < '0' || c > '9') return ToolCommandKind::none;
        any_digit = true;
    }
    return any_digit ? ToolCommandKind::knife_replace : ToolCommandKind::none;
}

bool requires_single_step(std::string_view command) {
    return CncStreamingPolicy::RequiresSingleStep(std::string(command));
}

bool is_program_end_command(std::string_view command) {
    return CncStreamingPolicy::IsProgramEndCommand(std::string(command));
}

}  // namespace palvorin::driver

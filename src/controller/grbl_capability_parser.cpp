/*
 * Looks in one received line for three independent kinds of evidence and records them in the
 * caller's GrblCapabilities. The override, version and option steps run in turn and their results
 * are merged, so a single line may update several fields. Information that is already stored
 * counts as no change.
 */
#include "controller/grbl_capability_parser.hpp"


namespace {

// Version numbers longer than this cannot be a real firmware version; they
// are ignored instead of overflowing.
constexpr std::size_t kMaxVersionDigits = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos`; false when the run is empty or too long.
bool ReadNumber(const std::string& text, std::size_t& pos, int& value) {
    const std::size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    const std::size_t digits = pos - start;
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop below cannot
    // overflow.
    if (digits == 0 || digits > kMaxVersionDigits) return false;
    int result = 0;
    for (std::size_t i = start; i < pos; ++i) result = result * 10 + (text[i] - '0');
    value = result;
    return true;
}

bool ApplyOverrides(const std::string& line, GrblCapabilities& caps) {
    if (line.size() < 3 || caps.overrides_reported) return false;
    if (line.find("Ov:") == std::string::npos) return false;
    caps.overrides_reported = true;
    return true;
}

std::size_t VersionStart(const std::string& line) {
    // Markers are tried in this order, not by their position in the line, so "[VER:" wins over a
    // banner word.
    for (const char* marker : {"[VER:", "Grbl ", "GRBL "}) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos) return at + std::char_traits<char>::length(marker);
    }
    return std::string::npos;
}

bool ApplyVersion(const std::string& line, GrblCapabilities& caps) {
    // "Grbl 1.1h" gives major 1 and minor 1; the letter after the minor digits is ignored. Nothing
    // is stored unless both numbers parse.
    std::size_t pos = VersionStart(line);
    if (pos == std::string::npos) return false;
    while (pos < line.size() && !IsDigit(line[pos])) ++pos;
    int major = 0;
    if (!ReadNumber(line, pos, major) || pos >= line.size()) return false;
    if (line[pos] != '.') return false;
    ++pos;
    int minor = 0;
    if (!ReadNumber(line, pos, minor)) return false;
    if (major == caps.version_major && minor == caps.version_minor) return false;
    caps.version_major = major;
    caps.version_minor = minor;
    return true;
}

bool ApplyOptions(const std::string& line, GrblCapabilities& caps) {
    static constexpr char kMarker[] = "[OPT:";
    const std::size_t at = line.find(kMarker);
    if (at == std::string::npos) return false;
    const std::size_t start = at + sizeof(kMarker) - 1;
    std::size_t end = line.find_first_of(",]", start);
    if (end == std::string::npos) end = line.size();
    // A 'V' counts only inside the first field: in "[OPT:VL,15]" the field ends at index 7 and 'V'
    // stands at 5. A missing 'V' yields npos, which is never below `end`.
    const bool variable = line.find('V', start) < end;
    const bool changed = !caps.options_reported || caps.variable_spindle != variable;
    caps.options_reported = true;
    caps.variable_spindle = variable;
    return changed;
}

}  // namespace

bool GrblCapabilityParser::ApplyLine(const std::string& line, GrblCapabilities& caps) {
    bool changed = ApplyOverrides(line, caps);
    if (line.size() > 4) {
        // The call stands left of || so that it runs even when an earlier step has already
        // reported a change.
        changed = ApplyVersion(line, caps) || changed;
        changed = ApplyOptions(line, caps) || changed;
    }
    return changed;
}

#include "controller/cnc_streaming_policy.hpp"

#include <cctype>
#include <string_view>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool IsEdgeBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

// Upper-case copy without white space and parenthesised comments (nested);
// a ';' outside comments ends it.
std::string CompactUpper(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    for (char c : text) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            if (c == ';') break;
            if (std::isspace(static_cast<unsigned char>(c))) continue;
            out.push_back(Upper(c));
        }
    }
    return out;
}

bool SystemCommandIsSingleStep(std::string_view cmd) {
    if (cmd == "$$" || cmd == "$#" || cmd == "$I" || cmd == "$N") return true;
    if (cmd.starts_with("$I=") || cmd.starts_with("$RST=")) return true;
    // "$<digits>=" (setting write) or "$N<digits>=" (start-up line write).
    std::size_t pos = 1;
    if (pos < cmd.size() && cmd[pos] == 'N') ++pos;
    const std::size_t digits = pos;
    while (pos < cmd.size() && IsDigit(cmd[pos])) ++pos;
    return pos > digits && pos < cmd.size() && cmd[pos] == '=';
}

bool IsRealtimeByte(unsigned char byte) {
    return byte == 0x18 || byte == '?' || byte == '~' || byte == '!' || byte >= 0x80;
}

// GRBL keeps settings $0-$255 and reads numbers to this many digits.
constexpr int kMaxSettingNumber = 255;
constexpr std::size_t kExactDigits = 8;

// "$<number>=<value>" as GRBL reads it exactly: the number without a leading
// zero, the value digits with at most one point inside them.
bool IsPlainSettingWrite(std::string_view cmd) {
    std::size_t pos = 1;
    int number = 0;
    while (pos < cmd.size() && IsDigit(cmd[pos]) && number <= kMaxSettingNumber) {
        number = number * 10 + (cmd[pos] - '0');
        ++pos;
    }
    if (pos == 1 || number > kMaxSettingNumber || (cmd[1] == '0' && pos > 2)) return false;
    if (pos >= cmd.size() || cmd[pos] != '=') return false;
    const std::string_view value = cmd.substr(pos + 1);
    const std::size_t point = value.find('.');
    const std::string_view whole = value.substr(0, point);
    if (!AllDigits(whole)) return false;
    if (point == std::string_view::npos) return whole.size() <= kExactDigits;
    const std::string_view fraction = value.substr(point + 1);
    return AllDigits(fraction) && whole.size() + fraction.size() <= kExactDigits;
}

// A start-up line write: "$N<digits>=" and the G-code to run after a reset.
bool IsStartupLineWrite(std::string_view cmd) {
    if (!cmd.starts_with("$N")) return false;
    std::size_t pos = 2;
    while (pos < cmd.size() && IsDigit(cmd[pos])) ++pos;
    return pos > 2 && pos < cmd.size() && cmd[pos] == '=';
}

// System commands that write no setting, as GRBL takes them in.
bool WritesNoSetting(std::string_view cmd) {
    for (std::string_view exact : {"$", "$$", "$#", "$G", "$C", "$X", "$H", "$HX", "$HY", "$HZ", "$I", "$N", "$SLP",
                                   "$RST=#"}) {
        if (cmd == exact) return true;
    }
    // A jog, the build info text, the board's checkpoint commands.
    for (std::string_view prefix : {"$J=", "$I=", "$RCP"}) {
        if (cmd.starts_with(prefix)) return true;
    }
    return IsStartupLineWrite(cmd);
}

bool IsSingleStepGCode(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    for (std::string_view code : {"10", "28", "30", "54", "55", "56", "57", "58", "59"}) {
        if (digits == code) return true;
    }
    return false;
}

}  // namespace

bool CncStreamingPolicy::IsToolChangeCommand(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsEdgeBlank(text[begin])) ++begin;
    while (end > begin && IsEdgeBlank(text[end - 1])) --end;
    if (begin == end) return false;

    std::string compact;
    compact.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] == ' ' || text[i] == '\t') continue;
        compact.push_back(Upper(text[i]));
    }
    if (compact == "$KNIFE_RELEASE") return true;
    static constexpr std::string_view kReplace = "$KNIFE_REPL=#";
    return compact.starts_with(kReplace) && AllDigits(std::string_view(compact).substr(kReplace.size()));
}

bool CncStreamingPolicy::IsHomingCommand(const std::string& text) {
    // GRBL only drops characters as it takes a line in: a line without '$'
    // is no system command (and most lines of a job have none).
    if (text.find('$') == std::string::npos) return false;
    const std::string taken = AsGrblTakesIt(text);
    return taken == "$H" || taken == "$HX" || taken == "$HY" || taken == "$HZ";
}

bool CncStreamingPolicy::MayResetBoard(const std::string& text) {
    if (text.find('$') == std::string::npos) return false;
    const std::string taken = AsGrblTakesIt(text);
    return taken == "$C" || taken == "$RST=$" || taken == "$RST=#" || taken == "$RST=*";
}

bool CncStreamingPolicy::RunsOnlyAtRest(const std::string& text) {
    // A line without '$' is no system command (most lines of a job).
    if (text.find('$') == std::string::npos) return false;
    const std::string taken = AsGrblTakesIt(text);
    if (!taken.starts_with('$')) return false;
    if (taken == "$" || taken == "$G" || taken == "$X" || taken.starts_with("$J=")) return false;
    return !IsToolChangeCommand(taken);
}

bool CncStreamingPolicy::LeavesMachineAtRest(const std::string& text) {
    const std::string taken = AsGrblTakesIt(text);
    if (taken.empty()) return true;
    for (std::string_view exact : {"$", "$$", "$#", "$G", "$I", "$N", "$X", "$C"}) {
        if (taken == exact) return true;
    }
    if (taken.starts_with("$I=") || taken.starts_with("$RST=")) return true;
    // GRBL reads "$" and a number (a sign or a point included) as a
    // setting write.
    if (taken.size() > 1 && taken.front() == '$' && std::string_view("0123456789+-.").find(taken[1]) != std::string_view::npos) {
        return true;
    }
    return IsStartupLineWrite(taken);
}

bool CncStreamingPolicy::MaySetMachineMoving(const std::string& text) {
    const std::string compact = CompactUpper(text);
    if (compact.starts_with("$J=")) return true;
    if (compact.empty() || compact.front() == '$') return false;
    bool axis_words = false;
    bool stored_position = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        // Axis words, and the arc words of a full circle ("G2 I5").
        if (std::string_view("XYZABCIJKR").find(compact[i]) != std::string_view::npos) axis_words = true;
        if (compact[i] != 'G') continue;
        std::size_t end = i + 1;
        while (end < compact.size() && (IsDigit(compact[end]) || compact[end] == '.')) ++end;
        std::string_view code = std::string_view(compact).substr(i + 1, end - i - 1);
        while (code.size() > 1 && code.front() == '0' && code[1] != '.') code.remove_prefix(1);
        // These take the axis words as values: the block moves nothing.
        if (code == "10" || code == "92" || code == "43.1") return false;
        // G28 and G30 move to a stored position without any axis word.
        if (code == "28" || code == "30") stored_position = true;
    }
    return axis_words || stored_position;
}

bool CncStreamingPolicy::RequiresSingleStep(const std::string& text) {
    const std::string compact = CompactUpper(text);
    std::string_view rest(compact);
    if (!rest.empty() && rest.front() == 'N') {
        std::size_t pos = 1;
        while (pos < rest.size() && IsDigit(rest[pos])) ++pos;
        rest.remove_prefix(pos);
    }
    if (!rest.empty() && rest.front() == '$' && SystemCommandIsSingleStep(rest)) return true;
    // A "$" line is judged as GRBL takes it in, without the blanks, control
    // characters and '/' it drops: "$N/1=G0X0" stores a start-up line,
    // "$/RST=#" restores, and a line GRBL may take as a setting write in any
    // other form ("$120.0=5") goes alone all the same. Only a line with a
    // '$' can be one: GRBL drops characters, it adds none.
    if (text.find('$') != std::string::npos) {
        const std::string taken = AsGrblTakesIt(text);
        if (taken.starts_with('$')) {
            return SystemCommandIsSingleStep(taken) || SettingsEffectOf(taken) != SettingsEffect::None;
        }
    }

    std::size_t pos = 0;
    while ((pos = rest.find('G', pos)) != std::string_view::npos) {
        const std::size_t start = ++pos;
        while (pos < rest.size() && IsDigit(rest[pos])) ++pos;
        if (pos > start && IsSingleStepGCode(rest.substr(start, pos - start))) return true;
    }
    return false;
}

bool CncStreamingPolicy::IsProgramEndCommand(std::string_view text) {
    bool in_comment = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (in_comment) {
            if (c == ')') in_comment = false;
            ++pos;
            continue;
        }
        if (c == ';') return false;
        if (c == '(') {
            in_comment = true;
            ++pos;
            continue;
        }
        ++pos;
        if (c != 'M' && c != 'm') continue;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && IsDigit(text[pos])) ++pos;
        const std::string_view digits(text.data() + start, pos - start);
        if (digits == "30") return true;
        if (!digits.empty() && digits.back() == '2' &&
            digits.find_first_not_of('0') == digits.size() - 1) {
            return true;
        }
    }
    return false;
}

bool CncStreamingPolicy::HasRealtimeByte(std::string_view text) {
    for (const char c : text) {
        if (IsRealtimeByte(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

std::string CncStreamingPolicy::AsGrblTakesIt(const std::string& text) {
    std::string taken;
    taken.reserve(text.size());
    bool in_comment = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The serial reader takes these out before the line is put together.
        if (IsRealtimeByte(byte)) continue;
        if (in_comment) {
            if (c == ')') in_comment = false;
            continue;
        }
        if (byte <= ' ' || c == '/') continue;
        if (c == '(') {
            in_comment = true;
            continue;
        }
        if (c == ';') break;
        taken.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return taken;
}

CncStreamingPolicy::SettingsEffect CncStreamingPolicy::SettingsEffectOf(const std::string& taken) {
    if (!taken.starts_with('$')) return SettingsEffect::None;
    if (IsPlainSettingWrite(taken)) return SettingsEffect::Write;
    if (WritesNoSetting(taken) || IsToolChangeCommand(taken)) return SettingsEffect::None;
    return SettingsEffect::Unknown;
}

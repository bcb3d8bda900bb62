/*
 * Holds the table of known settings and converts setting lists to and from text. Loading goes
 * through ParseGrblConfigurationText, which hands each line that is neither blank nor a comment to
 * ParseGrblSettingLine and sorts the result by number; SerializeGrblConfiguration writes a list
 * back in the same order. ValidateGrblSettingValue checks one value against general line rules and
 * then against the table. The parser does not call it, so a parsed list has not been checked
 * against the table.
 */
#include "controller/grbl_settings.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "controller/cnc_streaming_policy.hpp"
#include "base/number_scan.hpp"

// clang-format off
const GrblSettingMetadata kSettings[kGrblSettingCount] = {
    {0, "步进脉冲时间", "Step pulse time", "微秒", "us", "每个步进脉冲保持高电平的时间。", "Duration of each step pulse.", false},
    {1, "步进空闲延时", "Step idle delay", "毫秒", "ms", "停止运动后延迟释放步进电机；255 表示始终保持。", "Delay before disabling steppers; 255 keeps them enabled.", false},
    {2, "步进脉冲反相", "Step pulse invert", "位掩码", "mask", "按轴反转步进脉冲信号。", "Axis bit mask for inverting step pulse signals.", false},
    {3, "步进方向反相", "Step direction invert", "位掩码", "mask", "按轴反转电机运动方向。", "Axis bit mask for inverting motor directions.", false},
    {4, "使能引脚反相", "Invert step enable", "布尔值", "boolean", "反转步进驱动器使能引脚电平。", "Invert the stepper enable pin.", true},
    {5, "限位引脚反相", "Invert limit pins", "布尔值", "boolean", "反转全部限位开关输入电平。", "Invert all limit switch inputs.", true},
    {6, "探针引脚反相", "Invert probe pin", "布尔值", "boolean", "反转探针输入电平。", "Invert the probe input pin.", true},
    {10, "状态报告选项", "Status report options", "位掩码", "mask", "选择实时状态报告包含的数据。", "Select fields included in realtime status reports.", false},
    {11, "路径拐角偏差", "Junction deviation", "mm", "mm", "控制连续线段通过拐角时的速度平滑程度。", "Controls cornering speed between consecutive moves.", false},
    {12, "圆弧容差", "Arc tolerance", "mm", "mm", "控制圆弧插补允许的最大径向误差。", "Maximum radial error allowed for arc interpolation.", false},
    {13, "英寸报告", "Report inches", "布尔值", "boolean", "以英寸而不是毫米报告位置和速度。", "Report position and rate values in inches.", true},
    {20, "软限位", "Soft limits", "布尔值", "boolean", "启用基于最大行程的软限位检查；通常需要先回零。", "Enable travel-limit checks; normally requires homing.", true},
    {21, "硬限位", "Hard limits", "布尔值", "boolean", "启用物理限位开关的硬限位保护。", "Enable protection from physical limit switches.", true},
    {22, "回零循环", "Homing cycle", "布尔值", "boolean", "启用 GRBL 回零功能。", "Enable the GRBL homing cycle.", true},
    {23, "回零方向反相", "Homing direction invert", "位掩码", "mask", "按轴反转回零搜索方向。", "Axis bit mask for inverting homing directions.", false},
    {24, "回零定位速度", "Homing locate feed", "mm/min", "mm/min", "回零精确定位阶段使用的低速进给。", "Slow feed used for precise homing location.", false},
    {25, "回零搜索速度", "Homing seek rate", "mm/min", "mm/min", "回零搜索限位开关时使用的速度。", "Seek rate used to find homing switches.", false},
    {26, "回零去抖延时", "Homing debounce", "毫秒", "ms", "回零时限位开关信号的去抖等待时间。", "Debounce delay for homing switch signals.", false},
    {27, "回零拉回距离", "Homing pull-off", "mm", "mm", "触发限位后离开开关的距离。", "Distance moved away after a homing switch triggers.", false},
    {30, "最大主轴转速", "Maximum spindle speed", "转速/功率刻度", "RPM/power", "定义 S 指令的最大值；激光机通常将其作为最大功率刻度。", "Maximum S value; commonly the laser power scale.", false},
    {31, "最小主轴转速", "Minimum spindle speed", "转速/功率刻度", "RPM/power", "定义 S 指令的最小值。", "Minimum S value.", false},
    {32, "激光模式", "Laser mode", "布尔值", "boolean", "启用针对激光加工优化的动态功率行为。", "Enable laser-optimized dynamic power behavior.", true},
    {100, "X 轴步数", "X steps per mm", "step/mm", "step/mm", "X 轴移动一毫米所需的步进脉冲数。", "Step pulses required for one millimeter on X.", false},
    {101, "Y 轴步数", "Y steps per mm", "step/mm", "step/mm", "Y 轴移动一毫米所需的步进脉冲数。", "Step pulses required for one millimeter on Y.", false},
    {102, "Z 轴步数", "Z steps per mm", "step/mm", "step/mm", "Z 轴移动一毫米所需的步进脉冲数。", "Step pulses required for one millimeter on Z.", false},
    {110, "X 轴最大速度", "X maximum rate", "mm/min", "mm/min", "X 轴允许的最高移动速度。", "Maximum travel rate for X.", false},
    {111, "Y 轴最大速度", "Y maximum rate", "mm/min", "mm/min", "Y 轴允许的最高移动速度。", "Maximum travel rate for Y.", false},
    {112, "Z 轴最大速度", "Z maximum rate", "mm/min", "mm/min", "Z 轴允许的最高移动速度。", "Maximum travel rate for Z.", false},
    {120, "X 轴加速度", "X acceleration", "mm/s^2", "mm/s^2", "X 轴运动加速度。", "Acceleration for X motion.", false},
    {121, "Y 轴加速度", "Y acceleration", "mm/s^2", "mm/s^2", "Y 轴运动加速度。", "Acceleration for Y motion.", false},
    {122, "Z 轴加速度", "Z acceleration", "mm/s^2", "mm/s^2", "Z 轴运动加速度。", "Acceleration for Z motion.", false},
    {130, "X 轴最大行程", "X maximum travel", "mm", "mm", "X 轴从机器原点起的最大有效行程。", "Maximum usable travel from machine origin on X.", false},
    {131, "Y 轴最大行程", "Y maximum travel", "mm", "mm", "Y 轴从机器原点起的最大有效行程。", "Maximum usable travel from machine origin on Y.", false},
    {132, "Z 轴最大行程", "Z maximum travel", "mm", "mm", "Z 轴从机器原点起的最大有效行程。", "Maximum usable travel from machine origin on Z.", false},
};
// clang-format on

namespace {

constexpr const char* kInvalidLineMessage = "Invalid GRBL setting at line ";
constexpr const char* kDuplicateMessage = "Duplicate GRBL setting $";
constexpr const char* kNoSettingsMessage = "No GRBL settings found";
constexpr const char* kInvalidCharacterMessage = "Value is empty or contains an invalid character";
constexpr const char* kRealtimeByteMessage = "Value contains a byte that GRBL executes as a realtime command";
constexpr const char* kLineTooLongMessage = "Setting line exceeds the 127-byte receive buffer of the controller";
constexpr const char* kNotNumberMessage = "Value must be a non-negative number";
constexpr const char* kBooleanMessage = "Boolean settings accept only 0 or 1";

// A setting line needs at least "$n=v".
constexpr std::size_t kMinSettingLineLength = 4;

// The result is a view into the caller's characters, not a copy, so it must not outlive the text
// it was cut from.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsClassicSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsClassicSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool IsAllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void SortByNumber(std::vector<GrblMachineSetting>& settings) {
    // Stable, so entries with equal numbers keep their incoming order. That matters for
    // serializing, where duplicates are not rejected.
    std::stable_sort(settings.begin(), settings.end(),
                     [](const GrblMachineSetting& a, const GrblMachineSetting& b) { return a.number < b.number; });
}

}  // namespace

// Returns a pointer into the constant table, or null for a number the table does not list; callers
// must handle null.
const GrblSettingMetadata* FindGrblSettingMetadata(int number) {
    for (const GrblSettingMetadata& row : kSettings) {
        if (row.number == number) return &row;
    }
    return nullptr;
}

// Writes `out` only after every check has passed, so a rejected line leaves the caller's setting
// as it was.
bool ParseGrblSettingLine(const std::string& line, GrblMachineSetting& out) {
    const std::string_view text = Trim(line);
    if (text.size() < kMinSettingLineLength || text.front() != '$') return false;
    const std::size_t equals = text.find('=');
    // The first '=' splits the line, and any later one stays in the value. At index 1 it would
    // leave no digits between '$' and '=', as in "$=10".
    if (equals == std::string_view::npos || equals == 1) return false;
    const std::string_view digits = text.substr(1, equals - 1);
    if (!IsAllDigits(digits)) return false;

    std::string_view value = Trim(text.substr(equals + 1));
    // Cuts a trailing comment, which must be separated from the value by a blank: "$110=500.000
    // (max rate)" yields "500.000", while "500;max" stays whole. Only the text after the first
    // blank decides, so a value such as "a b ;c" is also kept complete.
    const std::size_t blank = value.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        const std::string_view rest = Trim(value.substr(blank));
        if (!rest.empty() && (rest.front() == '#' || rest.front() == '(' || rest.front() == ';')) {
            value = value.substr(0, blank);
        }
    }
    // "$10=" passes the length check with exactly four characters but has no value, so it is
    // caught here.
    if (value.empty()) return false;

    int number = 0;
    // A digit run too large for int makes from_chars report an error instead of wrapping, so
    // "$99999999999=1" is rejected. Leading zeros are accepted: "010" becomes 10.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number, 10);
    if (result.ec != std::errc{} || result.ptr != digits.data() + digits.size() || number < 0) return false;
    out.number = number;
    out.value = std::string(value);
    return true;
}

// All or nothing: on failure `settings` is empty and `error` says why; on success `error` is empty
// and the list is sorted with unique numbers.
bool ParseGrblConfigurationText(const std::string& text, std::vector<GrblMachineSetting>& settings,
                                std::string& error) {
    settings.clear();
    error.clear();
    std::set<int> seen;
    std::size_t start = 0;
    int line_number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed ends at the end of the text; `start` then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        // Counted before blank and comment lines are skipped, so the number in an error message is
        // the 1-based line of the original text.
        ++line_number;
        const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        GrblMachineSetting setting;
        if (!ParseGrblSettingLine(std::string(line), setting)) {
            error = kInvalidLineMessage + std::to_string(line_number);
            settings.clear();
            return false;
        }
        // Compares parsed numbers, not text, so "$10=1" followed by "$010=1" is a duplicate even
        // though the values agree.
        if (!seen.insert(setting.number).second) {
            error = kDuplicateMessage + std::to_string(setting.number);
            settings.clear();
            return false;
        }
        settings.push_back(std::move(setting));
    }
    // Reached with an empty list when the text is empty or holds nothing but blank and comment
    // lines.
    if (settings.empty()) {
        error = kNoSettingsMessage;
        return false;
    }
    SortByNumber(settings);
    return true;
}

// Rules that apply to any setting number come first, followed by those that need a table row. The
// first failing check sets `error` and ends the validation.
bool ValidateGrblSettingValue(int number, const std::string& value, std::string& error) {
    error.clear();
    // The value is written as given, so line breaks and '=' are refused
    // wherever they stand, not only inside the trimmed text: a trailing line
    // feed would add a line that the firmware acknowledges on its own.
    const std::string_view trimmed = Trim(value);
    if (trimmed.empty() || value.find_first_of("\r\n=") != std::string::npos) {
        error = kInvalidCharacterMessage;
        return false;
    }
    // Tests the untrimmed value, because surrounding blanks and other bytes are written along with
    // it.
    if (CncStreamingPolicy::HasRealtimeByte(value)) {
        error = kRealtimeByteMessage;
        return false;
    }
    // Counts '$', the digits, '=', the untrimmed value and one byte for the line end: number 110
    // with "500.000" takes 1 + 3 + 1 + 7 + 1 = 13 bytes.
    const std::size_t line_bytes = 1 + std::to_string(number).size() + 1 + value.size() + 1;
    if (line_bytes > kGrblSettingLineMaxBytes) {
        error = kLineTooLongMessage;
        return false;
    }
    const GrblSettingMetadata* row = FindGrblSettingMetadata(number);
    // A number missing from the table has no known type, so any text that passed the checks above
    // is accepted for it.
    if (row == nullptr) return true;
    double parsed = 0.0;
    if (!ParseWholeDouble(trimmed, parsed) || parsed < 0.0) {
        error = kNotNumberMessage;
        return false;
    }
    // Compares the text rather than the parsed number, so "1.0" and "01" are refused although both
    // equal 1.
    if (row->is_boolean && trimmed != "0" && trimmed != "1") {
        error = kBooleanMessage;
        return false;
    }
    return true;
}

std::string SerializeGrblConfiguration(const std::vector<GrblMachineSetting>& settings) {
    // Sorts a copy, leaving the caller's list in its own order.
    std::vector<GrblMachineSetting> sorted = settings;
    SortByNumber(sorted);
    std::string text;
    // Each setting becomes one "$n=v" line ending in a line feed, the last one included, with the
    // value text unchanged. An empty list gives empty text, which ParseGrblConfigurationText would
    // reject as holding no settings.
    for (const GrblMachineSetting& setting : sorted) {
        text += '$';
        text += std::to_string(setting.number);
        text += '=';
        text += setting.value;
        text += '\n';
    }
    return text;
}

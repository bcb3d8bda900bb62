#include "controller/cnc_command_builder.hpp"

#include "base/decimal_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace {

// Significant digits of jog distances, and the most decimals written for
// very small ones (GRBL works in thousandths of a millimetre).
constexpr int kJogSignificantDigits = 6;
constexpr int kJogMaxDecimals = 6;

// Decimal exponent of `value` after rounding to the jog's significant digits,
// as a "%e" conversion would print it.
int RoundedExponent(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific,
                                      kJogSignificantDigits - 1);
    const char* e = std::find(buffer, result.ptr, 'e');
    if (e == result.ptr) return 0;
    // The buffer holds no terminator: read the exponent only up to the end
    // of the conversion.
    const char* digits = e + 1;
    if (digits < result.ptr && *digits == '+') ++digits;
    int exponent = 0;
    std::from_chars(digits, result.ptr, exponent);
    return exponent;
}

// Six significant digits without trailing zeros, like the stream's default
// float format, but never in exponent form: GRBL cannot read "1e-05".
// Magnitudes of a million and more keep all their integer digits.
std::string PlainDecimal(double value) {
    const int decimals = std::clamp(kJogSignificantDigits - 1 - RoundedExponent(value), 0, kJogMaxDecimals);
    std::string text = palvorin::driver::fixed_text(value, decimals);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

bool JogDistanceValid(float value) { return std::isfinite(value) && std::fabs(value) <= CncCommandBuilder::kMaxJogDistance; }

}  // namespace

std::string CncCommandBuilder::BuildJogCommand(float x, float y, float z, int feed) {
    if (!JogDistanceValid(x) || !JogDistanceValid(y) || !JogDistanceValid(z)) return {};
    std::string command = "$J=G91";
    const std::pair<char, float> axes[] = {{'X', x}, {'Y', y}, {'Z', z}};
    for (const auto& [letter, value] : axes) {
        if (value == 0.0f) continue;
        command += ' ';
        command += letter;
        command += PlainDecimal(value);
    }
    command += " F" + std::to_string(feed) + "\n";
    return command;
}

std::string CncCommandBuilder::BuildLaserOnCommand(int power) {
    return "M4 S" + std::to_string(std::clamp(power, 0, kMaxLaserPower)) + "\n";
}

std::string CncCommandBuilder::BuildSpindleOnCommand(int rpm) {
    return "M3 S" + std::to_string(std::clamp(rpm, 0, kMaxSpindleRpm)) + "\n";
}

std::string CncCommandBuilder::BuildSpindleOffCommand() { return "M5\n"; }

std::string CncCommandBuilder::BuildSetZeroCommand(const std::string& axes) {
    if (axes == "ALL") return "G10 P0 L20 X0 Y0 Z0\n";
    if (axes == "XY") return "G10 P0 L20 X0 Y0\n";
    if (axes == "X" || axes == "Y" || axes == "Z") return "G10 P0 L20 " + axes + "0\n";
    return {};
}

std::string CncCommandBuilder::BuildZProbeCommand(float plate_thickness, float max_travel) {
    if (!std::isfinite(plate_thickness) || !std::isfinite(max_travel)) return {};
    return "G21\n"
           "G91\n"
           "G38.2 Z-" + palvorin::driver::fixed_text(max_travel, 3) + " F100\n"
           "G0 Z1\n"
           "G38.2 Z-2 F10\n"
           "G10 P0 L20 Z" + palvorin::driver::fixed_text(plate_thickness, 3) + "\n"
           "G0 Z5\n"
           "G90\n";
}

std::vector<std::string> CncCommandBuilder::BuildFrameCommands(float min_x, float max_x, float min_y, float max_y) {
    for (float bound : {min_x, max_x, min_y, max_y}) {
        if (!std::isfinite(bound)) return {};
    }
    const auto move = [](float x, float y) { return "G0 X" + palvorin::driver::fixed_text(x, 6) + " Y" + palvorin::driver::fixed_text(y, 6) + "\n"; };
    return {"G90\n",           move(min_x, min_y), move(max_x, min_y),
            move(max_x, max_y), move(min_x, max_y), move(min_x, min_y)};
}

bool CncCommandBuilder::IsLaserOnCommand(const std::string& text) { return text.starts_with("M4 S"); }

bool CncCommandBuilder::IsLaserOffCommand(const std::string& text) { return text == "M5" || text == "M5\n"; }

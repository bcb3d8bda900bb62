/*
 * Turns the text of a "$J=" command into distances and a feed. parse_jog_line cuts one word at a
 * time off the rest of the line and hands the part after the letter to jog_number, and the first
 * bad word ends the parse with an exception, so no half-read move is returned.
 */
#include "session/jog_line.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "controller/cnc_command_builder.hpp"
#include "base/number_scan.hpp"
#include "base/parse_decimal.hpp"

namespace palvorin::driver {
namespace {

// The whole text must be one decimal within +-limit.
double jog_number(std::string_view text, double limit) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const DecimalParseResult result = parse_decimal(text.data(), end, value);
    // The comparison is negated so that a NaN, which compares false with everything, is refused as
    // well.
    if (result.ec != std::errc{} || result.ptr != end || !(std::fabs(value) <= limit)) {
        throw std::invalid_argument(kInvalidJogNumber);
    }
    return value;
}

}  // namespace

JogLine parse_jog_line(const std::string& line) {
    const auto start = line.find("$J=");
    if (start == std::string::npos) throw std::invalid_argument(kExpectedJog);
    JogLine jog;
    std::string_view rest = std::string_view(line).substr(start + 3);
    while (!rest.empty()) {
        std::size_t begin = 0;
        while (begin < rest.size() && IsClassicSpace(rest[begin])) ++begin;
        std::size_t end = begin;
        while (end < rest.size() && !IsClassicSpace(rest[end])) ++end;
        const std::string_view word = rest.substr(begin, end - begin);
        // The word is removed before the checks below, so the skipped ones still advance the loop;
        // trailing white space gives one empty word.
        rest.remove_prefix(end);
        if (word.empty() || word == "G91" || word == "G21") continue;
        if (word.size() < 2) throw std::invalid_argument(kInvalidJogCommand);
        const std::string_view number = word.substr(1);
        const double distance_limit = CncCommandBuilder::kMaxJogDistance;
        switch (word.front()) {
            case 'X': jog.x = static_cast<float>(jog_number(number, distance_limit)); break;
            case 'Y': jog.y = static_cast<float>(jog_number(number, distance_limit)); break;
            case 'Z': jog.z = static_cast<float>(jog_number(number, distance_limit)); break;
            // "F1500.9" gives 1500. The limit is checked before the cast, so the value fits an
            // int. A repeated letter overwrites the earlier value.
            case 'F': jog.feed = static_cast<int>(std::trunc(jog_number(number, static_cast<double>(INT_MAX)))); break;
            default: throw std::invalid_argument(kInvalidJogWord);
        }
    }
    return jog;
}

}  // namespace palvorin::driver

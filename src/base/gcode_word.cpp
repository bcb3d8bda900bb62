/*
 * Finds the words of a G-code line one per call; passing the same `at` back in walks the line, so
 * "G1 X2.5" gives G at 0, then X at 3.
 */
#include "base/gcode_word.hpp"

#include "base/parse_decimal.hpp"

namespace palvorin::driver {
namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool next_gcode_word(std::string_view line, std::size_t& at, GcodeWordMatch& word) {
    for (std::size_t i = at; i < line.size(); ++i) {
        if (!is_letter(line[i])) continue;
        std::size_t number = i + 1;
        while (number < line.size() && is_blank(line[number])) ++number;
        const std::size_t end = decimal_end(line, number, false);
        // Only the letter is passed over, so in "NG1" the G still starts a word.
        if (end == std::string_view::npos) continue;  // a letter without a number
        word.letter = line[i] >= 'a' ? static_cast<char>(line[i] - 'a' + 'A') : line[i];
        word.position = i;
        word.number = number;
        word.end = end;
        at = end;
        return true;
    }
    // A further call then returns false at once.
    at = line.size();
    return false;
}

}  // namespace palvorin::driver

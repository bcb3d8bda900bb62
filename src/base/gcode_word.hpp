#pragma once

#include <cstddef>
#include <string_view>

namespace palvorin::driver {

// Where one word of a G-code line lies: an ASCII letter, optional white space
// (blank, \t, \n, \v, \f, \r), then a number [+-] (digits ['.' digits*] |
// '.' digits) without exponent.
struct GcodeWordMatch {
    char letter = 0;          // upper case
    std::size_t position = 0;  // index of the letter
    std::size_t number = 0;    // index of the number
    std::size_t end = 0;       // index behind the number
};

// The first word of `line` that begins at or after `at`. Words do not
// overlap; text between them, a letter without a number included, is passed
// over. False when there is none; otherwise `at` moves behind the word.
bool next_gcode_word(std::string_view line, std::size_t& at, GcodeWordMatch& word);

}  // namespace palvorin::driver

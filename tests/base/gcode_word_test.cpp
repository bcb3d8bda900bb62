#include "base/gcode_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using palvorin::driver::GcodeWordMatch;
using palvorin::driver::next_gcode_word;

// "letter@position:number text" for every word of the line.
std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> found;
    std::size_t at = 0;
    GcodeWordMatch word;
    while (next_gcode_word(line, at, word)) {
        EXPECT_EQ(at, word.end);
        found.push_back(std::string(1, word.letter) + "@" + std::to_string(word.position) + ":" +
                        std::string(line.substr(word.number, word.end - word.number)));
    }
    EXPECT_EQ(at, line.size());
    return found;
}

TEST(GcodeWord, FindsEveryWordLeftToRight) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(words_of("g1x-1.5 Y .5"), (Words{"G@0:1", "X@2:-1.5", "Y@8:.5"}));
    // Blanks of every kind between letter and number; a sign without digits is no number.
    EXPECT_EQ(words_of("X\t\v\f\r\n+2. Z+ F-.5"), (Words{"X@0:+2.", "F@13:-.5"}));
    // A letter without a number is passed over, also when a word follows at once.
    EXPECT_EQ(words_of("XY1 $KNIFE_REPL=#3"), (Words{"Y@1:1"}));
    // No exponent: "1e5" is the word 1 and the word e5.
    EXPECT_EQ(words_of("S1e5"), (Words{"S@0:1", "E@2:5"}));
    EXPECT_EQ(words_of("M3.5.5"), (Words{"M@0:3.5"}));
    EXPECT_TRUE(words_of("").empty());
    EXPECT_TRUE(words_of("(x) ; .5").empty());
}

TEST(GcodeWord, StartsAtTheGivenIndex) {
    const std::string_view line = "G0 X1 Y2";
    std::size_t at = 3;
    GcodeWordMatch word;
    ASSERT_TRUE(next_gcode_word(line, at, word));
    EXPECT_EQ(word.letter, 'X');
    EXPECT_EQ(word.position, 3u);
    at = 4;  // inside the X word: its number is no word of its own
    ASSERT_TRUE(next_gcode_word(line, at, word));
    EXPECT_EQ(word.letter, 'Y');
    at = 42;
    EXPECT_FALSE(next_gcode_word(line, at, word));
}

}  // namespace

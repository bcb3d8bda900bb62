/*
 * Checks how G-code text becomes numbered commands and the X/Y bounds of the moves in them.
 * PrepareCommand is tested on single lines; Parse is tested on whole streams, with a table for
 * modes, number formats and skipped lines. Further tests feed it long input, a stream that cannot
 * seek, a partly read stream, a memory limit and a process locale with decimal commas. Parse reads
 * from the stream's current position, so the partly read stream has to lose its header line first.
 */
#include "controller/gcode_parser.hpp"
#include "support/scoped_locale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <sstream>
#include <streambuf>
#include <utility>
#include <string>
#include <vector>

namespace {

// Parentheses nest, and a semicolon inside them does not start a comment: "(a;b)G1 X2" keeps its
// move. An unclosed parenthesis swallows the rest of the line, while a stray closing one is kept.
// Only the ends are trimmed, so removing "(X99)" leaves two blanks, and vertical tab and form feed
// do not count as white space here.
TEST(GCodePrepareCommand, StripsCommentsAndSurroundingWhiteSpace) {
    const struct {
        const char* line;
        const char* prepared;
    } cases[] = {
        {"G0 X10 (X99) Y5 ; Y77", "G0 X10  Y5"},
        {"((a)b)G1", "G1"},
        {"(never closed G1 X5", ""},
        {"G1 X1 ) Y2", "G1 X1 ) Y2"},
        {"(a;b)G1 X2", "G1 X2"},
        {" \t G1 X1 \r\n", "G1 X1"},
        {"\vG1\f", "\vG1\f"},
        {"g1 x1", "g1 x1"},
        {"; only a comment", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GCodeParser::PrepareCommand(c.line), c.prepared) << c.line;
}

// One program and what Parse should make of it. The texts are the commands expected in order;
// their numbers follow from the position, so a skipped line uses up no number.
struct ParseCase {
    const char* name;
    std::string input;
    bool skip_empty;
    bool prepare;
    std::vector<std::string> texts;
    bool has_bounds;
    float min_x, max_x, min_y, max_y;
};

// Bounds that no point has touched keep these start values, which is what a row without a usable X
// or Y word expects.
constexpr float kNoMin = GCodeParser::kNoMinimum;
constexpr float kNoMax = GCodeParser::kNoMaximum;

// A line gives a point when it has a readable X or Y; a missing axis keeps its last value, at
// first 0. So "G0 X2" then "G91 X3 Y-1" gives (2, 0) and (5, -1), and bounds of 2 to 5 and -1 to
// 0. The row "G90.1 leaves relative mode" means that the mode stays in force: X5 twice reaches 10.
// In the overflow row the second X3e38 would make 6e38, which a float cannot hold, so only the
// first counts.
const ParseCase kParseCases[] = {
    {"comments removed, point from X and Y", "G0 X10 (X99) Y5 ; Y77\n", true, true, {"G0 X10  Y5"}, true, 10, 10, 5, 5},
    {"blank line skipped without a number", " \t\n \tG1 X1\r\n", true, true, {"G1 X1"}, true, 1, 1, 0, 0},
    {"unclosed comment line skipped", "(open\nG1 X2\n", true, true, {"G1 X2"}, true, 2, 2, 0, 0},
    {"percent lines skipped when prepared", "%\nG1 X1\n%", true, true, {"G1 X1"}, true, 1, 1, 0, 0},
    {"percent lines kept when not prepared", "%\nG1 X1\n%", true, false, {"%", "G1 X1", "%"}, true, 1, 1, 0, 0},
    {"empty lines kept without skip_empty", "\n\nG1\n", false, false, {"", "", "G1"}, false, kNoMin, kNoMax, kNoMin, kNoMax},
    {"last line without line feed counts", "G1\nG2", true, true, {"G1", "G2"}, false, kNoMin, kNoMax, kNoMin, kNoMax},
    {"comment words count when not prepared", "G1 (X7) Y3", true, false, {"G1 (X7) Y3"}, true, 7, 7, 3, 3},
    {"relative moves accumulate", "G91\nG0 X5\nG0 X5\n", true, true, {"G91", "G0 X5", "G0 X5"}, true, 5, 10, 0, 0},
    {"G91.1 is arc-centre mode, not G91", "G91.1\nG0 X5\nG0 X5\n", true, true, {"G91.1", "G0 X5", "G0 X5"}, true, 5, 5, 0, 0},
    {"G90.1 leaves relative mode", "G91\nG90.1\nX5\nX5\n", true, true, {"G91", "G90.1", "X5", "X5"}, true, 5, 10, 0, 0},
    {"G91 with leading zero and blank", "g 091\nX5\nX5\n", true, true, {"g 091", "X5", "X5"}, true, 5, 10, 0, 0},
    {"G90 after G91 on one line wins", "G91 G90\nX5\nX5\n", true, true, {"G91 G90", "X5", "X5"}, true, 5, 5, 0, 0},
    {"mode applies to its own line", "G0 X2\nG91 X3 Y-1\n", true, true, {"G0 X2", "G91 X3 Y-1"}, true, 2, 5, -1, 0},
    {"$X has no X value", "$X\n", true, true, {"$X"}, false, kNoMin, kNoMax, kNoMin, kNoMax},
    {"no X or Y word", "G1 Z5\nM3 S100\n", true, true, {"G1 Z5", "M3 S100"}, false, kNoMin, kNoMax, kNoMin, kNoMax},
    {"first X-only line uses Y 0", "G0 X-3\n", true, true, {"G0 X-3"}, true, -3, -3, 0, 0},
    {"lower-case words and signs", "g1 x+5 y-2.5\n", true, true, {"g1 x+5 y-2.5"}, true, 5, 5, -2.5f, -2.5f},
    {"blank after the letter is skipped", "G1 X 7\n", true, true, {"G1 X 7"}, true, 7, 7, 0, 0},
    {"first X word decides", "G1 X1 X9\n", true, true, {"G1 X1 X9"}, true, 1, 1, 0, 0},
    {"nan and inf are not numbers", "G0 Xnan Y2\nG0 XINF\nG0 Xinfinity Y-nan\n", true, true,
     {"G0 Xnan Y2", "G0 XINF", "G0 Xinfinity Y-nan"}, true, 0, 0, 2, 2},
    {"hex reads only its decimal prefix", "G0 X0x10 Y1\n", true, true, {"G0 X0x10 Y1"}, true, 0, 0, 1, 1},
    {"value beyond float range is ignored", "G0 X1e39\n", true, true, {"G0 X1e39"}, false, kNoMin, kNoMax, kNoMin, kNoMax},
    // The bounds start at +-999999 and widen only past them.
    {"relative overflow to infinity is ignored", "G91\nX3e38\nX3e38\n", true, true, {"G91", "X3e38", "X3e38"}, true,
     kNoMin, 3e38f, 0, 0},
};

TEST(GCodeParse, Cases) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        std::istringstream input(c.input);
        const GCodeParser::ParseResult result = GCodeParser::Parse(input, c.skip_empty, c.prepare);
        // The loop below indexes the commands by the expected texts, so a wrong count has to stop
        // here. It ends the whole test, and later rows do not run.
        ASSERT_EQ(result.commands.size(), c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(result.commands[i].number, static_cast<int>(i) + 1);
            EXPECT_EQ(result.commands[i].text, c.texts[i]);
            EXPECT_EQ(result.commands[i].state, "Pending");
            EXPECT_TRUE(result.commands[i].response.empty());
            EXPECT_EQ(result.commands[i].cumulative_seconds, 0.0);
        }
        EXPECT_EQ(result.has_bounds, c.has_bounds);
        EXPECT_FLOAT_EQ(result.min_x, c.min_x);
        EXPECT_FLOAT_EQ(result.max_x, c.max_x);
        EXPECT_FLOAT_EQ(result.min_y, c.min_y);
        EXPECT_FLOAT_EQ(result.max_y, c.max_y);
    }
}

TEST(GCodeParse, LinesAcrossReadChunksStayWhole) {
    // Enough text that line ends and CR/LF pairs fall on every chunk border,
    // plus one line longer than a chunk.
    std::string program;
    const int count = 30000;
    // The lines grow from 11 to 17 bytes, about 492,000 bytes in all, so their ends shift against
    // a fixed chunk size.
    for (int i = 0; i < count; ++i) program += "G1 X" + std::to_string(i) + " Y-" + std::to_string(i % 500) + "\r\n";
    const std::string long_line = "G1 X1 (" + std::string(200000, 'c') + ")";
    program += long_line + "\n" + "G0 X0 Y0";
    std::istringstream input(program);
    // Preparation is off, so the long comment survives and the text can be compared in full.
    const GCodeParser::ParseResult result = GCodeParser::Parse(input, true, false);
    // The two extra commands are the long line and the last one, which has no line feed.
    ASSERT_EQ(result.commands.size(), static_cast<std::size_t>(count) + 2);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(result.commands[i].text, "G1 X" + std::to_string(i) + " Y-" + std::to_string(i % 500));
        ASSERT_EQ(result.commands[i].number, i + 1);
    }
    EXPECT_EQ(result.commands[count].text, long_line);
    EXPECT_EQ(result.commands[count + 1].text, "G0 X0 Y0");
    EXPECT_FLOAT_EQ(result.max_x, count - 1);
    EXPECT_FLOAT_EQ(result.min_y, -499);
}

// Hands out a text in small pieces and cannot tell or change its position,
// as a pipe cannot.
class UnseekableText : public std::streambuf {
public:
    explicit UnseekableText(std::string text) : text_(std::move(text)) {}

protected:
    // Exposes at most seven bytes of text_ at a time without copying them. The first byte is
    // returned but left unread in the get area, as streambuf requires. Seeking is not overridden,
    // and the base class answers it with failure.
    int_type underflow() override {
        if (next_ >= text_.size()) return traits_type::eof();
        const std::size_t piece = std::min<std::size_t>(7, text_.size() - next_);
        char* first = text_.data() + next_;
        setg(first, first, first + piece);
        next_ += piece;
        return traits_type::to_int_type(*first);
    }

private:
    // The get area points into this string, so it must not change while the buffer is being read.
    std::string text_;
    std::size_t next_ = 0;
};

// The text buffer is sized from what is left of the stream when the stream
// can say so; a stream that cannot, or one already partly read, loses nothing.
TEST(GCodeParse, ReadsWhatIsLeftOfAnyStream) {
    std::string program;
    for (int i = 0; i < 200; ++i) program += "G1 X" + std::to_string(i) + " Y" + std::to_string(-i) + "\n";
    const std::string head = "G0 X-5 (start)\n";

    UnseekableText pipe_like(head + program);
    std::istream unseekable(&pipe_like);
    std::istringstream partly_read("HEADER\n" + head + program);
    std::string header;
    // Moves the read position past the first line, so the stream's total length is more than what
    // is left to parse.
    std::getline(partly_read, header);
    ASSERT_EQ(header, "HEADER");

    // Both streams hold the same text from here on, one head line and 200 moves, so one set of
    // expectations serves both.
    for (std::istream* input : {static_cast<std::istream*>(&unseekable), static_cast<std::istream*>(&partly_read)}) {
        const GCodeParser::ParseResult result = GCodeParser::Parse(*input, true, true);
        ASSERT_EQ(result.commands.size(), 201u);
        EXPECT_EQ(result.commands[0].text, "G0 X-5");
        EXPECT_EQ(result.commands[200].text, "G1 X199 Y-199");
        EXPECT_EQ(result.commands[200].number, 201);
        EXPECT_FLOAT_EQ(result.min_x, -5.0f);
        EXPECT_FLOAT_EQ(result.max_x, 199.0f);
        EXPECT_FLOAT_EQ(result.min_y, -199.0f);
        EXPECT_LE(result.commands.ReservedBytes(), 4 * (head.size() + program.size()))
            << "no more than the stream's text (and the line records) is set aside";
    }
}

// A memory limit the text does not fit in fails the parse as running out of
// memory would, and nothing is kept.
TEST(GCodeParse, IntoLinesWithAMemoryLimit) {
    std::string program;
    for (int i = 0; i < 1000; ++i) program += "G1 X" + std::to_string(i) + "\n";
    std::istringstream fits(program);
    // The program is 7,890 bytes, well within 64 KiB.
    const GCodeParser::ParseResult result = GCodeParser::Parse(fits, true, true, JobLines(64 * 1024));
    EXPECT_EQ(result.commands.size(), 1000u);
    EXPECT_EQ(result.commands[999].text, "G1 X999");

    std::istringstream too_large(program);
    // Half the program's size is 3,945 bytes, too little even without the line feeds.
    EXPECT_THROW(GCodeParser::Parse(too_large, true, true, JobLines(program.size() / 2)), std::bad_alloc);
}

TEST(GCodeParse, NumbersIgnoreACommaDecimalProcessLocale) {
    const palvorin::test::ScopedLocale german("de_DE.UTF-8");
    // Without the locale the test would pass and prove nothing, so its absence is a failure and
    // not a skip.
    ASSERT_TRUE(german.active()) << "locale de_DE.UTF-8 is missing";
    std::istringstream input("G1 X1.5 Y2.25\nG1 X3,5\n");
    const GCodeParser::ParseResult result = GCodeParser::Parse(input, true, true);
    // A conversion that followed the locale would read "1.5" as 1 and "3,5" as 3.5. Here the comma
    // ends the number, giving 3. The second line has no Y and keeps 2.25.
    EXPECT_FLOAT_EQ(result.min_x, 1.5f);
    EXPECT_FLOAT_EQ(result.max_x, 3.0f);
    EXPECT_FLOAT_EQ(result.max_y, 2.25f);
}

}  // namespace

/*
 * Checks the batch G-code analysis from its scanners up to its report. The word and bounds
 * scanners are compared with regular expressions that act as reference, on chosen and on random
 * lines. The analysis tests then pass whole texts to analyze and look at the normalized content,
 * row count, XY bounds and error list it returns. Errors are compared as complete ordered lists,
 * so an extra, missing or reordered entry fails. The last test takes the small helpers one by one.
 */
#include "gcode/batch_analysis.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;
namespace batch = palvorin::driver::batch;

namespace {

// Keeps the order of the errors, which the tests rely on: NO_BOUNDS is expected before
// NO_EXECUTABLE_GCODE. Access by [] on a const json needs the key to exist, so an error without a
// code breaks the test's precondition.
std::vector<std::string> codes(const batch::File& file) {
    std::vector<std::string> out;
    for (const json& e : file.errors) out.push_back(e["code"].get<std::string>());
    return out;
}

std::vector<std::string> messages(const batch::File& file) {
    std::vector<std::string> out;
    for (const json& e : file.errors) out.push_back(e["message"].get<std::string>());
    return out;
}

// Compares exactly, without a tolerance: the bounds are expected to be the very numbers parsed
// from the text, not results of arithmetic.
void expect_bounds(const batch::Bounds& b, double minX, double minY, double maxX, double maxY) {
    EXPECT_EQ(b.minX, minX);
    EXPECT_EQ(b.minY, minY);
    EXPECT_EQ(b.maxX, maxX);
    EXPECT_EQ(b.maxY, maxY);
}

// The word and bounds grammars as regular expressions: the hand-written
// scanners must find exactly the same matches.
const std::regex kWordPattern("([A-Za-z])\\s*([+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+))");
// Each number has to end in a digit and the first three must be followed by white space, so "1. 2
// 3 4" does not match. Nothing is required after the fourth: "4." is read as 4 and "4.5.6" as 4.5.
const std::regex kBoundsPattern(
    "Bounds:\\s*([+-]?[0-9]*\\.?[0-9]+)\\s+([+-]?[0-9]*\\.?[0-9]+)\\s+([+-]?[0-9]*\\.?[0-9]+)\\s+([+-]?[0-9]*\\.?[0-"
    "9]+)");

// Walks the reference matches and the scanner's words in step. The assertion inside the loop stops
// before reading past the end when the scanner found too few; the comparison after it catches
// words the scanner found in excess.
void expect_same_words(const std::string& code) {
    const std::vector<batch::Word> found = batch::words(code);
    std::size_t i = 0;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), kWordPattern); it != std::sregex_iterator();
         ++it, ++i) {
        ASSERT_LT(i, found.size()) << "'" << code << "'";
        const std::smatch& m = *it;
        // Letters are reported in upper case whatever the text has. The cast to unsigned char is
        // needed because toupper is undefined for negative values, which a plain char can hold.
        EXPECT_EQ(found[i].letter, static_cast<char>(std::toupper(static_cast<unsigned char>(m.str(1)[0])))) << code;
        EXPECT_EQ(found[i].value, std::stod(m.str(2))) << code;
        // Position is that of the letter, and length covers the letter, any white space and the
        // number: in "G0 X 10" the second word has position 3 and length 4.
        EXPECT_EQ(found[i].position, static_cast<std::size_t>(m.position(0))) << code;
        EXPECT_EQ(found[i].length, static_cast<std::size_t>(m.length(0))) << code;
    }
    EXPECT_EQ(i, found.size()) << "'" << code << "'";
}

// A line without a reference match must give no value at all, so the function returns early there;
// otherwise the four captured numbers are compared in the order minX, minY, maxX, maxY.
void expect_same_bounds(const std::string& line) {
    std::smatch m;
    const auto found = batch::bounds_comment(line);
    if (!std::regex_search(line, m, kBoundsPattern)) {
        EXPECT_FALSE(found.has_value()) << "'" << line << "'";
        return;
    }
    ASSERT_TRUE(found.has_value()) << "'" << line << "'";
    expect_bounds(*found, std::stod(m.str(1)), std::stod(m.str(2)), std::stod(m.str(3)), std::stod(m.str(4)));
}

// The cases aim at places where a scanner can go astray. A letter without a number is skipped, so
// "XY10" has only Y10 and "X+-5 Y1" only Y1. There is no exponent: "X1e5" is X1 followed by E5.
// "X1.2.3" stops at 1.2.
TEST(BatchWords, MatchTheRegularExpressionOnTheDocumentedCases) {
    for (const std::string code :
         {"G0X10Y-2.5", "G0 X 10 Y -2.5", "g0 x10 y-2.5", "X", "%", "X5 Y", "G1 X+.5 Y-.25 Z5.", "X-.", "X+-5 Y1",
          "N10 G1 X5 F100", "G92.1", "XY10", "X\t\v\f 7", "X1.2.3", "G1 X1e5", "A.5B5.C", "\xEF\xBB\xBFG1 X1",
          "$KNIFE_REPL=#6", "$KNIFE_RELEASE", "", "G1 X00012.50000 Y-0"}) {
        expect_same_words(code);
    }
}

TEST(BatchWords, MatchTheRegularExpressionOnRandomText) {
    // The fixed seed makes a failure repeatable, and taking remainders of the raw output avoids
    // the standard distributions, whose results differ between libraries. The alphabet favours
    // letters, signs and dots next to each other; lengths run from 0 to 23.
    std::mt19937 rng(17);
    const std::string alphabet = "GXYzgm019.+- \t;()eE$#=_";
    for (int n = 0; n < 4000; ++n) {
        std::string code;
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) code += alphabet[rng() % alphabet.size()];
        expect_same_words(code);
    }
}

TEST(BatchBounds, MatchTheRegularExpression) {
    for (const std::string line :
         {"; Bounds: 0 0 120 80", "(Bounds: 0 0 120 80)", "; bounds: 0 0 1 1", "; Bounds: 1. 2 3 4",
          "; Bounds: 1.5.5 2 3 4", "Bounds:1 2 3 4x", "Bounds: +1 -2 .5 -.5", "Bounds: 1 2 3", "Bounds: 1 2 3 4.",
          "Bounds: x Bounds: 5 6 7 8", "Bounds:\t1\t\t2 3 4", "Bounds: 1 2 3 4.5.6", "Bounds: - 1 2 3 4",
          "Bounds: 10 0 5 50"}) {
        expect_same_bounds(line);
    }
    std::mt19937 rng(23);
    const std::string alphabet = "0123456789. +-\tx";
    for (int n = 0; n < 3000; ++n) {
        // The prefix is fixed because random text would hardly ever spell it; only the numbers
        // after it vary.
        std::string line = "; Bounds:";
        const int length = static_cast<int>(rng() % 20);
        for (int i = 0; i < length; ++i) line += alphabet[rng() % alphabet.size()];
        expect_same_bounds(line);
    }
}

TEST(BatchWords, LongLinesNeedNoRecursion) {
    // One megabyte of words on one line: std::regex would overflow the stack here.
    std::string line;
    while (line.size() < (1u << 20)) line += "X1.5 Y-2 ";
    // The repeated piece has 9 characters and two words. The loop stops at the first length of at
    // least 1,048,576, which is 116,509 pieces, hence 233,018 words.
    EXPECT_EQ(batch::words(line).size(), 2 * ((1u << 20) + 8) / 9);
    const batch::File file = batch::analyze("big", "big.gcode", "G1 " + line + "\n");
    EXPECT_EQ(file.rows, 1);
    expect_bounds(file.bounds, 1.5, -2, 1.5, -2);
    // A number of 400 nines is beyond the largest double, and it must throw instead of becoming
    // infinity.
    EXPECT_THROW(batch::words("X" + std::string(400, '9')), std::out_of_range);
    // Values the analysis does not use are still checked for range.
    EXPECT_THROW(batch::analyze("f", "f", "G1 X1 F" + std::string(400, '9')), std::out_of_range);
    // This is 1e-331, too small for even the smallest subnormal double, so it counts as out of
    // range. The next case, 1e-311, is subnormal but representable and must pass; a parser such as
    // std::stod may reject it, so replacing the number parsing needs care here.
    EXPECT_THROW(batch::analyze("f", "f", "G1 X1 Z0." + std::string(330, '0') + "1"), std::out_of_range);
    EXPECT_NO_THROW(batch::analyze("f", "f", "G1 X1 Z0." + std::string(310, '0') + "1"));
}

TEST(BatchAnalysis, EmptyTextHasNeitherBoundsNorMotion) {
    const batch::File file = batch::analyze("f1", "a.gcode", "");
    EXPECT_EQ(file.content, "");
    EXPECT_EQ(file.rows, 0);
    EXPECT_EQ(codes(file), (std::vector<std::string>{"NO_BOUNDS", "NO_EXECUTABLE_GCODE"}));
    // The json library writes object keys in alphabetical order, so comparing the dumped text is
    // stable.
    EXPECT_EQ(file.errors[0].dump(),
              R"({"code":"NO_BOUNDS","fileId":"f1","message":"Unable to determine XY bounds for batch G-code file."})");
    EXPECT_EQ(file.errors[1]["message"], "No executable G-code commands found in batch file.");
    EXPECT_TRUE(file.warnings.empty());
}

// The three texts differ in line ends (LF, CRLF, lone CR) and must give the same content. Lines
// with only blanks vanish, trailing blanks go, leading ones stay, and a missing final line end is
// added. Only the G0 line counts as a row.
TEST(BatchAnalysis, NormalizesLineEndsBlankLinesAndTrailingBlanks) {
    const std::string expected = "G21\n  G90\nG0 X10 Y20\n";
    for (const std::string text : {"G21\n  G90 \n\n\t\nG0 X10 Y20", "G21\r\n  G90\t\r\n\r\nG0 X10 Y20\r\n",
                                   "G21\r  G90\r\rG0 X10 Y20\r"}) {
        const batch::File file = batch::analyze("f", "f.gcode", text);
        EXPECT_EQ(file.content, expected);
        EXPECT_EQ(file.rows, 1);
    }
    EXPECT_EQ(batch::analyze("f", "f", "\xEF\xBB\xBFG0 X1 Y1").content, "\xEF\xBB\xBFG0 X1 Y1\n");
}

TEST(BatchAnalysis, BoundsAndRowsFollowTheMoves) {
    const batch::File file = batch::analyze("f", "f", "G21\nG90\nG0 X10 Y20\nG1 X30 F600\n");
    // The second move gives only X, so Y stays at 20. The origin is not part of the extent, or the
    // minimum would be 0.
    expect_bounds(file.bounds, 10, 20, 30, 20);
    EXPECT_EQ(file.rows, 2);
    EXPECT_TRUE(file.errors.empty());

    const batch::File alone = batch::analyze("f", "f", "G0 X10");
    // With no Y given so far, 0 is used. An extent without width or height is still valid.
    expect_bounds(alone.bounds, 10, 0, 10, 0);
    EXPECT_TRUE(alone.errors.empty());

    // A move in Z alone is executable but says nothing about XY, so just the bounds are missing.
    // Spindle commands alone, in the next case, lack both.
    EXPECT_EQ(codes(batch::analyze("f", "f", "G0 Z5")), (std::vector<std::string>{"NO_BOUNDS"}));
    EXPECT_EQ(codes(batch::analyze("f", "f", "M3 S1000\nM3 S2000")),
              (std::vector<std::string>{"NO_BOUNDS", "NO_EXECUTABLE_GCODE"}));
    // Rows are neither lines nor moves: these seven lines contain one move and give four rows.
    EXPECT_EQ(batch::analyze("f", "f", "N10 G1 X5 F100\nG21\nT1\n(comment)\nS100\nG4 P1\nM5").rows, 4);
    const batch::File lower = batch::analyze("f", "f", "g1 x5 y5");
    expect_bounds(lower.bounds, 5, 5, 5, 5);
    EXPECT_EQ(lower.rows, 1);
}

TEST(BatchAnalysis, BoundsCommentWidensTheExtent) {
    expect_bounds(batch::analyze("f", "f", "; Bounds: -5 -5 100 50\nG0 X10 Y10").bounds, -5, -5, 100, 50);
    expect_bounds(batch::analyze("f", "f", "; bounds: -5 -5 100 50\nG0 X10 Y10").bounds, 10, 10, 10, 10);
    // The scanner does read this comment, but its maxX of 5 is below its minX of 10, so the
    // analysis drops it whole; otherwise minY would be 0 and maxY 50.
    expect_bounds(batch::analyze("f", "f", "; Bounds: 10 0 5 50\nG0 X10 Y10").bounds, 10, 10, 10, 10);
    expect_bounds(batch::analyze("f", "f", "(Bounds: 0 0 1 1)\n; Bounds: 0 0 2 2\nG0 X1 Y1").bounds, 0, 0, 2, 2);
    // A comment alone gives valid bounds but no executable G-code.
    const batch::File only = batch::analyze("f", "f", "; Bounds: 0 0 1 1");
    EXPECT_EQ(codes(only), (std::vector<std::string>{"NO_EXECUTABLE_GCODE"}));
    EXPECT_THROW(batch::analyze("f", "f", "; Bounds: 0 0 1" + std::string(400, '0') + " 1"), std::out_of_range);
}

TEST(BatchAnalysis, UnsupportedCommandsAreReportedOncePerMessageWithTheirLine) {
    const batch::File file = batch::analyze("f", "f",
                                            "\n\nG21\nG90\n(G2 X5 Y5)\n; G91\nG2 X1 Y1 I1 J0\nG1 X2\nG3 X1 Y1 I1\n"
                                            "M6\nM7\nG54 G59.1\nG0 X1 Y1 G20 G91 G91.1 G92 G10 G28 G38.2 G18 G92.1");
    EXPECT_EQ(messages(file),
              (std::vector<std::string>{
                  "Line 5: G2/G3 arc moves are not supported in batch merge. Use linearized G0/G1 toolpaths.",
                  "Line 8: M6 is not in the supported batch merge subset.",
                  "Line 9: M7 is not in the supported batch merge subset.",
                  "Line 10: Work coordinate systems G54-G59 are not supported in batch merge.",
                  "Line 11: G20 inch unit mode is not supported.",
                  "Line 11: G91 relative coordinate mode is not supported.",
                  "Line 11: Arc center distance mode G90.1/G91.1 is not supported.",
                  "Line 11: G92 work offset change is not supported.",
                  "Line 11: G10 coordinate system write is not supported.",
                  "Line 11: Machine coordinate move G28/G30/G53 is not supported.",
                  "Line 11: Probe command G38.x is not supported in batch merge.",
                  "Line 11: G18.000 is not in the supported batch merge subset.",
                  "Line 11: G92.100 is not in the supported batch merge subset.",
              }));
    for (const json& e : file.errors) {
        EXPECT_EQ(e["code"], "UNSUPPORTED_GCODE");
        EXPECT_EQ(e["fileId"], "f");
    }
}

TEST(BatchAnalysis, ToolChangesAndSystemCommandsAreRefusedNotDropped) {
    const batch::File file = batch::analyze(
        "t6", "t6.gcode", "$KNIFE_REPL=#6\nG90\nG0 X1 Y1\n$knife_release\n$H\n$KNIFE_RELEASE (again)\nM30\n");
    EXPECT_EQ(messages(file),
              (std::vector<std::string>{std::string("Line 1: ") + batch::kToolChangeUnsupported,
                                        std::string("Line 5: ") + batch::kSystemCommandUnsupported}));
    // Refused commands stay in the content as written, so the report and the text keep the same
    // line numbers. Inside comments the same commands are ignored.
    EXPECT_EQ(file.content, "$KNIFE_REPL=#6\nG90\nG0 X1 Y1\n$knife_release\n$H\n$KNIFE_RELEASE (again)\nM30\n");
    EXPECT_TRUE(batch::analyze("f", "f", "(tool $KNIFE_REPL=#6)\n; $H\nG0 X1 Y1").errors.empty());
}

TEST(BatchAnalysis, DistinctMessagesAreBoundedPerFile) {
    std::string text = "G0 X1 Y1\n";
    for (int i = 0; i < 5000; ++i) {
        text += 'G';
        text += std::to_string(100 + i);
        text += '\n';
    }
    const batch::File file = batch::analyze("f", "f", text);
    ASSERT_EQ(file.errors.size(), batch::kMaxUnsupportedIssuesPerFile + 1);
    EXPECT_EQ(file.errors.back()["message"], std::string("Line 102: ") + batch::kFurtherUnsupported);
}

TEST(BatchHelpers, CodePartStrAndIssue) {
    // Removing a comment leaves the blanks on both sides, hence the two spaces. Parentheses do not
    // nest: the first closing one ends the comment. A semicolon inside them does not start a
    // comment, an unclosed one runs to the end, and a lone closing one stays.
    EXPECT_EQ(batch::code_part("G0 X1 (move) Y2"), "G0 X1  Y2");
    EXPECT_EQ(batch::code_part("G0 X1 (a (b) Y2 ; c"), "G0 X1  Y2");
    EXPECT_EQ(batch::code_part("G0 (a;b) X1 ; Y2"), "G0  X1");
    EXPECT_EQ(batch::code_part("(open"), "");
    EXPECT_EQ(batch::code_part("G0 X1) Y2"), "G0 X1) Y2");

    // A usable string comes back with its padding untouched. A string of blanks, another type, a
    // missing key or a value that is no object gives the fallback.
    const json member{{"name", "  padded  "}, {"blank", " \t "}, {"seven", 7}};
    EXPECT_EQ(batch::str(member, "name", "fb"), "  padded  ");
    EXPECT_EQ(batch::str(member, "blank", "fb"), "fb");
    EXPECT_EQ(batch::str(member, "seven", "fb"), "fb");
    EXPECT_EQ(batch::str(member, "missing", "fb"), "fb");
    EXPECT_EQ(batch::str(json::array(), "name", "fb"), "fb");

    EXPECT_EQ(batch::issue(nullptr, "NO_ITEMS", "m").dump(), R"({"code":"NO_ITEMS","fileId":null,"message":"m"})");
    EXPECT_EQ(batch::Bounds{}.json().dump(), R"({"maxX":null,"maxY":null,"minX":null,"minY":null,"valid":false})");
    // Equal minimum and maximum still count as valid. The extra parentheses are needed because the
    // preprocessor would split the macro arguments at the commas inside the braces.
    EXPECT_EQ((batch::Bounds{1, 2, 1, 2}.json().dump()), R"({"maxX":1.0,"maxY":2.0,"minX":1.0,"minY":2.0,"valid":true})");
}

}  // namespace

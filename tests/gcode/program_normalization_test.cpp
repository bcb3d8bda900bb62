/*
 * Checks the path from G-code text to a list of commands ready to send. normalize_gcode strips
 * comments, blank edges and empty lines and returns the commands, check_gcode gives the same
 * verdict and a count without returning the list, and validate_program judges a list that already
 * exists. One table of texts drives the first two, so they cannot drift apart unnoticed. Random
 * texts then tie normalize_gcode to validate_program and to the controller's own parser.
 */
#include "gcode/program_normalization.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/gcode_parser.hpp"
#include "support/thrown_message.hpp"

using palvorin::driver::check_gcode;
using palvorin::driver::kCommandNotPreparedMessage;
using palvorin::driver::kInvalidOrdinaryBytesMessage;
using palvorin::driver::kNoExecutableCommandMessage;
using palvorin::driver::normalize_gcode;
using palvorin::driver::validate_program;
using palvorin::test::thrown_message;

namespace {

// A command has to be shorter than the window: with 127, a command of 126 bytes passes and one of
// 127 is refused.
constexpr std::size_t kWindow = 127;

// A non-empty error decides the outcome, and expected is then not looked at.
struct NormalizeCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;  // when no error
    std::string error;                  // expected message, or empty
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NormalizeCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

// The plain TESTs further down use the same name without a clash, because the instantiated suite
// is registered as Texts/NormalizeGcode.
class NormalizeGcode : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeGcode, PreparesOrRefuses) {
    const NormalizeCase& c = GetParam();
    if (c.error.empty()) {
        EXPECT_EQ(normalize_gcode(c.text, kWindow), c.expected);
    } else {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { normalize_gcode(c.text, kWindow); }), c.error);
    }
}

// The checks alone refuse what normalization refuses, with its message, and
// count the commands it would return, showing each of them on the way.
TEST_P(NormalizeGcode, CheckingAloneAgrees) {
    const NormalizeCase& c = GetParam();
    if (c.error.empty()) {
        EXPECT_EQ(check_gcode(c.text, kWindow), c.expected.size());
        std::vector<std::string> visited;
        // The view is copied into a string at once, since it is only lent to the callback.
        EXPECT_EQ(check_gcode(c.text, kWindow, [&](std::string_view command) { visited.emplace_back(command); }),
                  c.expected.size());
        EXPECT_EQ(visited, c.expected);
    } else {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_gcode(c.text, kWindow); }), c.error);
    }
}

const std::string kBom = "\xEF\xBB\xBF";

// Length and byte checks apply to what is left after comments are removed: a comment may hold NUL
// or 100000 characters, while the same bytes in a command are refused. Removing (X99) from "X10
// (X99) Y5" leaves the blanks on both sides, hence two in a row. Texts with a NUL pass an explicit
// length, as the string constructor would otherwise stop at the first one. "G1 X" plus 122 digits
// makes 126 bytes, the longest command the window allows.
INSTANTIATE_TEST_SUITE_P(
    Texts, NormalizeGcode,
    ::testing::Values(
        NormalizeCase{"ByteOrderMark", kBom + "G0 X1", {"G0 X1"}, ""},
        NormalizeCase{"ByteOrderMarkInLine", "G0 X1" + kBom, {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"ByteOrderMarkTwice", kBom + kBom + "G0 X1", {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"CommentsBlankLinesAndPercent",
                      "%\n  G0 X0 (rapid)\r\n\r\n\t; note\nG1 X1 Y2 ; cut\n((a)b)G1 Z-1\n%\n",
                      {"G0 X0", "G1 X1 Y2", "G1 Z-1"},
                      ""},
        NormalizeCase{"CommentInsideKeepsBothBlanks", "G0 X10 (X99) Y5 ; Y77", {"G0 X10  Y5"}, ""},
        NormalizeCase{"LastLineWithoutLineFeed", "G0 X1\nG1 X2\r", {"G0 X1", "G1 X2"}, ""},
        NormalizeCase{"CarriageReturnsBeforeLineFeed", "G1 X1 \r\r\nG1 X2\r \n", {"G1 X1", "G1 X2"}, ""},
        NormalizeCase{"TabInsideCommand", "G1\tX1", {"G1\tX1"}, ""},
        NormalizeCase{"NulInsideComment", std::string("G1 X1 ;\0\x01\xFF", 11), {"G1 X1"}, ""},
        NormalizeCase{"OnlyComments", "; a\n(b)\n%\n\n  \t\n", {}, kNoExecutableCommandMessage},
        NormalizeCase{"EmptyText", "", {}, kNoExecutableCommandMessage},
        NormalizeCase{"OnlyByteOrderMark", kBom, {}, kNoExecutableCommandMessage},
        NormalizeCase{"CarriageReturnInsideCommand", "G1 X1\rY2\n", {}, kCommandNotPreparedMessage},
        // Carriage-return line ends: the comment would otherwise swallow
        // every command behind it and leave only "G0 X1".
        NormalizeCase{"CarriageReturnLineEndsAfterComment", "G0 X1\r; note\rG1 X5\rM30\r", {},
                      kCommandNotPreparedMessage},
        NormalizeCase{"CarriageReturnLineEndsInOpenParenthesis", "(header\rG1 X5\rM30", {},
                      kCommandNotPreparedMessage},
        NormalizeCase{"CommandOf126", "G1 X" + std::string(122, '1'), {"G1 X" + std::string(122, '1')}, ""},
        NormalizeCase{"CommandOf127", "G1 X" + std::string(123, '1'), {}, kCommandNotPreparedMessage},
        NormalizeCase{"LongCommentOnLongLine", "G1 X1 ;" + std::string(100000, 'c'), {"G1 X1"}, ""},
        NormalizeCase{"FeedHold", "G4 P1!", {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"CycleStart", "M3 S1000~", {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"StatusQuery", "G1 X1\n?\n", {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"NulInCommand", std::string("G1\0X1", 5), {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"Delete", "G1 X1\x7F", {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"AccentedLetter", "G1 X1 \xC3\xA9", {}, kInvalidOrdinaryBytesMessage},
        NormalizeCase{"VerticalTabIsNoLineBreak", "G1 X1\vG1 X2", {}, kInvalidOrdinaryBytesMessage}));

TEST(NormalizeGcode, WindowBelowTwoHasNoExecutableCommand) {
    // No command of at least one byte is shorter than 1, so such a window is reported as having
    // nothing to execute and not as a command that is too long. A window of 2 has room for one
    // byte, and G0 already needs two.
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { normalize_gcode("G", 1); }), kNoExecutableCommandMessage);
    EXPECT_EQ(normalize_gcode("G", 2), std::vector<std::string>{"G"});
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { normalize_gcode("G0", 2); }), kCommandNotPreparedMessage);
}

TEST(NormalizeGcode, HugeSingleLineIsRefusedUnlessItIsAComment) {
    const std::string long_command = "G1 X" + std::string(8u << 20, '1');
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { normalize_gcode(long_command, kWindow); }),
              kCommandNotPreparedMessage);
    // The parenthesis is never closed, so the comment runs to the end of the text; it is dropped
    // and the command before it still counts.
    const std::string long_comment = "G0 X1\n(" + std::string(8u << 20, 'x');
    EXPECT_EQ(normalize_gcode(long_comment, kWindow), std::vector<std::string>{"G0 X1"});
}

TEST(NormalizeGcode, ArbitraryBytesGiveAListThatValidatesOrOneOfTheMessages) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 400);
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<std::size_t>(length(random)), '\0');
        // Mostly G-code-like bytes, with a share of anything at all.
        for (char& c : text) {
            const int b = byte(random);
            c = b < 160 ? "G0123456789 XYZ.;()\n\r%-"[b % 24] : static_cast<char>(byte(random));
        }
        try {
            const std::vector<std::string> commands = normalize_gcode(text, kWindow);
            // Whatever normalize_gcode returns has to satisfy validate_program. An exception from
            // that second call is caught by the macro and reported, so it cannot slip into the
            // handler below, which accepts the same messages.
            EXPECT_NO_THROW(validate_program(commands, kWindow));
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message == kNoExecutableCommandMessage || message == kCommandNotPreparedMessage ||
                        message == kInvalidOrdinaryBytesMessage)
                << message;
        }
    }
}

// What the controller core's parser makes of a text (skip_empty and prepare
// on), checked with validate_program: the result normalize_gcode must give.
std::string ParserOutcome(const std::string& text, std::vector<std::string>& commands) {
    std::istringstream input(text);
    // Commands are appended to the caller's vector, which should therefore be empty. They stay
    // there even if validation refuses them, so the vector means something only when the returned
    // text is "<no exception>".
    const JobLines lines = GCodeParser::Parse(input, true, true).commands;
    for (std::size_t i = 0; i < lines.size(); ++i) commands.emplace_back(lines.Text(i));
    return thrown_message<std::invalid_argument>([&] { validate_program(commands, kWindow); });
}

// True when anything but blanks, tabs or further carriage returns follows a carriage return before
// the line ends. "G1 X1\rY2" counts, while "G1 X1 \r\r\n" and a carriage return at the very end do
// not.
bool HasBareCarriageReturn(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') continue;
        for (std::size_t j = i + 1; j < text.size() && text[j] != '\n'; ++j) {
            if (text[j] != ' ' && text[j] != '\t' && text[j] != '\r') return true;
        }
    }
    return false;
}

TEST(NormalizeGcode, ReadsLinesAsTheControllerParserDoes) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int> pick(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    // Line ends of both kinds, blanks around carriage returns, comments of
    // both kinds, '%' lines and now and then a byte that is refused.
    const std::vector<std::string> pieces = {"G1", " X2.5", "Y-3", "\t", "  ", ";", "(", ")", "%",
                                             "\n", "\n", "\r\n", " \r\r\n", "\r", "~"};
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    int compared = 0;
    int accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // At most 300 / 4 = 75 pieces, so lines and comments have room to interact while a failing
        // text stays readable.
        const int count = length(random) / 4;
        for (int i = 0; i < count; ++i) {
            text += pick(random) < 254 ? pieces[piece(random)] : std::string(1, static_cast<char>(pick(random)));
        }
        // normalize_gcode refuses such texts outright, even when the carriage return stands in a
        // comment, as the table above shows. Only the remaining texts are required to give the
        // same result on both sides.
        if (HasBareCarriageReturn(text)) continue;
        ++compared;
        std::vector<std::string> expected;
        const std::string outcome = ParserOutcome(text, expected);
        std::vector<std::string> actual;
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { actual = normalize_gcode(text, kWindow); }), outcome)
            << text;
        // After a refusal the lists may differ rightly: actual is still empty, while expected
        // holds the commands that failed validation.
        if (outcome == "<no exception>") {
            ++accepted;
            EXPECT_EQ(actual, expected) << text;
        }
    }
    // Most of the value lies in texts that were neither skipped nor refused; these bounds fail if
    // a change to the pieces leaves too few of them.
    EXPECT_GT(compared, 1000);
    EXPECT_GT(accepted, 100);
}

struct ValidateCase {
    const char* name;
    std::vector<std::string> commands;
    std::size_t window;
    std::string error;  // expected message, or empty for a valid list
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateProgram : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateProgram, ChecksEveryCommand) {
    const ValidateCase& c = GetParam();
    const std::string outcome =
        thrown_message<std::invalid_argument>([&] { validate_program(c.commands, c.window); });
    // thrown_message returns "<no exception>" when nothing is thrown, so an empty error is
    // translated to that text before comparing.
    EXPECT_EQ(outcome, c.error.empty() ? "<no exception>" : c.error);
}

// The list is judged as it stands and nothing is trimmed, so a blank at either end is an error
// here although normalize_gcode would remove it. A closing parenthesis without an opening one
// passes. Nine characters fit a window of 10 and ten do not, the same rule as for text.
INSTANTIATE_TEST_SUITE_P(
    Lists, ValidateProgram,
    ::testing::Values(
        ValidateCase{"Prepared", {"G0 X1", "G1\tX2 Y3", "$H", "G1 X1)"}, kWindow, ""},
        ValidateCase{"Empty", {}, kWindow, kNoExecutableCommandMessage},
        ValidateCase{"WindowOne", {"G"}, 1, kNoExecutableCommandMessage},
        ValidateCase{"EmptyCommand", {"G0 X1", ""}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"Comment", {"G1 X1 ; cut"}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"ParenthesisComment", {"G1 (a) X1"}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"LeadingBlank", {" G1 X1"}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"TrailingTab", {"G1 X1\t"}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"LineFeedInside", {"G1 X1\nG1 X2"}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"CarriageReturnInside", {"G1 X1\rG1 X2"}, kWindow, kCommandNotPreparedMessage},
        ValidateCase{"ExactlyBelowWindow", {std::string(9, 'G')}, 10, ""},
        ValidateCase{"WindowLong", {std::string(10, 'G')}, 10, kCommandNotPreparedMessage},
        // Preparation is checked before the bytes: the comment decides.
        ValidateCase{"CommentWithRealtimeByte", {"G1 X1 ;!"}, kWindow, kCommandNotPreparedMessage},
        // The first failing command decides.
        ValidateCase{"FirstFailureDecides", {"G1 X1~", "G1 ;"}, kWindow, kInvalidOrdinaryBytesMessage},
        ValidateCase{"ControlByte", {"G1 X1\x1B"}, kWindow, kInvalidOrdinaryBytesMessage},
        ValidateCase{"HighByte", {"G1 X\x80"}, kWindow, kInvalidOrdinaryBytesMessage}));

}  // namespace

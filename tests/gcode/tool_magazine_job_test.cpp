/*
 * Compares whole job texts, character for character, with golden strings. A job is the header for
 * its tool, the lines of the body without its own program end, and a common tail; a dual job puts
 * a tool change between two bodies. The constants at the top are shared by the composing tests, so
 * one change to a header or the tail shows up in many of them. Some jobs also go on through
 * normalize_gcode, to check which commands are left for streaming. Two parameterized suites hold
 * the refusals, with their exact messages, and the spellings of a program end.
 */
#include "gcode/tool_magazine_job.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gcode/program_normalization.hpp"
#include "support/case_name.hpp"
#include "support/thrown_message.hpp"

using palvorin::driver::compose_dual;
using palvorin::driver::compose_selected;
using palvorin::driver::compose_single;
using palvorin::driver::normalize_gcode;
using palvorin::driver::ToolMagazineConfiguration;
using palvorin::test::thrown_message;

namespace {

// Golden texts, written out in full.
const std::string kHeader5 =
    "; === FIRMWARE TOOL MAGAZINE ===\n"
    "; Select tool #5\n"
    "$KNIFE_REPL=#5\n"
    "G21\n"
    "G10 L2 P1 Z-72.000\n"
    "G54\n"
    "G90\n";
// Has no G21, G10 or G54, unlike the header for tool 5, but adds moves to X0 Y0 and to Z0. The
// same commands follow the tool change of a dual job.
const std::string kHeader6 =
    "; === FIRMWARE TOOL MAGAZINE ===\n"
    "; Select tool #6\n"
    "$KNIFE_REPL=#6\n"
    "G90\n"
    "G0 X0.000 Y0.00\n"
    "G0 Z0\n";
// The tail brings the only M30 of a job, which is why the program end of a body has to go: left in
// place it would end the job before the spindle stop and the tool release.
const std::string kTail = "M5\n$KNIFE_RELEASE\nM30\n";

const ToolMagazineConfiguration kFirstOnly{"A1", ""};
const ToolMagazineConfiguration kSecondOnly{"", "B2"};
const ToolMagazineConfiguration kBoth{"A1", "B2"};
const ToolMagazineConfiguration kNeither{"", ""};

TEST(ToolMagazineConfiguration, SlotIsSetByAnyCharacterOtherThanWhiteSpace) {
    // The extra parentheses are needed: the preprocessor does not group by braces, so the comma in
    // the initializer would otherwise split the macro argument in two.
    EXPECT_TRUE((ToolMagazineConfiguration{"x", ""}.has_first_tool_slot()));
    EXPECT_FALSE((ToolMagazineConfiguration{" \t\n\v\f\r", ""}.has_first_tool_slot()));
    EXPECT_FALSE((ToolMagazineConfiguration{"", ""}.has_second_tool_slot()));
    // A label of zero between spaces still sets the slot; the text is not read as a number or a
    // flag.
    EXPECT_TRUE((ToolMagazineConfiguration{"", " 0 "}.has_second_tool_slot()));
}

TEST(ComposeSingle, WrapsBodyWithoutItsProgramEnd) {
    EXPECT_EQ(compose_single("G0 X1\nM30", kFirstOnly), kHeader5 + "G0 X1\n" + kTail);
    // The empty last line after a final line feed is kept.
    EXPECT_EQ(compose_single("G0 X1\n", kFirstOnly), kHeader5 + "G0 X1\n\n" + kTail);
    // Lines are cut as normalization cuts them: at line feeds, one carriage
    // return before a line feed dropped; own spaces and blank lines stay.
    EXPECT_EQ(compose_single("  G0 X1\r\nG1 X2\n\n\r\nM2", kFirstOnly), kHeader5 + "  G0 X1\nG1 X2\n\n\n" + kTail);
    // A body with nothing but white space adds no line at all, not even a blank one, so the tail
    // follows the header directly. This differs from the blank last line kept behind a real
    // command above.
    EXPECT_EQ(compose_single("", kFirstOnly), kHeader5 + kTail);
    EXPECT_EQ(compose_single(" \n\t\r\n\v\f ", kFirstOnly), kHeader5 + kTail);
}

TEST(ComposeDual, ChangesToToolSixBetweenTheBodies) {
    const std::string expected = kHeader5 + "G1 X1\n" +
                                 "M5\n; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\n"
                                 "G90\nG0 X0.000 Y0.00\nG0 Z0\n" +
                                 "G1 X2\n" + kTail;
    // Both bodies lose their program end, in either letter case. An M30 left in the first one
    // would end the job before the second tool is loaded.
    EXPECT_EQ(compose_dual("G1 X1\nM30", "G1 X2\nm2", kBoth), expected);
    // Empty bodies are accepted here too, and the tool change is still written between them.
    EXPECT_EQ(compose_dual("", "", kBoth),
              kHeader5 + "M5\n; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\nG90\nG0 X0.000 Y0.00\nG0 Z0\n" + kTail);
}

TEST(ComposeSelected, UsesToolOfTheIdentity) {
    // The text is cut into "G1 X1", "M30" and an empty last line. Only the M30 goes, so the empty
    // line remains as the second line feed.
    EXPECT_EQ(compose_selected("G1 X1\nM30\n", kFirstOnly, 1), kHeader5 + "G1 X1\n\n" + kTail);
    EXPECT_EQ(compose_selected("G1 X1", kSecondOnly, 2), kHeader6 + "G1 X1\n" + kTail);
    // Only the slot of the identity is looked at.
    EXPECT_EQ(compose_selected("G1 X1", kBoth, 2), kHeader6 + "G1 X1\n" + kTail);
    // Guards the golden texts themselves by the length of their G-code part: 4 + 16 + 6 = 26 bytes
    // here, and 4 + 19 + 4 + 4 = 31 bytes for tool 5, line feeds included.
    EXPECT_EQ(kHeader6.size() - kHeader6.find("G90"), 26u);
    EXPECT_EQ(kHeader5.size() - kHeader5.find("G21"), 31u);
}

TEST(ComposedJob, NormalizesAsAStreamableProgram) {
    const std::string job = compose_dual("G0 X1 ; go\n(part)\nG1 Z-1 F300\nM30\n", "G1 X5\n", kBoth);
    // Comment lines, the comment behind G0 X1 and blank lines are gone, and M30 appears once, at
    // the very end, although the first body had its own.
    const std::vector<std::string> expected = {
        "$KNIFE_REPL=#5", "G21",   "G10 L2 P1 Z-72.000", "G54",   "G90",  "G0 X1",
        "G1 Z-1 F300",    "M5",    "$KNIFE_REPL=#6",     "G90",   "G0 X0.000 Y0.00",
        "G0 Z0",          "G1 X5", "M5",                 "$KNIFE_RELEASE", "M30"};
    EXPECT_EQ(normalize_gcode(job, 127), expected);
}

// A vertical tab or form feed inside a comment does not end the line: the
// text behind it stays in the comment and never becomes a command (here a
// 50 mm plunge).
TEST(ComposedJob, TextBehindAVerticalTabInACommentStaysInTheComment) {
    for (const char* body : {"G0 X0 ; note\vG1 Z-50\nG0 X1", "G0 X0 (note\fG1 Z-50)\nG0 X1"}) {
        const std::string job = compose_single(body, kFirstOnly);
        // Composing copies the comment with its odd byte unchanged; it is normalization, further
        // down, that takes the comment out.
        EXPECT_EQ(job, kHeader5 + body + "\n" + kTail);
        const std::vector<std::string> expected = {"$KNIFE_REPL=#5", "G21",  "G10 L2 P1 Z-72.000", "G54",
                                                   "G90",            "G0 X0", "G0 X1",             "M5",
                                                   "$KNIFE_RELEASE", "M30"};
        EXPECT_EQ(normalize_gcode(job, 127), expected) << palvorin::test::case_name(body);
    }
    // Outside a comment the byte is refused by normalization, as in any program.
    EXPECT_THROW(normalize_gcode(compose_single("G0 X0\vG1 Z-50", kFirstOnly), 127), std::invalid_argument);
}

// One refused call and the full text of its std::invalid_argument. The lambdas need no captures
// because the configurations they use have static storage.
struct RefusalCase {
    const char* name;
    std::function<void()> compose;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Failures then show the case name instead of raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ComposeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ComposeRefusal, Refuses) {
    EXPECT_EQ(thrown_message<std::invalid_argument>(GetParam().compose), GetParam().message);
}

// Expected for $KNIFE_RELEASE and for $KNIFE_REPL with a tool number, in any of the composing
// functions. Despite the wording, other $KNIFE commands pass, as KeepsOtherKnifeCommands shows.
const std::string kKnife = "Python machining body already contains $KNIFE controls";

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeRefusal,
    ::testing::Values(
        RefusalCase{"SingleWithoutSlots", [] { compose_single("G1", kNeither); },
                    "Single-tool job requires first_tool_slot"},
        RefusalCase{"SingleWithSecondOnly", [] { compose_single("G1", kSecondOnly); },
                    "Single-tool job requires first_tool_slot"},
        RefusalCase{"SingleWithBoth", [] { compose_single("G1", kBoth); },
                    "Second slot is configured but only one machining body was supplied"},
        RefusalCase{"SingleBlankLabels", [] { compose_single("G1", ToolMagazineConfiguration{" \t", ""}); },
                    "Single-tool job requires first_tool_slot"},
        RefusalCase{"DualFirstOnly", [] { compose_dual("G1", "G1", kFirstOnly); },
                    "Dual-tool job requires both tool slots"},
        RefusalCase{"DualSecondOnly", [] { compose_dual("G1", "G1", kSecondOnly); },
                    "Dual-tool job requires both tool slots"},
        RefusalCase{"SelectedZero", [] { compose_selected("G1", kBoth, 0); }, "Tool identity must be 1 or 2"},
        RefusalCase{"SelectedThree", [] { compose_selected("G1", kNeither, 3); }, "Tool identity must be 1 or 2"},
        RefusalCase{"SelectedOneWithoutSlot", [] { compose_selected("G1", kSecondOnly, 1); },
                    "Missing slot for selected cutter"},
        RefusalCase{"SelectedTwoWithoutSlot", [] { compose_selected("G1", kFirstOnly, 2); },
                    "Missing slot for selected cutter"},
        // Slot checks come before the body is looked at.
        RefusalCase{"SlotBeforeBody", [] { compose_single("$KNIFE_RELEASE", kNeither); },
                    "Single-tool job requires first_tool_slot"},
        RefusalCase{"ReleaseInSingle", [] { compose_single("G1 X1\n  $knife_release  \nG1 X2", kFirstOnly); },
                    kKnife},
        RefusalCase{"ReplaceInSelected", [] { compose_selected("$KNIFE_REPL = #5\r\n", kSecondOnly, 2); }, kKnife},
        RefusalCase{"ReplaceInSecondBody", [] { compose_dual("G1", "G0\n$KNIFE_REPL=#6", kBoth); }, kKnife},
        // A comment behind a knife command is removed before streaming: the
        // command would then run in the middle of the job.
        RefusalCase{"ReleaseWithComment", [] { compose_single("$KNIFE_RELEASE ; done", kFirstOnly); }, kKnife},
        RefusalCase{"ReplaceWithComment", [] { compose_single("(load)$KNIFE_REPL=#5", kFirstOnly); }, kKnife},
        // Carriage returns as line breaks, refused as normalization refuses them.
        RefusalCase{"BareCarriageReturns", [] { compose_single("G0 X1 ; a\rG1 Z-5", kFirstOnly); },
                    "Program command is not prepared or exceeds receive window"},
        // A program end with other words on its line: GRBL would run the move
        // and then end; the line is refused, named by its number.
        RefusalCase{"ProgramEndWithMove", [] { compose_single("G1 X1\n  M30 G1 X10\n", kFirstOnly); },
                    "Machining body combines the program end with other words; put them on a line of their own: "
                    "line 2: M30 G1 X10"},
        RefusalCase{"ProgramEndWithMoveInSecondBody", [] { compose_dual("G1 X1", "N7 m2 (x) G0 X0", kBoth); },
                    "Machining body combines the program end with other words; put them on a line of their own: "
                    "line 1: N7 m2 (x) G0 X0"}));

// Neither line releases a tool or names one to load: the replace command has no number behind its
// #. Both are copied as they stand, followed by the blank last line.
TEST(ComposeSingle, KeepsOtherKnifeCommands) {
    EXPECT_EQ(compose_single("$KNIFE_INFO\n$KNIFE_REPL=#\n", kFirstOnly),
              kHeader5 + "$KNIFE_INFO\n$KNIFE_REPL=#\n\n" + kTail);
}

// What happens to a line: dropped leaves out that line alone, kept copies it unchanged, and
// refused makes the whole composition throw.
enum class End { dropped, kept, refused };

struct EndCase {
    std::string line;
    End outcome;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << palvorin::test::case_name(c.line); }

class ProgramEndLine : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEndLine, IsDroppedOnlyWhenItEndsTheProgram) {
    const EndCase& c = GetParam();
    const std::string body = "G1 X1\n" + c.line + "\nG1 X2";
    if (c.outcome == End::refused) {
        // The message quotes the line without its leading blanks, so a refused case must not start
        // with any or this comparison fails.
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { compose_single(body, kFirstOnly); }),
                  std::string(palvorin::driver::kBodyProgramEndWithWordsMessage) + "2: " + c.line);
        return;
    }
    // With M2 the two moves remain; with M20 all three lines do.
    const std::string kept = c.outcome == End::dropped ? "G1 X1\nG1 X2\n" : "G1 X1\n" + c.line + "\nG1 X2\n";
    EXPECT_EQ(compose_single(body, kFirstOnly), kHeader5 + kept + kTail);
}

// A program end counts only at the start of a line, after an optional N with digits; a comment or
// another word before it means the line is kept. A digit, letter or underscore right behind the
// number makes it a different word, so M021 and M2_ are kept. Once the end is recognized, only
// comments and white space may follow, even an unclosed comment; anything else is refused, down to
// the single minus of "M30-".
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramEndLine,
    ::testing::Values(EndCase{"M2", End::dropped}, EndCase{"m30", End::dropped}, EndCase{"M02 (end)", End::dropped},
                      EndCase{"M2;", End::dropped}, EndCase{"M30\t", End::dropped},
                      EndCase{"N120 M30", End::dropped}, EndCase{"N5 M2", End::dropped},
                      EndCase{"n10m30", End::dropped}, EndCase{"M30 (a)(b) ; c", End::dropped},
                      EndCase{"M30 (open", End::dropped}, EndCase{"M20", End::kept}, EndCase{"M300", End::kept},
                      EndCase{"M021", End::kept}, EndCase{"M2X", End::kept}, EndCase{"M2_", End::kept},
                      EndCase{"M 2", End::kept}, EndCase{"M3", End::kept}, EndCase{"M30A", End::kept},
                      EndCase{"M", End::kept}, EndCase{"N5", End::kept}, EndCase{"N M2", End::kept},
                      EndCase{"N5 G1 X1", End::kept}, EndCase{"G0 M30", End::kept}, EndCase{"(x) M30", End::kept},
                      EndCase{"M30 G1 X10", End::refused}, EndCase{"M2 (end) G0 Z5", End::refused},
                      EndCase{"N3 M30 X1", End::refused}, EndCase{"M30-", End::refused},
                      EndCase{"M30 ; a\vG1 Z-50", End::dropped}));

}  // namespace

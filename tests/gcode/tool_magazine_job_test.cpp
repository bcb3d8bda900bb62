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
const std::string kHeader6 =
    "; === FIRMWARE TOOL MAGAZINE ===\n"
    "; Select tool #6\n"
    "$KNIFE_REPL=#6\n"
    "G90\n"
    "G0 X0.000 Y0.00\n"
    "G0 Z0\n";
const std::string kTail = "M5\n$KNIFE_RELEASE\nM30\n";

const ToolMagazineConfiguration kFirstOnly{"A1", ""};
const ToolMagazineConfiguration kSecondOnly{"", "B2"};
const ToolMagazineConfiguration kBoth{"A1", "B2"};
const ToolMagazineConfiguration kNeither{"", ""};

TEST(ToolMagazineConfiguration, SlotIsSetByAnyCharacterOtherThanWhiteSpace) {
    EXPECT_TRUE((ToolMagazineConfiguration{"x", ""}.has_first_tool_slot()));
    EXPECT_FALSE((ToolMagazineConfiguration{" \t\n\v\f\r", ""}.has_first_tool_slot()));
    EXPECT_FALSE((ToolMagazineConfiguration{"", ""}.has_second_tool_slot()));
    EXPECT_TRUE((ToolMagazineConfiguration{"", " 0 "}.has_second_tool_slot()));
}

TEST(ComposeSingle, WrapsBodyWithoutItsProgramEnd) {
    EXPECT_EQ(compose_single("G0 X1\nM30", kFirstOnly), kHeader5 + "G0 X1\n" + kTail);
    // The empty last line after a final line feed is kept.
    EXPECT_EQ(compose_single("G0 X1\n", kFirstOnly), kHeader5 + "G0 X1\n\n" + kTail);
    // Line breaks of every kind become line feeds; own spaces and blank
    // lines stay.
    EXPECT_EQ(compose_single("  G0 X1\r\nG1 X2\rG1 X3\vG1 X4\fG1 X5\n\n\r\r\nM2", kFirstOnly),
              kHeader5 + "  G0 X1\nG1 X2\nG1 X3\nG1 X4\nG1 X5\n\n\n\n" + kTail);
    EXPECT_EQ(compose_single("", kFirstOnly), kHeader5 + kTail);
    EXPECT_EQ(compose_single(" \n\t\r\n\v\f ", kFirstOnly), kHeader5 + kTail);
}

TEST(ComposeDual, ChangesToToolSixBetweenTheBodies) {
    const std::string expected = kHeader5 + "G1 X1\n" +
                                 "M5\n; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\n"
                                 "G90\nG0 X0.000 Y0.00\nG0 Z0\n" +
                                 "G1 X2\n" + kTail;
    EXPECT_EQ(compose_dual("G1 X1\nM30", "G1 X2\nm2", kBoth), expected);
    EXPECT_EQ(compose_dual("", "", kBoth),
              kHeader5 + "M5\n; === FIRMWARE TOOL CHANGE ===\n$KNIFE_REPL=#6\nG90\nG0 X0.000 Y0.00\nG0 Z0\n" + kTail);
}

TEST(ComposeSelected, UsesToolOfTheIdentity) {
    EXPECT_EQ(compose_selected("G1 X1\nM30\n", kFirstOnly, 1), kHeader5 + "G1 X1\n\n" + kTail);
    EXPECT_EQ(compose_selected("G1 X1", kSecondOnly, 2), kHeader6 + "G1 X1\n" + kTail);
    // Only the slot of the identity is looked at.
    EXPECT_EQ(compose_selected("G1 X1", kBoth, 2), kHeader6 + "G1 X1\n" + kTail);
    EXPECT_EQ(kHeader6.size() - kHeader6.find("G90"), 26u);
    EXPECT_EQ(kHeader5.size() - kHeader5.find("G21"), 31u);
}

TEST(ComposedJob, NormalizesAsAStreamableProgram) {
    const std::string job = compose_dual("G0 X1 ; go\n(part)\nG1 Z-1 F300\nM30\n", "G1 X5\n", kBoth);
    const std::vector<std::string> expected = {
        "$KNIFE_REPL=#5", "G21",   "G10 L2 P1 Z-72.000", "G54",   "G90",  "G0 X1",
        "G1 Z-1 F300",    "M5",    "$KNIFE_REPL=#6",     "G90",   "G0 X0.000 Y0.00",
        "G0 Z0",          "G1 X5", "M5",                 "$KNIFE_RELEASE", "M30"};
    EXPECT_EQ(normalize_gcode(job, 127), expected);
}

struct RefusalCase {
    const char* name;
    std::function<void()> compose;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ComposeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ComposeRefusal, Refuses) {
    EXPECT_EQ(thrown_message<std::invalid_argument>(GetParam().compose), GetParam().message);
}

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
        RefusalCase{"ReplaceWithComment", [] { compose_single("(load)$KNIFE_REPL=#5", kFirstOnly); }, kKnife}));

TEST(ComposeSingle, KeepsOtherKnifeCommands) {
    EXPECT_EQ(compose_single("$KNIFE_INFO\n$KNIFE_REPL=#\n", kFirstOnly),
              kHeader5 + "$KNIFE_INFO\n$KNIFE_REPL=#\n\n" + kTail);
}

struct EndCase {
    std::string line;
    bool dropped;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << palvorin::test::case_name(c.line); }

class ProgramEndLine : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEndLine, IsDroppedOnlyWhenItEndsTheProgram) {
    const EndCase& c = GetParam();
    const std::string body = "G1 X1\n" + c.line + "\nG1 X2";
    const std::string kept = c.dropped ? "G1 X1\nG1 X2\n" : "G1 X1\n" + c.line + "\nG1 X2\n";
    EXPECT_EQ(compose_single(body, kFirstOnly), kHeader5 + kept + kTail);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramEndLine,
    ::testing::Values(EndCase{"M2", true}, EndCase{"m30", true}, EndCase{"M02 (end)", true},
                      EndCase{"M2;", true}, EndCase{"  M30\t", true}, EndCase{"N120 M30", true},
                      EndCase{"N5 M2", true}, EndCase{"n10m30", true}, EndCase{"M30-", true},
                      EndCase{"M20", false}, EndCase{"M300", false}, EndCase{"M021", false},
                      EndCase{"M2X", false}, EndCase{"M2_", false}, EndCase{"M 2", false}, EndCase{"M3", false},
                      EndCase{"M30A", false}, EndCase{"M", false}, EndCase{"N5", false}, EndCase{"N M2", false},
                      EndCase{"N5 G1 X1", false}, EndCase{"G0 M30", false}, EndCase{"(x) M30", false}));

}  // namespace

/*
 * Checks the classifiers that pick out tool commands, commands that must be sent singly, and
 * program ends. The tool cases run as a parameterized suite and are compared with
 * CncStreamingPolicy on the same line, so the two cannot drift apart unnoticed. The other tests
 * pass parts of a longer string, to show that reading stops at the end of the view.
 */
#include "gcode/command_classification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "controller/cnc_streaming_policy.hpp"
#include "support/case_name.hpp"

using palvorin::driver::classify_tool_command;
using palvorin::driver::is_program_end_command;
using palvorin::driver::requires_single_step;
using palvorin::driver::ToolCommandKind;

namespace {

// The line is a std::string because one case holds a NUL character, which a plain C string would
// end at.
struct ToolCase {
    std::string line;
    ToolCommandKind expected;
};

// GoogleTest finds this function by argument lookup, so it has to stay in the same namespace as
// ToolCase.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << palvorin::test::case_name(c.line); }

class ClassifyToolCommand : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ClassifyToolCommand, Classifies) {
    const ToolCase& c = GetParam();
    EXPECT_EQ(classify_tool_command(c.line), c.expected);
    // The streaming policy's tool-change test must agree on every line.
    EXPECT_EQ(CncStreamingPolicy::IsToolChangeCommand(c.line), c.expected != ToolCommandKind::none);
}

// Letter case is ignored, and spaces, tabs and line ends are skipped even inside a word, but a
// vertical tab is not. The tool number needs at least one digit and has no upper length; thirty
// digits pass, so it cannot depend on fitting an integer. Anything left over after the command, be
// it a comment, a second command or a NUL, makes it none. The explicit length 15 is the 14 visible
// characters plus that NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyToolCommand,
    ::testing::Values(ToolCase{" $knife_repl = # 12 \r\n", ToolCommandKind::knife_replace},
                      ToolCase{"$KNIFE_REPL=#5", ToolCommandKind::knife_replace},
                      ToolCase{"$KNIFE_REPL=#007", ToolCommandKind::knife_replace},
                      ToolCase{"$KNIFE_REPL=#123456789012345678901234567890", ToolCommandKind::knife_replace},
                      ToolCase{"\t$KN IFE_RE\tPL=#1", ToolCommandKind::knife_replace},
                      ToolCase{"$knife_release", ToolCommandKind::knife_release},
                      ToolCase{"\n $KNIFE_RELEASE \r", ToolCommandKind::knife_release},
                      ToolCase{"$KNIFE_REPL=#", ToolCommandKind::none},
                      ToolCase{"$KNIFE_REPL=#5A", ToolCommandKind::none},
                      ToolCase{"$KNIFE_REPL=#5 ;load", ToolCommandKind::none},
                      ToolCase{"$KNIFE_REPL=5", ToolCommandKind::none},
                      ToolCase{"$KNIFE_RELEASE;x", ToolCommandKind::none},
                      ToolCase{"$KNIFE_RELEASEX", ToolCommandKind::none},
                      ToolCase{"$KNIFE_RELEAS", ToolCommandKind::none},
                      ToolCase{"$KNIFE_RE", ToolCommandKind::none}, ToolCase{"$KNIFE_INFO", ToolCommandKind::none},
                      ToolCase{"$KNIFE_STATUS", ToolCommandKind::none},
                      ToolCase{"$KNIFE_RELEASE\n$H", ToolCommandKind::none},
                      ToolCase{"$KNIFE_REPL=#\v5", ToolCommandKind::none},
                      ToolCase{std::string("$KNIFE_REPL=#5\0", 15), ToolCommandKind::none},
                      ToolCase{"", ToolCommandKind::none}, ToolCase{" \t\r\n", ToolCommandKind::none},
                      ToolCase{"G0 X1", ToolCommandKind::none}));

TEST(ClassifyToolCommand, ReadsOnlyTheGivenView) {
    const std::string text = "$KNIFE_REPL=#5X";
    // The first 14 characters end right after the 5. Reading one further would meet the X and give
    // none, as the full text does.
    EXPECT_EQ(classify_tool_command(std::string_view(text).substr(0, 14)), ToolCommandKind::knife_replace);
    EXPECT_EQ(classify_tool_command(std::string_view(text)), ToolCommandKind::none);
}

TEST(StreamingClassifiers, AnswerAsTheStreamingPolicyOnViews) {
    // Views that are not whole strings: the classifiers must stop at the
    // view's end, not at the text's.
    const std::string text = "$10=255 M30 G0 X0 (G54)";
    const std::string_view view(text);
    EXPECT_TRUE(requires_single_step(view.substr(0, 7)));
    // This view starts at G0, and the G54 in it stands inside a comment, so it does not count.
    EXPECT_FALSE(requires_single_step(view.substr(12)));
    EXPECT_TRUE(requires_single_step("N10 G10 L20 P1 X0"));
    EXPECT_FALSE(requires_single_step("$J=G91 X1 F100"));
    EXPECT_TRUE(is_program_end_command(view.substr(8, 3)));
    // The two-character view reads M3, which ends no program. Looking past its end would find the
    // 0 and wrongly see M30.
    EXPECT_FALSE(is_program_end_command(view.substr(8, 2)));
    EXPECT_TRUE(is_program_end_command("G0 X0 M 2"));
    EXPECT_FALSE(is_program_end_command("(M30)"));
}

}  // namespace

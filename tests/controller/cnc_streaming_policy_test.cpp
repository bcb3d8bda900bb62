/*
 * Checks how the streaming policy classifies single lines of text: tool changes, lines that must
 * go alone, program ends, lines that may leave the machine moving, lines GRBL runs only at rest,
 * and what a line did to the settings. The yes or no questions share one case type, and each has
 * its own fixture and table. The settings question has three answers and is asked in two steps,
 * first reducing the line to what GRBL takes in, then classifying the result. The calls are static
 * and hold no state here, so the cases are independent of each other.
 */
#include "controller/cnc_streaming_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One line of text and the answer expected for it. The text is a std::string, so a case can also
// hold control characters or line ends exactly as they might reach the policy.
struct Case {
    std::string text;
    bool expected;
};

// The quotes make blank cases readable in a failure message, where "" and a text of spaces would
// otherwise look the same.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Every question needs a fixture of its own, because GoogleTest runs each table against all tests
// of the suite it is attached to. The same text may well have different answers: "$H" runs only at
// rest, yet it need not go alone and its "ok" does not prove that the machine stands.
class CncStreamingPolicyToolChange : public ::testing::TestWithParam<Case> {};
class CncStreamingPolicySingleStep : public ::testing::TestWithParam<Case> {};
class CncStreamingPolicyProgramEnd : public ::testing::TestWithParam<Case> {};
class CncStreamingPolicyMotion : public ::testing::TestWithParam<Case> {};
class CncStreamingPolicyRunsOnlyAtRest : public ::testing::TestWithParam<Case> {};
class CncStreamingPolicyLeavesMachineAtRest : public ::testing::TestWithParam<Case> {};

// The text has to be one of the two tool change commands as a whole. A line that only begins like
// one is not a tool change.
TEST_P(CncStreamingPolicyToolChange, Classifies) {
    EXPECT_EQ(CncStreamingPolicy::IsToolChangeCommand(GetParam().text), GetParam().expected);
}

// True for a line that must have nothing else in flight while GRBL works on it. The stream waits
// for an empty window before such a line and for its "ok" after it.
TEST_P(CncStreamingPolicySingleStep, Classifies) {
    EXPECT_EQ(CncStreamingPolicy::RequiresSingleStep(GetParam().text), GetParam().expected);
}

// True for a line after which the rest of the program must not be sent. The word may stand
// anywhere on the line outside a comment.
TEST_P(CncStreamingPolicyProgramEnd, Classifies) {
    EXPECT_EQ(CncStreamingPolicy::IsProgramEndCommand(GetParam().text), GetParam().expected);
}

// Asks about motion that may go on after the "ok". GRBL acknowledges a move when it is planned,
// not when it is finished, but answers "$H" only once homing is done, so homing gives false here.
TEST_P(CncStreamingPolicyMotion, Classifies) {
    EXPECT_EQ(CncStreamingPolicy::MaySetMachineMoving(GetParam().text), GetParam().expected);
}

// This concerns the state GRBL needs before the line. It says nothing about motion afterwards:
// "$SLP" needs a standing machine and still does not count as leaving one at rest.
TEST_P(CncStreamingPolicyRunsOnlyAtRest, Classifies) {
    EXPECT_EQ(CncStreamingPolicy::RunsOnlyAtRest(GetParam().text), GetParam().expected);
}

// Not the reverse of MaySetMachineMoving. "G4 P1" and "M3 S1000" give false to both questions:
// they start no motion, yet they are not on the short list of lines whose "ok" proves rest. A text
// in doubt belongs on the false side.
TEST_P(CncStreamingPolicyLeavesMachineAtRest, Classifies) {
    EXPECT_EQ(CncStreamingPolicy::LeavesMachineAtRest(GetParam().text), GetParam().expected);
}

// GRBL runs these "$" lines only while the machine stands in Idle or Alarm
// (error:8 while moves run or are planned), read as GRBL takes them in.
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicyRunsOnlyAtRest,
    ::testing::Values(Case{"$H", true}, Case{"$h", true}, Case{"$HX", true}, Case{" $ H (home)\n", true},
                      Case{"$/H", true}, Case{"$$", true}, Case{"$#", true}, Case{"$I", true}, Case{"$I=ABC", true},
                      Case{"$N", true}, Case{"$N0=G20", true}, Case{"$120=500", true}, Case{"$120.0=5", true},
                      Case{"$RST=#", true}, Case{"$SLP", true}, Case{"$C", true}, Case{"$RCP=SAVE", true},
                      Case{"$", false}, Case{"$G", false}, Case{"$X", false}, Case{"$x", false},
                      Case{"$J=G91 X1 F100", false}, Case{"$KNIFE_REPL=#3", false}, Case{"$KNIFE_RELEASE", false},
                      Case{"G1 X10 F100", false}, Case{"G28", false}, Case{"M5", false}, Case{"(no $H here)", false},
                      Case{"G0 X1 ; $H", false}, Case{"", false}));

// An "ok" to these leaves a machine that stood standing; the others may set
// it moving (a move, a jog, a tool change, the start-up lines GRBL runs
// after homing) or are not GRBL's.
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicyLeavesMachineAtRest,
    ::testing::Values(Case{"", true}, Case{"\n", true}, Case{"(comment)", true}, Case{"$", true}, Case{"$$", true},
                      Case{"$#", true}, Case{"$G", true}, Case{"$I", true}, Case{"$I=ABC", true}, Case{"$N", true},
                      Case{"$N0=G0 X10", true}, Case{"$X", true}, Case{"$C", true}, Case{"$RST=*", true},
                      Case{"$110=5000", true}, Case{"$+120=5", true}, Case{" $ 32 = 1\n", true},
                      Case{"$H", false}, Case{"$HX", false}, Case{"$J=G91 X1 F100", false}, Case{"$SLP", false},
                      Case{"$KNIFE_REPL=#3", false}, Case{"$RCP=SAVE", false}, Case{"$NX", false},
                      Case{"G1 X10 F100", false}, Case{"M3 S1000", false}, Case{"G4 P1", false}, Case{"G21", false}));

// Case, outer blanks and blanks inside the command do not matter, so "$KNIFE_RE PL=#1" counts. The
// replace form needs "#" and digits only, which rules out "#", "#5A" and a bare 5. The release
// form takes no value. A second line in the same text makes the whole text fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicyToolChange,
    ::testing::Values(Case{"$KNIFE_RELEASE", true}, Case{" \t$KNIFE_RELEASE\r\n", true},
                      Case{"$knife_release", true}, Case{"$KNIFE_REPL=#3", true}, Case{"$knife_repl = #12", true},
                      Case{"$KNIFE_REPL=#007\n", true}, Case{"$KNIFE_RE PL=#1", true},
                      Case{"$KNIFE_RELEASE=1", false}, Case{"$KNIFE_REPL=#", false}, Case{"$KNIFE_REPL=#5A", false},
                      Case{"$KNIFE_REPL=5", false}, Case{"KNIFE_RELEASE", false}, Case{"", false},
                      Case{" \r\n", false}, Case{"$KNIFE_RELEASE\n$H", false}, Case{"M6 T1", false}));

// Words are compared by their number, not by how they begin: "g010" is G10, while "G100" and "G5"
// are something else. A line number in front does not hide the command, as in "n5 $$". The content
// of a jog is not searched, so the G28 in "$J=G91 G28 X1" does not count. G28, G30 and G54 to G59
// are listed because GRBL reads their stored positions from EEPROM.
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicySingleStep,
    ::testing::Values(Case{"$$", true}, Case{"$#", true}, Case{"$I", true}, Case{"$N", true}, Case{"$I=ABC", true},
                      Case{"$RST=#", true}, Case{"$RST=*", true}, Case{"$10=255", true}, Case{"$N0=G20", true},
                      Case{" $ 110 = 500\n", true}, Case{"n5 $$", true}, Case{"N10 G10 L20 P1 X0", true},
                      Case{"g010 l2 p1", true}, Case{"G28", true}, Case{"G28.1", true}, Case{"G30", true},
                      Case{"G0 X1 G54", true}, Case{"G59", true}, Case{"G55(comment)", true},
                      Case{"G0 X0 (G54)", false}, Case{"G0 X0 ((G54) G55)", false}, Case{"G0 X0 ; G54", false},
                      Case{"G92 X0", false}, Case{"G53 G0 X0", false}, Case{"G1 X10 F100", false},
                      Case{"G100", false}, Case{"G5", false}, Case{"G", false}, Case{"$H", false}, Case{"$X", false},
                      Case{"$G", false}, Case{"$C", false}, Case{"$J=G91 X1 F100", false},
                      Case{"$J=G91 G28 X1", false}, Case{"$KNIFE_REPL=#3", false}, Case{"$KNIFE_RELEASE", false},
                      Case{"$SLP", false}, Case{"$RCP=SAVE", false}, Case{"$HX", false}, Case{"", false},
                      // GRBL reads a setting's number as a decimal with a sign
                      // and a point, and drops '/': these write settings (and
                      // GRBL writes its EEPROM meanwhile), so they go alone.
                      Case{"$120.0=5", true}, Case{"$+120=5", true}, Case{"$1/20=5", true},
                      Case{"/$120=5", true}, Case{"$0000000120=5", true}, Case{"$RST=/$", true},
                      // GRBL drops blanks, control characters and '/' from
                      // every line: these write a start-up line, the build
                      // info, the offsets (and reset the board), and "$$"
                      // and "$#" print what a streamed line may cut into.
                      Case{"$N/1=G0X0", true}, Case{"$N1/=G0X0", true}, Case{"$/I=ABC", true},
                      Case{"$/RST=#", true}, Case{std::string("$\x01$"), true},
                      Case{"/$#", true}, Case{"$ /N", true},
                      // A "$" line the driver cannot read may be one as well.
                      Case{"$II", true}, Case{"$N=", true}, Case{"$=5", true}));

// The number has to match as a whole, so "M20" and "M300" are no program ends. A blank or tab
// between the letter and the number is allowed. A comment ends at its first ")": in "((M3) M2" the
// M2 is outside and counts, while in "(M30" the comment stays open and covers the rest.
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicyProgramEnd,
    ::testing::Values(Case{"M30", true}, Case{"m2", true}, Case{"M02", true}, Case{"M002", true},
                      Case{"G0 X0 M 2", true}, Case{"M\t30", true}, Case{"M5 M30", true}, Case{"(a) M2", true},
                      Case{"((M3) M2", true}, Case{"M20", false}, Case{"M300", false}, Case{"M030", false},
                      Case{"M3", false}, Case{"M", false}, Case{"(M30)", false}, Case{"; M2", false},
                      Case{"G0 X0 ; M30", false}, Case{"(M30", false}, Case{"", false}));

// What GRBL may still be moving after it answered the line "ok".
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicyMotion,
    ::testing::Values(Case{"$J=G91 G21 X10 F500\n", true}, Case{"$j=g91 z-1 f100", true}, Case{"G0 X10", true},
                      Case{"g1 y-2.5 f300\n", true}, Case{"X5", true}, Case{"G2 I5 F100", true},
                      Case{"G3 X1 Y1 R2", true}, Case{"G38.2 Z-10 F50", true}, Case{"G53 G0 Z0", true},
                      Case{"G28", true}, Case{"G30", true}, Case{"G028 Z5", true}, Case{"N10 G1 A90", true},
                      Case{"$H", false}, Case{"$X", false}, Case{"$$", false}, Case{"$I", false},
                      Case{"$110=500", false}, Case{"$KNIFE_REPL=#3", false}, Case{"M3 S1000", false},
                      Case{"M5", false}, Case{"G4 P1", false}, Case{"G1 F100", false}, Case{"G21 G90", false},
                      Case{"G10 L20 P1 X0 Y0", false}, Case{"G92 X0 Y0", false}, Case{"G43.1 Z2", false},
                      Case{"G280", false}, Case{"G0 (X10)", false}, Case{"M8 ; G0 X1", false}, Case{"", false},
                      Case{" \r\n", false}));

// What a line the board acknowledged did to its settings, decided on the
// line as GRBL 1.1 takes it in.
using Effect = CncStreamingPolicy::SettingsEffect;

// Three answers are needed in place of true and false. Write means that the number and value can
// be taken from the line, Unknown that settings may have changed in a way the line does not tell,
// and None that they stay as they were.
struct SettingsCase {
    std::string text;
    Effect expected;
};

// A separate overload, because the one for Case does not accept this type. It shows the raw text,
// while the test adds the reduced form to its message.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Has its own parameter type, since the expected answer here is an Effect and not a bool.
class CncStreamingPolicySettings : public ::testing::TestWithParam<SettingsCase> {};

// SettingsEffectOf is given the reduced text, not the raw line, so both steps are tested together.
// "$1/20=5" becomes "$120=5" and then counts as a Write. Printing the reduced text on a failure
// shows which of the two steps went wrong.
TEST_P(CncStreamingPolicySettings, Classifies) {
    const std::string taken = CncStreamingPolicy::AsGrblTakesIt(GetParam().text);
    EXPECT_EQ(CncStreamingPolicy::SettingsEffectOf(taken), GetParam().expected) << taken;
}

// The limit of eight digits counts leading zeros and decimals: "2500.000" has seven and is a
// Write, "1234.56789" and "000000005" have nine and are Unknown. Setting numbers run from 0 to 255
// without extra zeros, so "$0" is plain and "$00" and "$256" are not. A "$" line that is not
// recognised, such as "$ZAP", is Unknown and not None, so that a change of settings is not missed.
// Of the restores, only "$RST=#" leaves the settings alone.
INSTANTIATE_TEST_SUITE_P(
    Texts, CncStreamingPolicySettings,
    ::testing::Values(
        // GRBL's plain form: learnt as written.
        SettingsCase{"$120=500", Effect::Write}, SettingsCase{"$120 = 500\n", Effect::Write},
        SettingsCase{"$0=10", Effect::Write}, SettingsCase{"$13=1", Effect::Write},
        SettingsCase{"$122=2500.000", Effect::Write}, SettingsCase{"$121=0012.5", Effect::Write},
        SettingsCase{"$255=1", Effect::Write}, SettingsCase{"$120=10 (x) ; fast", Effect::Write},
        // GRBL drops every '/': this writes $120 as plainly.
        SettingsCase{"$1/20=5", Effect::Write},
        // Restores of the defaults, and writes GRBL reads otherwise than
        // they look (the number as a decimal, eight digits at most).
        SettingsCase{"$RST=$", Effect::Unknown}, SettingsCase{"$RST=*\n", Effect::Unknown},
        SettingsCase{"$rst=$", Effect::Unknown}, SettingsCase{" $ RST = * ; all of it", Effect::Unknown},
        SettingsCase{"$RST=/$", Effect::Unknown}, SettingsCase{"/$RST=$", Effect::Unknown},
        SettingsCase{"(note) $RST=$", Effect::Unknown}, SettingsCase{"(a(b) $RST=$)", Effect::Unknown},
        SettingsCase{"$RST=$$", Effect::Unknown}, SettingsCase{"$RST=", Effect::Unknown},
        SettingsCase{"$RST", Effect::Unknown}, SettingsCase{"$120.0=5", Effect::Unknown},
        SettingsCase{"$120.5=5", Effect::Unknown}, SettingsCase{"$+120=5", Effect::Unknown},
        SettingsCase{"$-0=5", Effect::Unknown}, SettingsCase{"$.5=5", Effect::Unknown},
        SettingsCase{"$0000000120=5", Effect::Unknown}, SettingsCase{"$0120=5", Effect::Unknown},
        SettingsCase{"$00=5", Effect::Unknown}, SettingsCase{"$256=5", Effect::Unknown},
        SettingsCase{"$1200=5", Effect::Unknown}, SettingsCase{"$120=", Effect::Unknown},
        SettingsCase{"$120=-5", Effect::Unknown}, SettingsCase{"$120=+5", Effect::Unknown},
        SettingsCase{"$120=1e3", Effect::Unknown}, SettingsCase{"$120=.5", Effect::Unknown},
        SettingsCase{"$120=5.", Effect::Unknown}, SettingsCase{"$120=1.2.3", Effect::Unknown},
        SettingsCase{"$120=123456789", Effect::Unknown}, SettingsCase{"$120=000000005", Effect::Unknown},
        SettingsCase{"$120=1234.56789", Effect::Unknown}, SettingsCase{"$120=5=6", Effect::Unknown},
        SettingsCase{"$=5", Effect::Unknown}, SettingsCase{"$HELLO", Effect::Unknown},
        SettingsCase{"$XY", Effect::Unknown}, SettingsCase{"$N=", Effect::Unknown},
        SettingsCase{"$KNIFE_REPL=#", Effect::Unknown}, SettingsCase{"$ZAP", Effect::Unknown},
        // Commands that write no setting.
        SettingsCase{"$RST=#", Effect::None}, SettingsCase{"$rst = #", Effect::None},
        SettingsCase{"$$", Effect::None}, SettingsCase{"$", Effect::None}, SettingsCase{"$#", Effect::None},
        SettingsCase{"$G", Effect::None}, SettingsCase{"$X", Effect::None}, SettingsCase{"$H", Effect::None},
        SettingsCase{"$HZ", Effect::None}, SettingsCase{"$C", Effect::None}, SettingsCase{"$SLP", Effect::None},
        SettingsCase{"$slp", Effect::None}, SettingsCase{"$I", Effect::None}, SettingsCase{"$I=abc", Effect::None},
        SettingsCase{"$N", Effect::None}, SettingsCase{"$N0=G21", Effect::None},
        SettingsCase{"$N1=G54 G0 X0", Effect::None}, SettingsCase{"$J=G91 G21 X10 F500\n", Effect::None},
        SettingsCase{"$KNIFE_REPL=#3", Effect::None}, SettingsCase{"$knife_release", Effect::None},
        SettingsCase{"$RCP=SAVE", Effect::None}, SettingsCase{"$RCP=SAVE,1.000000,2.000000,3.000000", Effect::None},
        SettingsCase{"$RCP*", Effect::None},
        // Job lines and other G-code.
        SettingsCase{"G0 X1", Effect::None}, SettingsCase{"G10 L2 P1 X0", Effect::None},
        SettingsCase{"N10 G1 X5 F100", Effect::None}, SettingsCase{"(x $120=5) G0 X1", Effect::None},
        SettingsCase{"; $RST=$", Effect::None}, SettingsCase{"M3 S1000", Effect::None},
        SettingsCase{"", Effect::None}));

// Compares the reduced text itself, where the tables show only the class that comes out of it. In
// the first case the blanks, the comment in brackets, the part after ";" and the newline all go,
// and letters become capitals in the second. The literal in the last case is split after \x85
// because a hex escape takes in every hex digit that follows, so the 0 of "$120" would otherwise
// become part of it.
TEST(CncStreamingPolicySettings, TakesTheLineAsGrblDoes) {
    EXPECT_EQ(CncStreamingPolicy::AsGrblTakesIt(" $120 = 250.5 (x) ; fast\n"), "$120=250.5");
    EXPECT_EQ(CncStreamingPolicy::AsGrblTakesIt("g1 x1"), "G1X1");
    EXPECT_EQ(CncStreamingPolicy::AsGrblTakesIt("$1/20=5"), "$120=5");
    // A comment ends at its first ')'; what follows is the line's again.
    EXPECT_EQ(CncStreamingPolicy::AsGrblTakesIt("(a(b) $rst=$)"), "$RST=$)");
    // Realtime bytes never reach the line; control characters are dropped.
    EXPECT_EQ(CncStreamingPolicy::AsGrblTakesIt("$1?2\x85" "0=\t5\x01"), "$120=5");
}

}  // namespace

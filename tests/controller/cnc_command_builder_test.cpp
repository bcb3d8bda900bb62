/*
 * Checks the exact text that CncCommandBuilder hands out for jogs, laser, spindle, work zero,
 * probing and framing, newlines included. Jogs run through a parameterised table, while the other
 * builders and the laser recognisers are called directly. The calls are static and no fixture
 * carries state from one test to the next. Coordinates that are not finite come back as an empty
 * string or an empty list, whereas laser and spindle values are clamped into range.
 */
#include "controller/cnc_command_builder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/scoped_locale.hpp"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct JogCase {
    float x, y, z;
    int feed;
    // Empty means the builder must refuse the move.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JogCase.
void PrintTo(const JogCase& c, std::ostream* os) { *os << c.x << ',' << c.y << ',' << c.z << " F" << c.feed; }

class CncCommandBuilderJog : public ::testing::TestWithParam<JogCase> {};

TEST_P(CncCommandBuilderJog, BuildsPlainDecimalJog) {
    const JogCase& c = GetParam();
    EXPECT_EQ(CncCommandBuilder::BuildJogCommand(c.x, c.y, c.z, c.feed), c.expected);
}

// An axis whose distance is exactly 0 gets no word, so a jog of three zeros leaves only the feed.
// The feed passes through unclamped, even -5.
INSTANTIATE_TEST_SUITE_P(
    Jogs, CncCommandBuilderJog,
    ::testing::Values(
        JogCase{0, -0.5f, 0, 800, "$J=G91 Y-0.5 F800\n"}, JogCase{10, 0, 2.25f, 1500, "$J=G91 X10 Z2.25 F1500\n"},
        JogCase{0, 0, 0, 300, "$J=G91 F300\n"}, JogCase{0.1f, 0.2f, -0.3f, 100, "$J=G91 X0.1 Y0.2 Z-0.3 F100\n"},
        JogCase{12345.678f, 0, 0, 100, "$J=G91 X12345.7 F100\n"}, JogCase{-100, 0, 0, -5, "$J=G91 X-100 F-5\n"},
        // Values that the stream's default format writes with an exponent.
        JogCase{1e-05f, 0, 0, 100, "$J=G91 X0.00001 F100\n"},
        JogCase{0, -1.5e-05f, 0, 100, "$J=G91 Y-0.000015 F100\n"},
        JogCase{1234567.0f, 0, 0, 100, "$J=G91 X1234567 F100\n"},
        JogCase{0, 0, -250000000.0f, 100, "$J=G91 Z-250000000 F100\n"},
        // Far below GRBL's resolution: the word stays, as a plain zero.
        JogCase{0, 0, -1e-9f, 100, "$J=G91 Z0 F100\n"},
        // Refused: not finite or absurdly far.
        JogCase{kNaN, 0, 0, 100, ""}, JogCase{0, kInf, 0, 100, ""}, JogCase{0, 0, -kInf, 100, ""},
        JogCase{2e9f, 0, 0, 100, ""}));

TEST(CncCommandBuilderTest, JogNeverUsesExponentAndFitsTheReceiveWindow) {
    const float values[] = {1e-30f, 3e-7f, 9.99999e-5f, 0.000123f, 999999.9f, 1e6f, 123456789.0f, 1e9f, -1e9f};
    for (float v : values) {
        // Three long axis words and the largest int feed make the line about as long as it can
        // get. 1e9 must still be accepted here, while the table above refuses 2e9.
        const std::string jog = CncCommandBuilder::BuildJogCommand(v, -v, v, 2147483647);
        ASSERT_FALSE(jog.empty()) << v;
        // GRBL's number reader knows no exponents, so an E would break the word.
        EXPECT_EQ(jog.find_first_of("eE", 3), std::string::npos) << jog;
        EXPECT_LT(jog.size(), 127u) << jog;
    }
}

// Laser power is held to 0..1000 and spindle speed to 0..24000: 2500 becomes S1000 and -1 becomes
// S0.
TEST(CncCommandBuilderTest, LaserAndSpindleCommandsClampTheirValues) {
    EXPECT_EQ(CncCommandBuilder::BuildLaserOnCommand(-5), "M4 S0\n");
    EXPECT_EQ(CncCommandBuilder::BuildLaserOnCommand(2500), "M4 S1000\n");
    EXPECT_EQ(CncCommandBuilder::BuildLaserOnCommand(350), "M4 S350\n");
    EXPECT_EQ(CncCommandBuilder::BuildSpindleOnCommand(30000), "M3 S24000\n");
    EXPECT_EQ(CncCommandBuilder::BuildSpindleOnCommand(-1), "M3 S0\n");
    EXPECT_EQ(CncCommandBuilder::BuildSpindleOnCommand(12000), "M3 S12000\n");
    EXPECT_EQ(CncCommandBuilder::BuildSpindleOffCommand(), "M5\n");
}

// Matching is exact and case-sensitive; even a sensible pair such as YZ is refused.
TEST(CncCommandBuilderTest, SetZeroAcceptsOnlyTheNamedAxisSets) {
    EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand("ALL"), "G10 P0 L20 X0 Y0 Z0\n");
    EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand("XY"), "G10 P0 L20 X0 Y0\n");
    EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand("X"), "G10 P0 L20 X0\n");
    EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand("Y"), "G10 P0 L20 Y0\n");
    EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand("Z"), "G10 P0 L20 Z0\n");
    // Anything else would be sent as G-code: refused.
    for (const char* bad : {"", "x", "all", "YZ", "XYZ", "Z\nG0 X100", "X0\n$H", "A", "X ", " X", "ALL\n"}) {
        // The quotes make an empty name or a stray space visible in the failure text.
        EXPECT_EQ(CncCommandBuilder::BuildSetZeroCommand(bad), "") << "axes '" << bad << "'";
    }
}

TEST(CncCommandBuilderTest, ZProbeIsEightLinesWithThreeDecimals) {
    // The fast touch at F100 finds the plate, then the slow one at F10 fixes the height that G10
    // stores as the plate thickness. G90 comes last, or later moves would stay relative.
    EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(0.5f, 20.0f),
              "G21\nG91\nG38.2 Z-20.000 F100\nG0 Z1\nG38.2 Z-2 F10\nG10 P0 L20 Z0.500\nG0 Z5\nG90\n");
    EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(19.05f, 12.3456f),
              "G21\nG91\nG38.2 Z-12.346 F100\nG0 Z1\nG38.2 Z-2 F10\nG10 P0 L20 Z19.050\nG0 Z5\nG90\n");
    EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(kNaN, 20.0f), "");
    EXPECT_EQ(CncCommandBuilder::BuildZProbeCommand(0.5f, kInf), "");
}

TEST(CncCommandBuilderTest, FrameTracesTheRectangleWithSixDecimals) {
    const std::vector<std::string> expected = {
        "G90\n",
        "G0 X0.000000 Y-5.000000\n",
        "G0 X100.000000 Y-5.000000\n",
        "G0 X100.000000 Y50.000000\n",
        "G0 X0.000000 Y50.000000\n",
        "G0 X0.000000 Y-5.000000\n",
    };
    // The arguments are both X bounds, then both Y bounds. The path returns to its first corner.
    EXPECT_EQ(CncCommandBuilder::BuildFrameCommands(0.0f, 100.0f, -5.0f, 50.0f), expected);
    EXPECT_TRUE(CncCommandBuilder::BuildFrameCommands(0.0f, kNaN, -5.0f, 50.0f).empty());
    EXPECT_TRUE(CncCommandBuilder::BuildFrameCommands(-kInf, 1.0f, -5.0f, 50.0f).empty());
}

TEST(CncCommandBuilderTest, NumbersUseTheClassicLocaleWhateverTheProcessLocale) {
    // German writes a decimal comma and may group thousands with a dot, which would spoil both
    // 1.25 and S1000.
    palvorin::test::ScopedLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.active()) << "locale de_DE.UTF-8 is missing: `make test` installs it";
    EXPECT_EQ(CncCommandBuilder::BuildJogCommand(1.25f, 0, 1e-05f, 1000), "$J=G91 X1.25 Z0.00001 F1000\n");
    EXPECT_EQ(CncCommandBuilder::BuildLaserOnCommand(1000), "M4 S1000\n");
    EXPECT_EQ(CncCommandBuilder::BuildFrameCommands(1.5f, 2.0f, 3.0f, 4.0f)[1], "G0 X1.500000 Y3.000000\n");
    EXPECT_NE(CncCommandBuilder::BuildZProbeCommand(0.5f, 20.0f).find("Z0.500\n"), std::string::npos);
}

TEST(CncCommandBuilderTest, RecognisesLaserOnAndOffCommands) {
    struct Case {
        const char* text;
        bool on;
        bool off;
    };
    // On needs "M4 S" with the space, and S0 still counts; off is M5 with at most one newline.
    const Case cases[] = {
        {"M4 S500", true, false},  {"M4 S0\n", true, false}, {"M4", false, false},     {"M4S500", false, false},
        {"m4 s500", false, false}, {"M5", false, true},      {"M5\n", false, true},    {"M5 S0", false, false},
        {"M05", false, false},     {"M5\r\n", false, false}, {"M3 S500", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CncCommandBuilder::IsLaserOnCommand(c.text), c.on) << c.text;
        EXPECT_EQ(CncCommandBuilder::IsLaserOffCommand(c.text), c.off) << c.text;
    }
}

}  // namespace

namespace {

// The exponent of the rounded value must be read from the conversion alone,
// whatever the stack held before: dirty the stack, then build.
void DirtyStack() {
    // Without volatile the compiler could drop these writes. A 9 could pass for one more exponent
    // digit.
    volatile char junk[16384];
    for (auto& c : junk) c = '9';
}

TEST(CncCommandBuilderTest, JogIsIndependentOfLeftoverStackBytes) {
    for (int i = 0; i < 100; ++i) {
        DirtyStack();
        // -1.5e-05 is the word at risk, since its decimals depend on the exponent read back.
        EXPECT_EQ(CncCommandBuilder::BuildJogCommand(12345.678f, 0.25f, -1.5e-05f, 100),
                  "$J=G91 X12345.7 Y0.25 Z-0.000015 F100\n");
    }
}

}  // namespace

/*
 * Checks how a controller reset is recognised from a single received line, even when the link has
 * damaged it. A table of lines goes through IsControllerResetLine, and a separate test covers
 * WithoutLeadingNoise, which drops unprintable bytes from the front.
 */
#include "controller/controller_reset_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"

namespace {

struct ResetLineCase {
    std::string line;
    bool reset;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResetLineCase.
void PrintTo(const ResetLineCase& c, std::ostream* os) { *os << palvorin::test::case_name(c.line); }

class ControllerResetLine : public ::testing::TestWithParam<ResetLineCase> {};

TEST_P(ControllerResetLine, BeginsWithTheBannerAfterLeadingNoise) {
    EXPECT_EQ(IsControllerResetLine(GetParam().line), GetParam().reset);
}

// A line holding a zero byte is built with its length, here 11, because construction from a plain
// literal would stop at that byte. A leading tab counts as noise, but a leading space is printable
// and makes the line an ordinary one.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControllerResetLine,
    ::testing::Values(ResetLineCase{"Grbl 1.1h ['$' for help]", true}, ResetLineCase{"GRBL 1.1f", true},
                      ResetLineCase{std::string("\x00\xFFGrbl 1.1h", 11), true},
                      ResetLineCase{"\x1B\x7F\x80\xFEGRBL", true}, ResetLineCase{"\tGrbl", true},
                      // A byte of the banner lost on the link: one of its ends is whole.
                      ResetLineCase{"Gbl 1.1h ['$' for help]", true}, ResetLineCase{"rbl 1.1h ['$' for help]", true},
                      ResetLineCase{"Grbl 1.1h ['$' fr help]", true}, ResetLineCase{"Grbl 1.1h '$' for help]", true},
                      // Printable text before it: an ordinary line that names the firmware.
                      ResetLineCase{" Grbl 1.1h", false}, ResetLineCase{"[MSG:Grbl build]", false},
                      ResetLineCase{"xGrbl", false}, ResetLineCase{"grbl 1.1h", false},
                      ResetLineCase{"['$' for help] and more", false},
                      ResetLineCase{"\xFF\xFE", false}, ResetLineCase{"", false}));

// Stripping ends at the first printable byte, so the \x01 after "Grbl " or after a leading space
// stays.
TEST(ControllerResetLine, NoiseIsOnlyTheLeadingBytesOutsidePrintableAscii) {
    EXPECT_EQ(WithoutLeadingNoise(std::string("\x00\x1F\x7F\x80Grbl \x01", 10)), std::string("Grbl \x01"));
    EXPECT_EQ(WithoutLeadingNoise(" \x01Grbl"), " \x01Grbl");
    EXPECT_EQ(WithoutLeadingNoise("\x02\x03"), "");
}

}  // namespace

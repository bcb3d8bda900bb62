/*
 * Checks what is learned about a Grbl controller's version and override support from the lines it
 * sends. Each scenario feeds its lines in order through ApplyLine into one GrblCapabilities, which
 * gathers the findings. The return value is checked after every line, and the resulting version
 * and support values once at the end.
 */
#include "controller/grbl_capabilities.hpp"
#include "controller/grbl_capability_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Step {
    std::string line;
    // Whether the line taught something new: the same line a second time gives false.
    bool changed;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    int major;
    int minor;
    int feed;
    int spindle;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class GrblCapabilityParserScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(GrblCapabilityParserScenarios, LearnsFromReceivedLines) {
    const Scenario& s = GetParam();
    // Shared by all steps of a scenario, since a later line builds on or overrules what earlier
    // ones left.
    GrblCapabilities caps;
    for (const Step& step : s.steps) {
        EXPECT_EQ(GrblCapabilityParser::ApplyLine(step.line, caps), step.changed) << "line '" << step.line << "'";
    }
    EXPECT_EQ(caps.version_major, s.major);
    EXPECT_EQ(caps.version_minor, s.minor);
    EXPECT_EQ(caps.FeedOverride(), s.feed);
    // Compared with the feed value as well, because both answers have to agree in every scenario.
    EXPECT_EQ(caps.RealtimeOverrides(), s.feed);
    EXPECT_EQ(caps.SpindleOverride(), s.spindle);
}

constexpr int kUnknown = CapabilitySupport::Unknown;
constexpr int kYes = CapabilitySupport::Supported;
constexpr int kNo = CapabilitySupport::Unsupported;

// A version of 1.1 or later means overrides are supported, an older one that they are not, and -1
// that no version was read. Spindle support also needs an options line with a V before the first
// comma: "[OPT:NM,V,128]" gives No. A status report with "Ov:" outweighs an old version. After the
// 0.9j banner it turns feed support from No to Yes, and spindle support to Unknown, as no options
// line has arrived. On old firmware "[OPT:V]" still counts as a change, although spindle support
// stays No.
INSTANTIATE_TEST_SUITE_P(
    Lines, GrblCapabilityParserScenarios,
    ::testing::Values(
        Scenario{"nothing_seen", {}, -1, -1, kUnknown, kUnknown},
        Scenario{"build_line_then_options",
                 {{"[VER:1.1h.20190825:]", true}, {"[VER:1.1h.20190825:]", false}},
                 1, 1, kYes, kUnknown},
        Scenario{"variable_spindle_set_then_cleared",
                 {{"Grbl 1.1h ['$' for help]", true},
                  {"[OPT:VNMHC,15,128]", true},
                  {"[OPT:NM,15,128]", true},
                  {"[OPT:NM,15,128]", false}},
                 1, 1, kYes, kNo},
        Scenario{"variable_spindle", {{"Grbl 1.1f ['$' for help]", true}, {"[OPT:VNM,15,128]", true}}, 1, 1, kYes, kYes},
        Scenario{"old_firmware", {{"Grbl 0.9j ['$' for help]", true}, {"[OPT:V]", true}}, 0, 9, kNo, kNo},
        Scenario{"grbl_1_0", {{"Grbl 1.0c ['$' for help]", true}}, 1, 0, kNo, kNo},
        Scenario{"overrides_seen_on_old_banner",
                 {{"Grbl 0.9j ['$' for help]", true},
                  {"<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>", true},
                  {"<Run|MPos:1.000,2.000,3.000|FS:500,0|Ov:100,100,100>", false}},
                 0, 9, kYes, kUnknown},
        Scenario{"overrides_and_options_without_version",
                 {{"<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>", true}, {"[OPT:VNMHC,15,128]", true}},
                 -1, -1, kYes, kYes},
        Scenario{"upper_case_banner_later_version", {{"GRBL 2.3 ready", true}}, 2, 3, kYes, kUnknown},
        Scenario{"ver_field_wins_over_banner", {{"Grbl 0.9 [VER:1.1f.20170801:]", true}}, 1, 1, kYes, kUnknown},
        Scenario{"shortest_override_line", {{"Ov:", true}}, -1, -1, kYes, kUnknown},
        Scenario{"letter_case_matters",
                 {{"grbl 1.1h", false}, {"<Idle|ov:100,100,100>", false}, {"[opt:V]", false}},
                 -1, -1, kUnknown, kUnknown},
        Scenario{"no_minor_number",
                 {{"Grbl 1 ['$' for help]", false}, {"Grbl 1.x", false}, {"Grbl 11", false}, {"Grbl v", false}},
                 -1, -1, kUnknown, kUnknown},
        Scenario{"version_digits_overflowing_an_int", {{"Grbl 99999999999999999999.1", false}}, -1, -1, kUnknown,
                 kUnknown},
        Scenario{"version_minor_may_end_the_line", {{"[VER:1.1", true}}, 1, 1, kYes, kUnknown},
        Scenario{"options_code_without_terminator", {{"Grbl 1.1h", true}, {"[OPT:MV", true}}, 1, 1, kYes, kYes},
        Scenario{"option_letter_after_the_code_does_not_count",
                 {{"Grbl 1.1h", true}, {"[OPT:NM,V,128]", true}},
                 1, 1, kYes, kNo},
        Scenario{"short_lines_carry_no_version", {{"Grbl", false}, {"1.1", false}}, -1, -1, kUnknown, kUnknown}));

// Compared with plain numbers because the scenarios use the constants on both sides and would not
// notice a renumbering.
TEST(GrblCapabilitiesTest, CapabilitySupportValuesAreTheWireNumbers) {
    EXPECT_EQ(CapabilitySupport::Unknown, 0);
    EXPECT_EQ(CapabilitySupport::Supported, 1);
    EXPECT_EQ(CapabilitySupport::Unsupported, 2);
}

}  // namespace

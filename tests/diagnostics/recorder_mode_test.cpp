/*
 * Checks how the value of one environment variable is turned into two switches, one for the
 * recorder and one for fault capture. The first test feeds values straight to the parser, and the
 * second goes through the real process environment. Only "false" and "faults" turn the recorder
 * off, and only "faults" turns fault capture on.
 */
#include "diagnostics/recorder_mode.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace palvorin::test {
namespace {

namespace flight = driver::serial_flight;

TEST(RecorderModeTest, OnlyTheExactOffValuesSwitchTheRecorderOff) {
    struct Case {
        const char* value;
        bool recorder;
        bool fault_capture;
    };
    // The match is on the whole string and its case: "false " with a trailing space, "FALSE" and
    // "faultsx" count as unknown and leave the default in place, just like an unset or empty
    // variable.
    const Case cases[] = {
        {nullptr, true, false}, {"", true, false},        {"true", true, false},   {"false", false, false},
        {"faults", false, true}, {"FALSE", true, false},  {"false ", true, false}, {"0", true, false},
        {"Faults", true, false}, {"faultsx", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const flight::RecorderMode mode = flight::recorder_mode(c.value);
        EXPECT_EQ(mode.recorder, c.recorder);
        EXPECT_EQ(mode.fault_capture, c.fault_capture);
    }
}

TEST(RecorderModeTest, ReadsTheProcessEnvironment) {
    std::optional<ScopedEnv> variable;
    variable.emplace(flight::kSerialDiagnosticsVariable, "faults");
    const flight::RecorderMode faults = flight::recorder_mode_from_environment();
    // Calling emplace destroys the first ScopedEnv before it builds the second, so the two
    // settings of the same variable never overlap. The nullopt stands for a variable that is not
    // set.
    variable.emplace(flight::kSerialDiagnosticsVariable, std::nullopt);
    const flight::RecorderMode unset = flight::recorder_mode_from_environment();
    EXPECT_FALSE(faults.recorder);
    EXPECT_TRUE(faults.fault_capture);
    EXPECT_TRUE(unset.recorder);
    EXPECT_FALSE(unset.fault_capture);
}

}  // namespace
}  // namespace palvorin::test

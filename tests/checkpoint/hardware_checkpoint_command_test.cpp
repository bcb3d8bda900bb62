/*
 * Checks the text rules for checkpoint commands sent to the controller's own storage: how
 * coordinates are put into a template, which finished commands are accepted, and which templates
 * are refused before a position is known. The last check depends on the other two, since a
 * template is good only if its longest expansion still passes as a command.
 */
#include "checkpoint/hardware_checkpoint_command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using palvorin::driver::checkpoint_detail::check_hardware_template;
using palvorin::driver::checkpoint_detail::format_command;
using palvorin::driver::checkpoint_detail::is_hardware_command;

// Numbers get six decimals, a placeholder may repeat, and text without one passes unchanged. Names
// are case-sensitive, so {X} stays as it is.
TEST(HardwareCheckpointCommand, FormatsPlaceholdersLeftToRight) {
    EXPECT_EQ(format_command("$RCP=SAVE,{x},{y},{z}", {1.5, -2, 0.25}), "$RCP=SAVE,1.500000,-2.000000,0.250000");
    EXPECT_EQ(format_command("{x}{x}", {1, 0, 0}), "1.0000001.000000");
    EXPECT_EQ(format_command("$RCP*", {1, 2, 3}), "$RCP*");
    EXPECT_EQ(format_command("{X}{y}", {1, 2, 3}), "{X}2.000000");
    // An inserted number is never scanned again.
    EXPECT_EQ(format_command("{x}", {0, 0, 0}), "0.000000");
}

TEST(HardwareCheckpointCommand, OnlyTheControllersCheckpointFamilyOnOneLine) {
    struct Case {
        std::string command;
        bool accepted;
    };
    // The prefix "$RCP=" has 5 characters, so 121 more reach the limit of 126 exactly and 122
    // exceed it.
    const Case cases[] = {
        {"$RCP=SAVE", true},
        {"$RCP*", true},
        {"$RCP=SAVE,1.000000,2.000000,3.000000", true},
        {"$RCP=" + std::string(121, 'A'), true},   // 126 characters
        {"$RCP=" + std::string(122, 'A'), false},  // 127
        {"$H", false},
        {"G0 Z-50", false},
        {"$rcp*", false},
        {" $RCP*", false},
        {"$RCP*\n$H", false},
        {"$RCP*\r", false},
        {"$RCP=SAVE\x18", false},
        {"$RCP=SAVE!", false},  // feed hold, taken by the firmware from anywhere in a line
        {"$RCP=SAVE~", false},
        {"$RCP?", false},
        {"$RCP=\xC3\xA9", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_hardware_command(c.command), c.accepted) << c.command;
}

TEST(HardwareCheckpointCommand, TemplatesMustStayValidForAnyDesktopPosition) {
    EXPECT_NO_THROW(check_hardware_template("$RCP=SAVE,{x},{y},{z}", "hardwareSaveCommand"));
    // 3 placeholders of up to 13 characters each must still fit in 126.
    const std::string long_template = "$RCP=" + std::string(100, 'A') + "{x}{y}{z}";
    // The fixed text takes 105 characters and the numbers up to 39, so 144 in all, although the
    // template itself has only 114.
    EXPECT_THROW(check_hardware_template(long_template, "hardwareSaveCommand"), std::invalid_argument);
    try {
        check_hardware_template("$X", "hardwareReadCommand");
        FAIL();
    } catch (const std::invalid_argument& e) {
        // The message starts with the setting's name, which tells the user which of the templates
        // to correct.
        EXPECT_EQ(std::string(e.what()), std::string("hardwareReadCommand") + palvorin::driver::kInvalidHardwareCommand);
    }
}

}  // namespace

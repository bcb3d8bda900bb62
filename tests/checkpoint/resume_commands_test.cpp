/*
 * Pins the exact G-code lines that two functions build from a JSON checkpoint.
 * restore_coordinate_commands sets the modes and declares the safe-stop position with G92;
 * resume_entry_commands sets the modes, goes to the safe-stop height, travels in XY, restarts
 * spindle and coolant, then plunges. The tests start from the checkpoint_with base and change what
 * they need, and whole lists are compared because the order matters to the machine.
 */
#include "checkpoint/resume_commands.hpp"

#include "checkpoint/checkpoint_values.hpp"
#include "checkpoint/record_fixtures.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using palvorin::driver::restore_coordinate_commands;
using palvorin::driver::resume_entry_commands;
using palvorin::test::thrown_message;
using Commands = std::vector<std::string>;

// Lays modal_changes over modalBefore key by key, so a test names just what differs: changing
// units to G20 leaves the other eight entries alone.
json checkpoint_with(const json& modal_changes) {
    json c = {{"safeStopWpos", {12.5, -3, 8}},
              {"modalBefore",
               {{"units", "G21"}, {"distanceMode", "G90"}, {"workCoord", "G54"}, {"plane", "G17"},
                {"feedMode", "G94"}, {"spindle", "M5"}, {"coolant", "M9"}, {"feed", 0.0}, {"spindleSpeed", 0.0}}}};
    // An argument of {} arrives as a JSON null, not as an empty object, and update() throws on
    // null.
    if (!modal_changes.is_null()) c["modalBefore"].update(modal_changes);
    return c;
}

TEST(ResumeCommands, RestoreDeclaresTheSafeStopPosition) {
    EXPECT_EQ(restore_coordinate_commands(checkpoint_with({})),
              (Commands{"G21", "G90", "G54", "G92.1", "G92 X12.500 Y-3.000 Z8.000"}));
    json c = checkpoint_with({{"workCoord", "G59.3"}});
    c["safeStopWpos"] = {1, 2, 3, 99};  // a fourth axis is ignored
    EXPECT_EQ(restore_coordinate_commands(c), (Commands{"G21", "G90", "G59.3", "G92.1", "G92 X1.000 Y2.000 Z3.000"}));
}

// Positions are kept in mm; under G20 the controller reads every number as
// inches, so they must be written in inches or each move is 25.4 times too far.
TEST(ResumeCommands, PositionsAndFeedAreWrittenInTheUnitsInForce) {
    json c = checkpoint_with({{"units", "G20"}});
    c["safeStopWpos"] = {25.4, -50.8, 3.81};
    // 25.4, -50.8 and 3.81 mm divided by 25.4 give 1, -2 and 0.15 in, written with four decimals
    // where mm lines have three.
    EXPECT_EQ(restore_coordinate_commands(c), (Commands{"G20", "G90", "G54", "G92.1", "G92 X1.0000 Y-2.0000 Z0.1500"}));
    c["approachFeed"] = 254.0;
    EXPECT_EQ(resume_entry_commands(c, {12.7, 2.54, -0.254}),
              (Commands{"G20", "G90", "G17", "G54", "G0 Z0.1500", "G0 X0.5000 Y0.1000", "G1 Z-0.0100 F10.0000"}));
}

// Z goes to the safe-stop height before XY moves, and the dwell G4 P2 separates spindle start from
// coolant. Without approachFeed the plunge takes F300.000, not the feed of 0.0 in modalBefore.
TEST(ResumeCommands, EntryRestartsSpindleAndCoolantBeforeThePlunge) {
    const std::array<double, 3> target{4, 5, -1};
    EXPECT_EQ(resume_entry_commands(checkpoint_with({{"spindle", "M3"}, {"spindleSpeed", 12000}, {"coolant", "M8"}}),
                                    target),
              (Commands{"G21", "G90", "G17", "G54", "G0 Z8.000", "G0 X4.000 Y5.000", "M3 S12000", "G4 P2", "M8",
                        "G1 Z-1.000 F300.000"}));

    // With M5 and M9 the spindle, dwell and coolant lines are left out instead of being sent as
    // stop words.
    json off = checkpoint_with({{"plane", "G18"}});
    off["approachFeed"] = 150.5;
    EXPECT_EQ(resume_entry_commands(off, target),
              (Commands{"G21", "G90", "G18", "G54", "G0 Z8.000", "G0 X4.000 Y5.000", "G1 Z-1.000 F150.500"}));

    // Only the exact words start anything.
    EXPECT_EQ(resume_entry_commands(checkpoint_with({{"spindle", "M03"}, {"coolant", "M08"}}), target).size(), 7u);
    // Index 6 follows the six mode and travel lines; the base speed of 0.0 is accepted and written
    // as S0.
    EXPECT_EQ(resume_entry_commands(checkpoint_with({{"spindle", "M4"}, {"coolant", "M7"}}), target)[6], "M4 S0");
}

TEST(ResumeCommands, RefusesIncompleteOrForeignCheckpoints) {
    json short_position = checkpoint_with({});
    // Two coordinates are too few, and both functions report it with the same text.
    short_position["safeStopWpos"] = {1, 2};
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { restore_coordinate_commands(short_position); }),
              palvorin::driver::kMissingCheckpointXyz);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  resume_entry_commands(short_position, {0, 0, 0});
              }),
              palvorin::driver::kMissingCheckpointXyz);

    json no_modal = checkpoint_with({});
    no_modal.erase("modalBefore");
    EXPECT_THROW(restore_coordinate_commands(no_modal), json::out_of_range);
    // Speed must be a JSON number; the text "9000" is not converted.
    EXPECT_THROW(resume_entry_commands(checkpoint_with({{"spindle", "M3"}, {"spindleSpeed", "9000"}}), {0, 0, 0}),
                 json::type_error);
    json text_feed = checkpoint_with({});
    text_feed["approachFeed"] = "300";
    EXPECT_THROW(resume_entry_commands(text_feed, {0, 0, 0}), json::type_error);
}

// A tampered file must not smuggle commands into the controller through the
// modal texts that are sent as they stand.
TEST(ResumeCommands, ModalTextsThatAreNoValidWordAreRefused) {
    const std::string invalid = palvorin::driver::kInvalidModalState;
    struct Case {
        json change;
        std::string key;
    };
    // The whole text has to match, since "G54 G0 Z-5" and "G17 M3" both begin with a valid word.
    // G59.3 passes in an earlier test, but G54.4 is refused.
    const std::vector<Case> cases = {
        {{{"units", "$H"}}, "units"},
        {{{"units", "G21\nG0 Z-50"}}, "units"},
        {{{"workCoord", "G54 G0 Z-5"}}, "workCoord"},
        {{{"workCoord", "G53"}}, "workCoord"},
        {{{"workCoord", "G54.4"}}, "workCoord"},
        {{{"plane", "G17 M3"}}, "plane"},
    };
    for (const Case& c : cases) {
        const json checkpoint = checkpoint_with(c.change);
        // The restore list carries no plane word, so a bad plane is expected to fail in
        // resume_entry_commands alone.
        if (c.key != "plane") {
            EXPECT_EQ(thrown_message<std::runtime_error>([&] { restore_coordinate_commands(checkpoint); }),
                      invalid + c.key)
                << c.change;
        }
        EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                      resume_entry_commands(checkpoint, {0, 0, 0});
                  }),
                  invalid + c.key)
            << c.change;
    }
}

}  // namespace

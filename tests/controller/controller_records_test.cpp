/*
 * Pins the starting values of the controller's plain records and the results of two helpers that
 * read a GrblState. The tests only build records and look at their fields; no controller or
 * connection takes part. Both helpers are driven by tables, and each row gets a fresh state, so
 * nothing carries over from the row before.
 */
#include <gtest/gtest.h>

#include "controller/checkpoint_channel.hpp"
#include "controller/controller_log_entry.hpp"
#include "controller/gcode_command.hpp"
#include "controller/grbl_state.hpp"
#include "controller/machine_configuration_result.hpp"
#include "controller/sent_command.hpp"
#include "controller/tool_change_status.hpp"
#include "controller/z_probe_result.hpp"

namespace {

TEST(ControllerRecords, FreshStateIsDisconnectedWithNeutralValues) {
    const GrblState state;
    EXPECT_EQ(state.state, "Disconnected");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(state.mpos[i], 0.0f);
        EXPECT_EQ(state.wpos[i], 0.0f);
        EXPECT_EQ(state.wco[i], 0.0f);
    }
    // Overrides are percentages, so their neutral value is 100, not 0 as for the coordinates.
    EXPECT_EQ(state.feed_override, 100);
    EXPECT_EQ(state.rapid_override, 100);
    EXPECT_EQ(state.spindle_override, 100);
    EXPECT_FALSE(state.tool_change_active);
    EXPECT_FALSE(state.tool_change_reported);
    EXPECT_TRUE(state.position_source.empty());
    EXPECT_TRUE(state.reported_axes.empty());
}

// The cut is at the first colon, not the last: "Door:1:2" gives "Door", not "Door:1". Text without
// a colon comes back whole, and ":1" gives an empty base.
TEST(ControllerRecords, BaseStateIsTheTextBeforeTheFirstColon) {
    const struct {
        const char* text;
        const char* base;
    } cases[] = {{"Hold:0", "Hold"}, {"Door:1:2", "Door"}, {"Idle", "Idle"}, {":1", ""}, {"", ""}};
    for (const auto& c : cases) {
        GrblState state;
        state.state = c.text;
        EXPECT_EQ(GrblBaseState(state), c.base) << c.text;
    }
}

TEST(ControllerRecords, ToolChangeIsInForceOnlyWhenReportedAndActive) {
    const struct {
        bool reported;
        bool active;
        bool in_force;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
    // The state text stays "Idle" in all four rows, so only the two flags can decide the result.
    for (const auto& c : cases) {
        GrblState state;
        state.state = "Idle";
        state.tool_change_reported = c.reported;
        state.tool_change_active = c.active;
        EXPECT_EQ(IsToolChangeInForce(state), c.in_force) << c.reported << c.active;
    }
}

TEST(ControllerRecords, OtherRecordsStartEmpty) {
    const ToolChangeStatus status;
    EXPECT_EQ(status.state, 0);
    EXPECT_TRUE(status.command.empty());
    EXPECT_TRUE(status.failure.empty());

    const GCodeCommand command;
    EXPECT_EQ(command.state, "Pending");
    EXPECT_EQ(command.cumulative_seconds, 0.0);

    const SentCommand sent;
    EXPECT_EQ(sent.line, -1);
    // The flags are joined into one expectation: a failure tells that one of them is set, but not
    // which.
    EXPECT_FALSE(sent.job_line || sent.blocking || sent.config_export || sent.config_write || sent.frame ||
                 sent.tool_change);

    const ControllerLogEntry row;
    EXPECT_EQ(row.line, -1);

    const CheckpointChannel channel;
    EXPECT_FALSE(channel.active);
    EXPECT_EQ(channel.status_sequence, 0u);
    EXPECT_TRUE(channel.frames.empty());

    const MachineConfigurationResult configuration;
    EXPECT_EQ(configuration.state, 0);
    EXPECT_EQ(configuration.operation, 0);

    const ZProbeResult probe;
    EXPECT_EQ(probe.state, 0);
    EXPECT_EQ(probe.plate_thickness, 0.0f);
}

}  // namespace

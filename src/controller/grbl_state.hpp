#pragma once

#include <string>
#include <string_view>
#include <vector>

// The controller's view of the machine, updated from status reports by
// GrblStatusParser::Apply and by the controller's own operations. A
// value-initialised record is the reset state: "Disconnected", positions 0,
// overrides 100, flags false, no strict position reading.
struct GrblState {
    // Firmware state word (with a sub-state after ':' when the firmware sends
    // one) or one set by the controller ("Disconnected", "Connecting", ...).
    std::string state = "Disconnected";
    float mpos[3] = {0.0f, 0.0f, 0.0f};
    float wpos[3] = {0.0f, 0.0f, 0.0f};
    float wco[3] = {0.0f, 0.0f, 0.0f};
    int feed = 0;
    int spindle = 0;
    // The last status report carried a feed ("FS:" or "F:"): `feed` is the
    // board's word for now, not one kept from an earlier report.
    bool feed_reported = false;
    int feed_override = 100;
    int rapid_override = 100;
    int spindle_override = 100;
    // The last valid "TC:" field read 1.
    bool tool_change_active = false;
    // The last status report carried a valid "TC:" field.
    bool tool_change_reported = false;
    // The input pins the last full report showed triggered: the letters of
    // its "Pn:" field ("X", "P", "XZ", ...); empty when it had none, which
    // is how GRBL reports all pins clear.
    std::string input_pins;
    // "MPos", "WPos" or empty: which field filled reported_axes.
    std::string position_source;
    // Strictly parsed axis values of the last report (three or more).
    std::vector<double> reported_axes;
};

// The state text before its first ':' (the whole text when there is none).
// Every state test of the controller compares this exactly.
std::string_view GrblBaseState(const GrblState& state);

// True when the last report carried "TC:1": both tool-change flags are set.
bool IsToolChangeInForce(const GrblState& state);

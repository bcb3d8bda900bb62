#pragma once

#include <string>
#include <vector>

#include "controller/grbl_machine_setting.hpp"

// State of the last configuration read or write.
struct MachineConfigurationResult {
    // 0 none, 1 running, 2 completed, 3 failed.
    int state = 0;
    // 0 none, 1 read ("$$"), 2 write (one assignment per setting).
    int operation = 0;
    // Export text of a completed read; empty otherwise.
    std::string text;
    std::string error;
    // Settings of a completed read, sorted by number.
    std::vector<GrblMachineSetting> settings;
    // Commands acknowledged, and commands of the operation.
    int processed = 0;
    int total = 0;
};

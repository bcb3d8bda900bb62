#pragma once

#include <string>
#include <vector>

#include "controller/grbl_machine_setting.hpp"
#include "controller/operation_state.hpp"

// State of the last configuration read or write.
struct MachineConfigurationResult {
    OperationState::Value state = OperationState::None;
    ConfigurationOperation::Value operation = ConfigurationOperation::None;
    // Export text of a completed read; empty otherwise.
    std::string text;
    std::string error;
    // Settings of a completed read, sorted by number.
    std::vector<GrblMachineSetting> settings;
    // Commands acknowledged, and commands of the operation.
    int processed = 0;
    int total = 0;
};

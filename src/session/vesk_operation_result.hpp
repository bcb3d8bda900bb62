#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/grbl_machine_setting.hpp"
#include "controller/operation_state.hpp"

namespace palvorin::driver {

// Progress of a long-running auxiliary operation of the facade (Z probe,
// frame, configuration read or write), polled by its callers.
struct VeskOperationResult {
    // An OperationState value.
    int state = OperationState::None;
    // "probe", "frame", "read", "write" or empty.
    std::string operation;
    // Configuration text of a read.
    std::string content;
    // Failure or progress message.
    std::string message;
    // Settings of a configuration read.
    std::vector<GrblMachineSetting> settings;
    // Commands of the operation acknowledged, and its command count.
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
};

}  // namespace palvorin::driver

#pragma once

#include <string>

// Snapshot of the tool-change barrier.
struct ToolChangeStatus {
    // Barrier state 0 to 7 (0 when the barrier holds any other value).
    int state = 0;
    // Prepared tool-change command being handled or last handled.
    std::string command;
    // Latched failure message, empty when none.
    std::string failure;
};

#pragma once

#include <string>

#include "controller/cnc_controller.hpp"

namespace palvorin::test {

// The controller's operation log, a row a line: what a failed assertion
// shows of what the controller did.
inline std::string LogText(const CncController& controller) {
    std::string text;
    for (const std::string& row : controller.GetLogs()) text += row + "\n";
    return text;
}

}  // namespace palvorin::test

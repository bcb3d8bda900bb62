#pragma once

#include <cstdint>
#include <string>

namespace palvorin::driver {

// One command counted in the controller's receive window.
struct PendingCommand {
    // Assigned by the window, increasing.
    std::uint64_t id = 0;
    // The command without its newline.
    std::string text;
    // text.size() + 1 for the newline.
    std::uint64_t bytes = 0;
};

}  // namespace palvorin::driver

#pragma once

#include <string>

// One firmware setting: "$" number "=" value.
struct GrblMachineSetting {
    int number = 0;
    // The value text as the firmware prints it.
    std::string value;
};

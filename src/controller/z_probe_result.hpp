#pragma once

#include <string>

#include "controller/operation_state.hpp"

// State of the last Z probe.
struct ZProbeResult {
    OperationState::Value state = OperationState::None;
    std::string message;
    // Millimetres.
    float plate_thickness = 0.0f;
    float max_travel = 0.0f;
};

#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace palvorin::driver {

// Feed of the final plunge of a resume entry when the checkpoint names none.
inline constexpr double kDefaultApproachFeed = 300.0;

// A modal text of the checkpoint that is not one of the words it may hold:
// such a text would be sent to the controller as a command.
inline constexpr const char* kInvalidModalState = "Invalid checkpoint modal state: ";

// The five commands that declare the machine's current position to be the
// checkpoint's `safeStopWpos` in its saved units and work frame: units, "G90",
// work frame, "G92.1", "G92 X.. Y.. Z..".
// Missing keys and wrong JSON types raise the JSON library's errors; a bad
// position the messages of `xyz`; a modal text that is no valid word
// std::runtime_error kInvalidModalState + its key.
std::vector<std::string> restore_coordinate_commands(const nlohmann::json& checkpoint);

// The commands that bring the tool from the safe-stop height to `target`
// with the saved modal state: units, "G90", plane, work frame, "G0 Z" (safe
// stop), "G0 X.. Y..", the spindle start and "G4 P2" when it was on, coolant
// when it was on, and "G1 Z.. F.." at `approachFeed` (300 when absent).
// Errors as above.
std::vector<std::string> resume_entry_commands(const nlohmann::json& checkpoint, const std::array<double, 3>& target);

}  // namespace palvorin::driver

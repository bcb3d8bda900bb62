#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace palvorin::driver {

// Feed of the final plunge of a resume entry when the checkpoint names none (mm/min).
inline constexpr double kDefaultApproachFeed = 300.0;
// Millimetres per inch: positions and feeds are kept in mm and written in
// inches when the saved units word is G20.
inline constexpr double kMillimetresPerInch = 25.4;
// Digits after the point of a length written in mm, and in inches (the same
// resolution within a factor of 2.54).
inline constexpr int kMillimetreDecimals = 3;
inline constexpr int kInchDecimals = 4;

// A modal text of the checkpoint that is not one of the words it may hold:
// such a text would be sent to the controller as a command.
inline constexpr const char* kInvalidModalState = "Invalid checkpoint modal state: ";

// The five commands that declare the machine's current position to be the
// checkpoint's `safeStopWpos` (mm) in its saved units and work frame: units,
// "G90", work frame, "G92.1", "G92 X.. Y.. Z..". The numbers are written in
// the units word the list sends: inches under G20.
// Missing keys and wrong JSON types raise the JSON library's errors; a bad
// position the messages of `xyz`; a modal text that is no valid word
// std::runtime_error kInvalidModalState + its key.
std::vector<std::string> restore_coordinate_commands(const nlohmann::json& checkpoint);

// The commands that bring the tool from the safe-stop height to `target`
// (work position in mm) with the saved modal state: units, "G90", plane, work
// frame, "G0 Z" (safe stop), "G0 X.. Y..", the spindle start and "G4 P2" when
// it was on, coolant when it was on, and "G1 Z.. F.." at `approachFeed`
// (mm/min, 300 when absent). Lengths and the feed are written in the units
// word the list sends: inches and inches per minute under G20.
// Errors as above.
std::vector<std::string> resume_entry_commands(const nlohmann::json& checkpoint, const std::array<double, 3>& target);

}  // namespace palvorin::driver

namespace palvorin::driver::checkpoint_detail {

// A length (mm) or feed (mm/min) written in the units word `units`: inches
// with kInchDecimals under "G20", else mm with kMillimetreDecimals.
std::string in_units(const std::string& units, double millimetres);

}  // namespace palvorin::driver::checkpoint_detail

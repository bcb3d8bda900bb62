#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace palvorin::driver {

// The controller's own checkpoint commands ("$RCP=SAVE", "$RCP*", ...): the
// only commands a hardware save or read template may produce. They come from
// browser settings and from the checkpoint file, so anything else is refused.
inline constexpr std::string_view kHardwareCommandFamily = "$RCP";
// Longest command the controller's checkpoint channel writes (its line feed
// makes 127 bytes, the firmware's receive window).
inline constexpr std::size_t kHardwareCommandMaxChars = 126;
inline constexpr const char* kInvalidHardwareCommand =
    " must be one controller checkpoint command (\"$RCP...\") on one line of at most 126 printable characters";

}  // namespace palvorin::driver

namespace palvorin::driver::checkpoint_detail {

// `command_template` with every "{x}", "{y}" and "{z}" replaced by the axis
// value in fixed notation with 6 decimals (classic locale), left to right,
// never rescanning an inserted number. Upper-case placeholders stay.
std::string format_command(std::string command_template, const std::array<double, 3>& xyz);

// True for a command of the controller's checkpoint family: it begins with
// "$RCP", holds at most 126 characters, all printable ASCII, and none of the
// realtime characters '?', '!' and '~' that the firmware would act on
// wherever they stand in a line.
bool is_hardware_command(std::string_view command);

// Throws std::invalid_argument `name` + kInvalidHardwareCommand unless
// `command_template` is a hardware command and stays one when formatted with
// any position of up to 99999.999999 mm per axis.
void check_hardware_template(const std::string& command_template, const char* name);

}  // namespace palvorin::driver::checkpoint_detail

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// Refusal texts of the two functions below (std::invalid_argument).
inline constexpr const char* kNoExecutableCommandMessage = "Program must contain at least one executable command";
inline constexpr const char* kCommandNotPreparedMessage = "Program command is not prepared or exceeds receive window";
inline constexpr const char* kInvalidOrdinaryBytesMessage =
    "G-code contains invalid ordinary bytes; use the realtime command channel";

// Smallest receive window that can carry a command and its line feed.
inline constexpr std::size_t kMinimumReceiveWindow = 2;

// Turns a program text into the prepared command lines the controller may
// send: drops a leading UTF-8 byte-order mark, splits at line feeds, removes
// comments, blank lines, surrounding white space and '%' lines, then checks
// the list with validate_program. Throws std::invalid_argument.
std::vector<std::string> normalize_gcode(std::string_view text, std::size_t window);

// The checks of normalize_gcode without building the list: throws what it
// would throw, else returns the number of prepared commands.
std::size_t check_gcode(std::string_view text, std::size_t window);
// The same, handing each prepared command that passed to `visit` (a view
// that lives until the next call), without building anything.
std::size_t check_gcode(std::string_view text, std::size_t window,
                        const std::function<void(std::string_view)>& visit);

// Checks prepared commands against the character-counting receive window:
// every command non-empty, shorter than `window`, without line breaks and
// comments, and made of printable ASCII or tabs other than the realtime
// characters '!', '?' and '~'. Throws std::invalid_argument on the first
// command that fails.
void validate_program(const std::vector<std::string>& commands, std::size_t window);

}  // namespace palvorin::driver

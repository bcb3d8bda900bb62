#pragma once

#include <string_view>

// The firmware's start-up banner ("Grbl 1.1h ['$' for help]"), which tells
// that the controller has reset or rebooted. Boards on USB serial often send
// a few garbage bytes while they reboot, so bytes outside printable ASCII
// before the banner are skipped; the banner must still begin the rest of the
// line (a line that merely mentions "Grbl" is no reset).

// The line without its leading bytes outside printable ASCII (0x20-0x7E).
std::string_view WithoutLeadingNoise(std::string_view line);

// Whether the line, after its leading noise, begins with "Grbl" or "GRBL".
bool IsControllerResetLine(std::string_view line);

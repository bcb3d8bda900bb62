#pragma once

#include <string_view>

// The firmware's start-up banner ("Grbl 1.1h ['$' for help]"), which tells
// that the controller has reset or rebooted. Boards on USB serial often send
// a few garbage bytes while they reboot, so bytes outside printable ASCII
// before the banner are skipped; the banner must still begin the rest of the
// line (a line that merely mentions "Grbl" is no reset), or end it as GRBL
// 1.1's does: a banner that lost a byte on the link is still told by one of
// its two ends.

// The line without its leading bytes outside printable ASCII (0x20-0x7E).
std::string_view WithoutLeadingNoise(std::string_view line);

// How GRBL 1.1's banner ends.
inline constexpr std::string_view kBannerEnd = "['$' for help]";

// Whether the line, after its leading noise, begins with "Grbl" or "GRBL",
// or ends as the banner does.
bool IsControllerResetLine(std::string_view line);

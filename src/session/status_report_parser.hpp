#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "session/status_report.hpp"

namespace palvorin::driver {

// Longest status report line, '<' and '>' included.
inline constexpr std::size_t kMaxStatusReportBytes = 4096;

// Reads one GRBL 1.1 real-time status report ("<State|Field:value|...>")
// strictly: the whole report is refused (empty result) at the first
// malformed field among TC, WCO, MPos and WPos, at a repeated one, or when
// both positions are present. Other fields are ignored unread. Never throws
// for bad input.
//
// The controller core reads reports with its own, lenient GrblStatusParser;
// the two stay separate.
std::optional<StatusReport> parse_status_report(std::string_view line);

}  // namespace palvorin::driver

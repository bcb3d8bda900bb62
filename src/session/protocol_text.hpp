#pragma once

#include <string_view>

namespace palvorin::driver {

// `text` without spaces, tabs, carriage returns and line feeds at either end.
// The session's own protocol readers trim exactly these four; trim_space also
// takes vertical tabs and form feeds, which a strict reader must refuse.
std::string_view trim_protocol_blanks(std::string_view text);

// The value of the only field called `name` among the '|'-separated fields
// of a status report's content after its state (name before the field's
// first ':', value after it). Absent when no field has that name.
struct ReportField {
    enum class Presence { Absent, Unique, Repeated };
    Presence presence = Presence::Absent;
    std::string_view value;
};
ReportField report_field(std::string_view line, std::string_view name);

}  // namespace palvorin::driver

#pragma once

#include <string_view>

namespace palvorin::driver {

// Tool-magazine meaning of one command line.
enum class ToolCommandKind {
    none = 0,
    knife_replace = 1,  // "$KNIFE_REPL=#" and a tool number
    knife_release = 2,  // "$KNIFE_RELEASE"
};

// "$KNIFE_REPL=#<digits>" (any number of digits) or "$KNIFE_RELEASE", with
// blanks, tabs and line ends around it, blanks and tabs anywhere inside and
// letters in any case. Everything else is `none`, including other "$KNIFE_"
// commands and a tool number followed by a comment. Never throws.
ToolCommandKind classify_tool_command(std::string_view line);

// Whether the command must be sent alone, with an empty pipeline before and
// after it (settings writes, "$$", G10, G28, G30, G54-G59, ...).
bool requires_single_step(std::string_view command);

// Whether the command holds an M2 or M30 outside comments.
bool is_program_end_command(std::string_view command);

}  // namespace palvorin::driver

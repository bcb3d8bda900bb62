#pragma once

#include <filesystem>
#include <string_view>

namespace palvorin::driver {

// Writes `content` into a new file of the system temporary directory named
// `prefix`, the steady clock in ns, "-", a process-wide counter, "-", six
// random characters and ".gcode". The file is created exclusively (never
// through an existing name or link) and readable by its owner only. When it
// cannot be created or fully written, whatever was created is removed and
// std::runtime_error(`error_message`) is thrown.
std::filesystem::path write_temporary_program(std::string_view prefix, std::string_view content,
                                              const char* error_message);

// Removes a temporary program file; an empty path or any error is ignored.
void remove_temporary_program(const std::filesystem::path& path) noexcept;

}  // namespace palvorin::driver

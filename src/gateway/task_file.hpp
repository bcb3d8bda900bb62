#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

inline constexpr const char* kTaskPathExists = "Generated task path already exists";
inline constexpr const char* kCannotCreateTaskFile = "Cannot create task file";
inline constexpr const char* kCannotSaveTaskFile = "Cannot save task file";
inline constexpr const char* kCannotReadTaskFile = "Cannot read task file";

// An uploaded program as stored: split at LF, one CR before each LF dropped,
// segments without a visible byte (0x21 or above) dropped, the rest joined
// with LF and no LF after the last one.
std::string normalize_upload_text(std::string_view text);

// Creates `path` exclusively (never through a symbolic link, mode 0600) and
// writes `text`. Throws std::runtime_error kTaskPathExists when anything is
// already there, kCannotCreateTaskFile when it cannot be created, and
// kCannotSaveTaskFile (after removing the file) when it cannot be written.
void write_task_file(const std::filesystem::path& path, std::string_view text);

// The `bytes` bytes of a task file written by write_task_file. Throws
// std::runtime_error kCannotReadTaskFile when the file cannot be read or no
// longer holds exactly that many bytes.
std::string read_task_file(const std::filesystem::path& path, std::uint64_t bytes);

// Keeps a task file on disk while any owner holds the returned lease; the
// last owner to let go removes the file (removal errors are ignored).
std::shared_ptr<const void> retain_task_file(const std::filesystem::path& path);

}  // namespace palvorin::driver

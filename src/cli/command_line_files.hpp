#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"

namespace palvorin::driver {

// Largest G-code file the command line reads.
inline constexpr std::uintmax_t kMaxCommandLineFileBytes = 256ull * 1024 * 1024;
inline constexpr const char* kOpenFileMessage = "Unable to open G-code file: ";
inline constexpr const char* kFileSizeMessage = "G-code file is unreadable or exceeds 256 MiB: ";
inline constexpr const char* kReadFileMessage = "Unable to read the complete G-code file: ";
inline constexpr const char* kCreateOutputMessage = "Unable to create output file: ";
inline constexpr const char* kWriteOutputMessage = "Unable to write the complete output file: ";
inline constexpr const char* kSameFileMessage = "Output file must differ from the source machining body";

// The whole file, without a leading UTF-8 byte-order mark. Throws
// std::runtime_error with one of the messages above followed by the path.
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `text` through a temporary file in the same folder
// and a rename, so that a failed write leaves the previous file as it was.
// Throws std::runtime_error kCreateOutputMessage or kWriteOutputMessage
// followed by the path and the system's reason. `options` is the failure
// hook of write_file_atomically, for tests.
void write_file(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options = {});

// Throws std::invalid_argument(kSameFileMessage) when `output` names the same
// existing file as `source`, or the same absolute, lexically normal path.
void reject_same_file(const std::filesystem::path& source, const std::filesystem::path& output);

}  // namespace palvorin::driver

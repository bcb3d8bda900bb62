#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace palvorin::driver {

// A file the checkpoint unit reads (job file, recovery file or its copy) that
// cannot be opened, or is not a regular file.
inline constexpr const char* kCheckpointFileNotFound = "Checkpoint G-code file not found";

// Largest G-code file the checkpoint unit reads into memory.
inline constexpr std::uint64_t kResumeFileMaxBytes = 268'435'456;  // 256 MiB
inline constexpr const char* kResumeFileTooLarge = "Checkpoint G-code file exceeds 256 MiB";

inline constexpr const char* kMissingCheckpointXyz = "Missing checkpoint XYZ";
inline constexpr const char* kInvalidCheckpointXyz = "Invalid checkpoint XYZ";

}  // namespace palvorin::driver

// Small helpers shared by the files of the checkpoint unit only.
namespace palvorin::driver::checkpoint_detail {

// The whole file as raw bytes. Throws std::runtime_error kCheckpointFileNotFound
// when it cannot be opened or is not a regular file (a FIFO never blocks the
// caller), and kResumeFileTooLarge above kResumeFileMaxBytes.
std::string read(const std::filesystem::path& file);

// The same with another limit and its message (for the checkpoint file itself).
std::string read(const std::filesystem::path& file, std::uint64_t max_bytes, const char* too_large);

// X, Y, Z from the first three elements of a JSON array. std::runtime_error
// kMissingCheckpointXyz when it is not an array of at least three,
// kInvalidCheckpointXyz for a value that is not finite; a non-numeric element
// raises the JSON library's type error.
std::array<double, 3> xyz(const nlohmann::json& value);

// The value of a number found by decimal_end (base/parse_decimal.hpp), in
// the classic locale.
// std::out_of_range `out_of_range` + the number when a double cannot hold it.
double decimal_value(std::string_view number, const char* out_of_range);

}  // namespace palvorin::driver::checkpoint_detail

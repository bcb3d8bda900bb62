#pragma once

#include "base/atomic_file.hpp"
#include "gcode/level_map.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace palvorin::driver {

// The level-map file: ASCII lines "PALVORIN_LEVEL_MAP 1", "rows cols",
// "min_x min_y x_step y_step", the height count, one height a line (row-major),
// then "SHA256 " and the SHA-256 of every byte before that record. Doubles
// are written with 17 significant digits, so a map reads back bit for bit.
inline constexpr std::size_t kLevelMapFileMinBytes = 72;  // the checksum record alone
inline constexpr std::size_t kLevelMapFileMaxBytes = 32 * 1024 * 1024;

std::string encode_level_map(const LevelMap& map);

// Checks size, checksum record, version and layout; throws
// std::invalid_argument with the failed check's message, or the LevelMap
// constructor's own error.
LevelMap decode_level_map(const std::string& text);

// Writes the file atomically (temporary file, fsync, rename): a failed save
// leaves the destination as it was and no temporary file behind. Throws
// std::runtime_error "Cannot persist level-map temporary file" when the
// temporary file cannot be created, written or flushed, and the file
// system's error when it cannot be renamed into place. `options` is the
// failure-injection hook of write_file_atomically, for tests.
void save_level_map(const std::filesystem::path& path, const LevelMap& map, const AtomicWriteOptions& options = {});

// Reads and decodes a level-map file of at most 32 MiB: std::runtime_error
// "Cannot open level map" / "Cannot read complete level map",
// std::length_error "Level map is too large", the file system's error when
// the path is not a regular file, and the decoder's errors.
LevelMap load_level_map(const std::filesystem::path& path);

}  // namespace palvorin::driver

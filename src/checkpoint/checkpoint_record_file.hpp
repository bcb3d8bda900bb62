#pragma once

#include "checkpoint/checkpoint_record.hpp"
#include "base/atomic_file.hpp"

#include <filesystem>

namespace palvorin::driver {

// Writes the record file so that a crash or power cut leaves either the
// previous record or the new one: validation first (nothing is written when
// it fails), then a temporary file in the same folder that is flushed and
// fsync'd, renamed over `path`, and the folder fsync'd.
// Failures: std::invalid_argument from validation; std::runtime_error
// "Cannot persist checkpoint temporary file" when the temporary file cannot be
// created, written or synced (the system's reason is nested); the atomic
// writer's own std::runtime_error when the rename or the folder sync fails.
// `options` lets tests inject failures.
void save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint,
                     const AtomicWriteOptions& options = {});

// Reads a record file of at most kCheckpointMaxBytes and decodes it.
// std::runtime_error "Cannot open checkpoint" (also for anything but a regular
// file), std::length_error "Checkpoint is too large", std::runtime_error
// "Cannot read complete checkpoint", else the decoder's std::invalid_argument.
Checkpoint load_checkpoint(const std::filesystem::path& path);

}  // namespace palvorin::driver

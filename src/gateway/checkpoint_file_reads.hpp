#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::driver {

class CheckpointFileStore;

// The checkpoint file as a job off the loop read it, and what reading it or
// checking its files said.
struct ReadCheckpoint {
    // The checkpoint as loaded (JSON null when there is none); unset when
    // loading failed.
    std::shared_ptr<nlohmann::json> checkpoint;
    std::string load_failure;
    std::string files_failure;
};

// Reads the checkpoint and checks its files, on the calling thread, over a
// store of its own.
void read_checkpoint(const CheckpointFileStore& store, ReadCheckpoint& read);

// The recovery files of a checkpoint as a job off the loop read and checked
// them, each with its binary message; up to the first failure, which is kept.
struct RecoveredFiles {
    struct File {
        std::string file_type;
        std::filesystem::path path;
        std::uint64_t bytes = 0;
        std::shared_ptr<const std::string> message;
    };
    std::vector<File> files;
    std::string failure;
};

// Reads and checks the recovery files `checkpoint` names, through `store`
// only, and makes the binary message of each for the browser's `file_id`.
void read_recovery(const CheckpointFileStore& store, const nlohmann::json& checkpoint, const std::string& file_id,
                   RecoveredFiles& recovered);

}  // namespace palvorin::driver

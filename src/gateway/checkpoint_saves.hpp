#pragma once

#include "checkpoint/checkpoint_service.hpp"
#include "gateway/checkpoint_documents.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace palvorin::driver {

class CheckpointCore;

// "saveCheckpoint": a checkpoint of the running job. The job and its files
// are read and checked off the loop while the job runs on; the save starts
// on the loop afterwards, when the rules still allow it, stops the job and
// writes the checkpoint (the service's own file work). Its end stops the
// gateway's job, and a new checkpoint voids the recoveries prepared from
// the one it replaced.
class CheckpointSaves {
public:
    explicit CheckpointSaves(CheckpointCore& core) : core_(core) {}

    // `connection`'s save with the request's `data`, once the bridge's gates
    // let it through. Throws kNoCarvingStream without a running job and its
    // task files.
    void save(std::uint64_t connection, nlohmann::json data);
    // The service's reply `type` (with its `data`) to the save in progress.
    void replied(const std::string& type, const nlohmann::json& data);

private:
    // A save of the job as checked off the loop. Throws the refusals, in the
    // order of the checks.
    void begin_save(std::uint64_t connection, const std::filesystem::path& program,
                    const Preparation<CheckpointService::PreparedSave>& preparation);

    CheckpointCore& core_;
};

}  // namespace palvorin::driver

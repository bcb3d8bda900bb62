#pragma once

#include "gateway/checkpoint_documents.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace palvorin::driver {

class CheckpointCore;
struct ReadCheckpoint;
struct RecoveredFiles;

// "restoreCheckpointCoordinates" and "recoverCheckpoint": the machine's
// coordinates as the checkpoint saved them and, for a recovery, the job's
// files back to the browser. The checkpoint is read and its files checked
// off the loop; the restore starts on the loop afterwards, when the rules
// still allow it. Once a recovery's coordinates are restored its files are
// read and checked off the loop again, registered as the scope's task files
// and sent to the recovering connection, and the reply follows them; the
// recovery then waits for its "carve" (CheckpointCore::resumes).
class CheckpointRecovery {
public:
    explicit CheckpointRecovery(CheckpointCore& core) : core_(core) {}

    // `connection`'s restore or recovery (`action`) with the request's
    // `data`, once the bridge's gates let it through.
    void restore(std::uint64_t connection, const std::string& action, nlohmann::json data);
    // The recovery in progress has its coordinates restored: its files go to
    // the browser, then the reply with `data`.
    void deliver(nlohmann::json data);

private:
    // A restore (recover: the job's recovery after it) of the checkpoint as
    // read off the loop. Throws the refusals, in the order of the checks.
    void begin_restore(std::uint64_t connection, const std::string& action, const nlohmann::json& data,
                       std::uint64_t changes, ReadCheckpoint& read, std::shared_ptr<nlohmann::json>& copy);
    // Files sent before a failure stay registered.
    void delivered(std::uint64_t connection, const std::string& scope, const Document& checkpoint, int line,
                   const std::string& file_id, nlohmann::json& data, RecoveredFiles& recovered);

    CheckpointCore& core_;
    // The checkpoint of the restore in progress (or the last one), and the
    // line its recovery resumes at.
    Document loaded_;
    int resume_line_ = 0;
};

}  // namespace palvorin::driver

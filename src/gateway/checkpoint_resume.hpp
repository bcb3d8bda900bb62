#pragma once

#include "checkpoint/checkpoint_service.hpp"
#include "gateway/checkpoint_documents.hpp"
#include "gateway/pending_starts.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorin::driver {

class CheckpointCore;

// A recovered job's way back: the "carve" of a connection whose recovery
// waits for it brings the tool to the resume line (the entry), the rest of
// the program streams from there as the gateway's job, and that job's end
// deletes the checkpoint it was resumed from. The entry's files are read
// and checked, its moves planned and the job read for the controller off
// the loop; it starts on the loop afterwards unless a stop of its user
// withdrew it meanwhile (PendingStarts). Once the tool stands at the resume
// line the files are not read again, only found unchanged.
class CheckpointResume {
public:
    explicit CheckpointResume(CheckpointCore& core) : core_(core) {}

    // "carve" of a connection with a pending recovery: prepares the entry.
    void enter(std::uint64_t connection);
    // A stop of `user_id`: its entries being prepared never start. Returns
    // their connections and action, to be answered.
    std::vector<std::pair<std::uint64_t, std::string>> withdraw(const std::string& user_id,
                                                                const std::function<bool(std::uint64_t)>& open);
    // The connection has gone: an entry being prepared for it starts nothing.
    void forget(std::uint64_t connection) { preparing_.forget(connection); }

    // The entry failed: its recovery is over.
    void entry_failed();
    // The tool stands at the resume line: the rest of the job is installed
    // and streams; `data` becomes the entry's reply. Throws when it cannot.
    void stream_remainder(nlohmann::json& data);
    // The remainder could not start with spindle (or laser) and coolant on:
    // everything goes off and the user hears `message`.
    void remainder_failed(std::string_view message);

    // The gateway's job `job_id` ended; see CheckpointBridge::job_ended.
    void job_ended(const std::string& job_id, bool completed);

private:
    // The entry of the recovery `number` as prepared off the loop. Throws
    // the refusals, in the order of the checks.
    void begin_entry(std::uint64_t connection, std::uint64_t number,
                     const Preparation<CheckpointService::PreparedEntry>& preparation);

    CheckpointCore& core_;
    // Entries whose files are checked and moves planned off the loop.
    PendingStarts preparing_;
    // The entry that runs or ran last, as prepared: the files it checked,
    // and the job as the controller will take it.
    std::shared_ptr<const CheckpointService::PreparedEntry> entering_;
    std::shared_ptr<PreparedGCode> entering_program_;
    // The job resumed from a checkpoint, and that checkpoint.
    std::optional<std::pair<std::string, Document>> resumed_job_;
};

}  // namespace palvorin::driver

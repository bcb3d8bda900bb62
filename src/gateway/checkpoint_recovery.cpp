/*
 * Restores or recovers a stored checkpoint in steps that alternate between the worker and the
 * loop. restore() reads the file off the loop, and begin_restore() then applies the rules on the
 * loop and starts the service. It leaves the document in loaded_ and the line in resume_line_,
 * from which deliver() starts a second job that reads the recovery files. delivered() sends those
 * files and records the Resume that waits for its "carve". Each step on the loop checks anew what
 * may have changed while the worker was busy.
 */
#include "gateway/checkpoint_recovery.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "checkpoint/checkpoint_line_number.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "gateway/checkpoint_core.hpp"
#include "gateway/checkpoint_file_reads.hpp"
#include "gateway/envelope.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;

// The resume line a recovery asked for: a whole JSON number.
int requested_line(const json& data, int fallback) {
    // Values beyond int are clamped rather than wrapped, so that the caller's range check refuses
    // them: 3000000000 becomes 2147483647 and -5 becomes 0. A missing or null member means the
    // saved line, while a fraction, even 12.0, or a text throws.
    const auto line = data.find("resumeLine");
    if (line == data.end() || line->is_null()) return fallback;
    if (line->is_number_unsigned()) {
        const auto value = line->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                     : static_cast<int>(value);
    }
    if (line->is_number_integer()) {
        const auto value = line->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
    }
    throw std::invalid_argument(kInvalidResumeLine);
}

}  // namespace

// `changes` is the deletion counter at the time of the request; begin_restore() compares it with
// the counter after the read to notice a clear in between.
void CheckpointRecovery::restore(std::uint64_t connection, const std::string& action, json data) {
    // The checkpoint is read and its files checked off the loop; the
    // restore starts on the loop afterwards, when the rules still allow it.
    core_.host.run_off_loop(connection, [this, connection, action, data = std::move(data),
                                         changes = core_.checkpoint_changes,
                                         make = core_.store_maker()]() mutable -> BackgroundWork::Apply {
        auto read = std::make_shared<ReadCheckpoint>();
        read_checkpoint(make(), *read);
        // The service's own copy (it adds to it), made here.
        std::shared_ptr<json> copy;
        // A deep copy of a large document takes time, so it is made on the worker. It stays null
        // when there is no checkpoint, which begin_restore() refuses before it uses the copy.
        if (read->checkpoint && !read->checkpoint->is_null()) copy = std::make_shared<json>(*read->checkpoint);
        return [this, connection, action, data = std::move(data), changes, read, copy]() mutable {
            try {
                begin_restore(connection, action, data, changes, *read, copy);
            } catch (const std::exception& failure) {
                const ActionSpec& row = spec(action);
                core_.host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
            }
            // What a refused restore read is let go off the loop.
            core_.let_go(std::move(read->checkpoint));
            // After a successful start both pointers are already empty, and let_go() does nothing
            // with them.
            core_.let_go(std::move(copy));
        };
    });
}

// Everything that can refuse the request comes before start(), so a refusal leaves the record of
// the operation, loaded_ and resume_line_ as they were.
void CheckpointRecovery::begin_restore(std::uint64_t connection, const std::string& action, const json& data,
                                       std::uint64_t changes, ReadCheckpoint& read, std::shared_ptr<json>& copy) {
    core_.host.require_owner(connection);
    CheckpointService& checkpoints = core_.service();
    // Another operation may have started while the file was being read.
    if (checkpoints.active()) throw std::logic_error(kCheckpointAlreadyActive);
    // Deleted since it was read.
    if (changes != core_.checkpoint_changes) throw std::logic_error(kNoCheckpointFound);
    if (!read.load_failure.empty()) throw std::runtime_error(read.load_failure);
    const json& checkpoint = *read.checkpoint;
    if (checkpoint.is_null()) throw std::logic_error(kNoCheckpointFound);
    core_.require_saver(checkpoint, connection);
    const bool recover = action == "recoverCheckpoint";
    int line = 0;
    if (recover) {
        const int saved_line = checkpoint_line(checkpoint, "resumeLine");
        const int total = checkpoint_line(checkpoint, "totalPreparedLines");
        line = requested_line(data, saved_line);
        if (line < 1 || line > saved_line || line > total) throw std::logic_error(kResumeLineOutside);
    }
    if (!read.files_failure.empty()) throw std::runtime_error(read.files_failure);
    const CheckpointCore::TimePoint at = core_.host.outcome_time();
    // Recorded before the service starts, because its stop callback reads `now` and row() reads
    // the action.
    core_.start(connection, action, at);
    // loaded_ takes over the document that was read, and the one from the previous restore is let
    // go off the loop.
    core_.let_go(std::exchange(loaded_, std::move(read.checkpoint)));
    resume_line_ = line;
    json own = std::move(*copy);
    copy.reset();
    checkpoints.restore_checked(std::move(own), data, recover, at);
}

// Scope, document and line are captured now, because another operation may replace these members
// before the files are read. The document is shared, not copied.
void CheckpointRecovery::deliver(json data) {
    CheckpointBridge::Host& host = core_.host;
    const std::uint64_t connection = core_.active_connection;
    const std::string file_id = "resume_" + std::to_string(host.next_sequence());
    host.run_off_loop(connection, [this, connection, scope = core_.active_scope, checkpoint = loaded_,
                                   line = resume_line_, file_id, data = std::move(data),
                                   make = core_.store_maker()]() mutable -> BackgroundWork::Apply {
        auto recovered = std::make_shared<RecoveredFiles>();
        read_recovery(make(), *checkpoint, file_id, *recovered);
        return [this, connection, scope, checkpoint = std::move(checkpoint), line, file_id, data = std::move(data),
                recovered]() mutable {
            const ActionSpec& row = spec("recoverCheckpoint");
            try {
                // Fills in `data`, which the next line sends, so the success reply follows the
                // binary messages.
                delivered(connection, scope, checkpoint, line, file_id, data, *recovered);
                core_.host.send_to(connection, response(kStatusSuccess, row.type, row.success_code, data));
            } catch (const std::exception& failure) {
                core_.host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
            }
        };
    });
}

// Runs on the loop. The files read before a failure are stored and sent first, and only then is
// the failure thrown for deliver() to answer. An earlier Resume of the connection is replaced only
// after the checks below have passed.
void CheckpointRecovery::delivered(std::uint64_t connection, const std::string& scope, const Document& checkpoint,
                                   int line, const std::string& file_id, json& data, RecoveredFiles& recovered) {
    CheckpointBridge::Host& host = core_.host;
    json types = json::array();
    for (RecoveredFiles::File& file : recovered.files) {
        host.store_recovered_file(scope, file.file_type, file.path, file.bytes);
        types.push_back(file.file_type);
        host.send_binary_to(connection, std::move(file.message));
    }
    if (!recovered.failure.empty()) throw std::runtime_error(recovered.failure);
    // The connection may have closed during the read or the sending; no Resume is recorded for it
    // then.
    if (!host.connection_open(connection)) throw std::runtime_error(kDeliveryFailed);
    const std::string active_type = active_file_type(*checkpoint);
    host.set_default_file_type(scope, active_type);
    // Assigning over the old entry could free its document on the loop; drop_resume() hands it to
    // the worker first.
    core_.drop_resume(connection);
    core_.resumes[connection] = CheckpointCore::Resume{checkpoint, line, ++core_.resume_number};
    data["fileId"] = file_id;
    data["ackLine"] = line - 1;
    data["resumeLine"] = line;
    data["fileType"] = active_type;
    data["activeFileType"] = active_type;
    data["availableFileTypes"] = std::move(types);
}

}  // namespace palvorin::driver

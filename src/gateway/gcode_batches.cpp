/*
 * Keeps the G-code files that logins upload in batches, merges a batch into one program and hands
 * that program back. Requests start on the service loop, the heavy work runs as jobs on the
 * worker, and the closure a job returns finishes on the loop, where batches, byte totals and task
 * files change. Jobs therefore work on captured copies and shared pointers and carry failures back
 * as text. A merge checks its rules both before and after its job.
 */
#include "gateway/gcode_batches.hpp"

#include "base/utf8_validator.hpp"
#include "gateway/binary_result.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/envelope.hpp"
#include "gateway/task_file.hpp"
#include "gateway/tasks_directory.hpp"
#include "gateway/toolpath_uploads.hpp"
#include "gcode/batch_analysis.hpp"
#include "gcode/batch_merge.hpp"
#include "gcode/program_normalization.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr std::size_t kFrameHeaderBytes = 3;
constexpr std::size_t kProgramWindow = 127;
constexpr const char* kBatchErrorType = "GCODE_BATCH_ERROR";
constexpr const char* kBatchFailureCode = "23530001";

nlohmann::json issues(const std::vector<nlohmann::json>& list) {
    // Starting from an explicit array makes an empty list arrive as [] in the reply; a default
    // json value would stay null.
    nlohmann::json array = nlohmann::json::array();
    for (const nlohmann::json& entry : list) array.push_back(entry);
    return array;
}

}  // namespace

// What a merge off the loop hands back: the issues that refuse it, or its
// figures and the merged program written under a temporary name.
struct GcodeBatches::MergeOutcome {
    // When this is set, an exception ended the job; otherwise non-empty errors mean the merge
    // itself refused. Only with both empty are the figures below valid.
    std::string failure;
    std::vector<nlohmann::json> errors;
    std::vector<nlohmann::json> warnings;
    std::vector<nlohmann::json> placements;
    nlohmann::json bounds;
    std::int32_t rows = 0;
    // Filled on the success path only. merged() dereferences it without a test because it has
    // already left on a failure or on errors.
    std::optional<StagedTaskFile> file;
};

GcodeBatches::GcodeBatches(GatewayHost& host, ToolpathRecords& toolpaths, BatchLimits limits)
    : host_(host), toolpaths_(toolpaths), limits_(limits) {}

// An explicit batchId is preferred, then the login's current batch, which uploads and finished
// merges set, then "default". Follow-up requests may thus leave the id out.
std::string GcodeBatches::batch_id(const std::string& scope, const nlohmann::json& parameters) const {
    const auto found = scopes_.find(scope);
    const std::string fallback =
        found != scopes_.end() && !found->second.current.empty() ? found->second.current : std::string("default");
    return batch::str(parameters, "batchId", fallback);
}

// Consumes `frame`: once the header and metadata pass, its text moves into the job. The job needs
// its own catch block, since its exceptions arise outside this method's try block.
void GcodeBatches::upload(std::uint64_t connection, const std::string& scope, std::string& frame) {
    try {
        if (scope.empty()) throw std::logic_error(kAuthenticateForToolpaths);
        if (frame.size() < kFrameHeaderBytes) throw std::invalid_argument(kBatchFrameTooShort);
        // Big-endian length. The casts to unsigned char keep bytes from 0x80 up from turning
        // negative where char is signed. Bytes 0x01 0x2C give 256 + 44 = 300, so the program
        // starts at offset 303.
        const std::size_t metadata_length = static_cast<std::size_t>(static_cast<unsigned char>(frame[1])) << 8 |
                                            static_cast<unsigned char>(frame[2]);
        // The subtraction cannot wrap, as shorter frames were refused above. A length equal to the
        // rest passes and leaves an empty program.
        if (metadata_length == 0 || metadata_length > frame.size() - kFrameHeaderBytes) {
            throw std::invalid_argument(kBatchMetadataLength);
        }
        nlohmann::json metadata = parse_request(std::string_view(frame).substr(kFrameHeaderBytes, metadata_length));
        if (metadata.is_object() && (metadata.contains("chunkIndex") || metadata.contains("totalChunks"))) {
            throw std::invalid_argument(kBatchChunked);
        }
        // The program's check and analysis run off the loop; the ids, limits
        // and the batch itself are settled on the loop once it is done.
        host_.run_off_loop(connection, [this, connection, scope, metadata = std::move(metadata),
                                        program = std::move(frame),
                                        at = kFrameHeaderBytes + metadata_length]() mutable -> BackgroundWork::Apply {
            auto record = std::make_shared<batch::File>();
            std::string failure;
            try {
                program.erase(0, at);
                if (!strict_utf8(program)) throw std::invalid_argument(kBatchNotUtf8);
                *record = batch::analyze(std::string(), std::string(), program);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            // Swapping with an empty string releases the buffer here; clear() may keep the
            // capacity, and the closure could hold it until the job is destroyed.
            std::string().swap(program);
            return [this, connection, scope, metadata = std::move(metadata), record, failure] {
                if (!failure.empty()) {
                    host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure));
                    return;
                }
                store(connection, scope, metadata, *record);
            };
        });
    } catch (const std::exception& failure) {
        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure.what()));
    }
}

// Runs on the loop after the analysis. The limits are tested before scopes_ or stored_bytes_
// change, so a refused upload leaves the earlier batch as it was. They are tested here because
// other uploads may have been stored while the job ran.
void GcodeBatches::store(std::uint64_t connection, const std::string& scope, const nlohmann::json& metadata,
                         batch::File& record) {
    try {
        host_.require_scope_capacity(scope);
        const std::string id = batch_id(scope, metadata);
        // The default is built even when fileId is given, so a sequence number is used up either
        // way. With number 7 the defaults are "file-7" and "file-7.gcode".
        const std::string file_id = batch::str(metadata, "fileId", "file-" + std::to_string(host_.next_sequence()));
        if (id.size() > kMaxBatchIdBytes) throw std::invalid_argument(kBatchIdTooLong);
        const auto scope_found = scopes_.find(scope);
        const Batch* existing = nullptr;
        if (scope_found != scopes_.end()) {
            const auto batch_found = scope_found->second.batches.find(id);
            if (batch_found != scope_found->second.batches.end()) existing = &batch_found->second;
            if (!existing && scope_found->second.batches.size() >= kMaxBatchesPerScope) {
                throw std::logic_error(kBatchCapacity);
            }
        }
        const batch::File* replaced = nullptr;
        if (existing) {
            for (const auto& file : existing->files) {
                if (file->fileId == file_id) replaced = file.get();
            }
            // A replacement keeps the number of files, so it is accepted in a full batch.
            if (!replaced && existing->files.size() >= kMaxFilesPerBatch) throw std::logic_error(kBatchFileCapacity);
        }
        // The analysis ran before the ids were known.
        record.fileId = file_id;
        record.fileName = batch::str(metadata, "fileName", file_id + ".gcode");
        for (nlohmann::json& issue : record.errors) issue["fileId"] = file_id;
        for (nlohmann::json& issue : record.warnings) issue["fileId"] = file_id;
        // Only what the batches really hold counts: the replaced file's text
        // is given back.
        const std::uint64_t freed = replaced ? replaced->content.size() : 0;
        // Freed bytes come off before the new ones are added; they are part of both totals, so
        // neither wraps. With 900 bytes in the batch and 2000 stored in all, replacing 300 by 500
        // gives 1100 and 2200.
        const std::uint64_t batch_bytes = (existing ? existing->bytes : 0) - freed + record.content.size();
        const std::uint64_t process_bytes = stored_bytes_ - freed + record.content.size();
        if (batch_bytes > limits_.batch_bytes || process_bytes > limits_.stored_bytes) {
            throw std::length_error(kBatchStorageFull);
        }

        ScopeBatches& batches = scopes_[scope];
        Batch& target = batches.batches[id];
        target.bytes = batch_bytes;
        stored_bytes_ = process_bytes;
        // Built before the record is moved into its shared copy below; afterwards its strings and
        // issue lists could be empty.
        nlohmann::json reply{{"batchId", id},
                             {"fileId", record.fileId},
                             {"fileName", record.fileName},
                             {"rows", record.rows},
                             {"boundsLocal", record.bounds.json()},
                             {"warnings", issues(record.warnings)},
                             {"errors", issues(record.errors)}};
        // Stored files are const and shared: a running merge holds its own pointers, so a
        // replacement swaps the entry here and the merge finishes on the text it started with.
        auto stored = std::make_shared<const batch::File>(std::move(record));
        bool placed = false;
        for (auto& file : target.files) {
            if (file->fileId == file_id) {
                // The new version takes the old one's place, which keeps the file order that a
                // merge hands on.
                file = stored;
                placed = true;
                break;
            }
        }
        if (!placed) target.files.push_back(std::move(stored));
        batches.current = id;
        host_.send(connection, response(kStatusSuccess, "GCODE_BATCH_FILE_SAVED", "23500002", std::move(reply)));
    } catch (const std::exception& failure) {
        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure.what()));
    }
}

// Answers "getMergedGcode" with the stored program; any other name starts a merge. This try block
// also answers the refusals that merge and merge_allowed throw.
void GcodeBatches::action(std::uint64_t connection, const std::string& scope, const nlohmann::json& request,
                          const std::string& name) {
    try {
        if (scope.empty()) throw std::logic_error(kAuthenticateForToolpaths);
        const auto data = request.is_object() ? request.find("data") : request.end();
        const nlohmann::json& parameters = request.is_object() && data != request.end() ? *data : request;
        const std::string id = batch_id(scope, parameters);
        if (name == "getMergedGcode") {
            const auto batches = scopes_.find(scope);
            const auto files = host_.scope_files().find(scope);
            // The last merge must be of the requested batch, and the login's task files must still
            // be that merge. After merging "a" and uploading to "b", a request without batchId
            // resolves to "b" and is refused, although the program of "a" is still there.
            if (batches == scopes_.end() || batches->second.merged.empty() || batches->second.merged != id ||
                files == host_.scope_files().end() || files->second.default_type != "batch" ||
                !files->second.files.contains("batch")) {
                throw std::logic_error(kMergedNotFound);
            }
            // Read back off the loop; the lease keeps the file meanwhile.
            const TaskFile& merged = files->second.files.at("batch");
            host_.run_off_loop(connection, [this, connection, id, path = merged.path, bytes = merged.bytes,
                                            lease = merged.lease]() -> BackgroundWork::Apply {
                std::string message;
                std::string failure;
                try {
                    message = binary_result_message(id, kNoInlaySide, 1, read_task_file(path, bytes));
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                auto shared = std::make_shared<const std::string>(std::move(message));
                return [this, connection, shared, failure] {
                    if (!failure.empty()) {
                        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure));
                        return;
                    }
                    host_.send_binary(connection, shared);
                };
            });
            return;
        }
        merge(connection, scope, id, parameters);
    } catch (const std::exception& failure) {
        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure.what()));
    }
}

// Refuses in two ways: a missing batch is answered here and gives false, so the caller must send
// nothing more; the other refusals are thrown and need a surrounding try block to become a reply.
bool GcodeBatches::merge_allowed(std::uint64_t connection, const std::string& scope, const std::string& id) {
    const auto batches = scopes_.find(scope);
    if (batches == scopes_.end() || !batches->second.batches.contains(id)) {
        host_.send(connection,
                   response(kStatusError, kBatchErrorType, "23530002",
                            nlohmann::json{{"batchId", id},
                                           {"errors", nlohmann::json::array({batch::issue(
                                                          nullptr, "BATCH_NOT_FOUND", "Batch not found.")})},
                                           {"warnings", nlohmann::json::array()}}));
        return false;
    }
    // Anything on the machine (an unlock, a checkpoint restore, a frame, a
    // job) keeps the task files as they are: a merge must not swap the
    // program under it.
    if (host_.task_files_locked()) throw std::logic_error(kMergeMachineActive);
    if (toolpaths_.busy(scope)) throw std::logic_error(kMergeDuringGeneration);
    return true;
}

void GcodeBatches::merge(std::uint64_t connection, const std::string& scope, const std::string& id,
                         const nlohmann::json& parameters) {
    if (!merge_allowed(connection, scope, id)) return;
    // The merge, its check and its file run off the loop on the batch's
    // files as they are now; the task files change on the loop afterwards,
    // when the same rules still allow it.
    host_.run_off_loop(connection, [this, connection, scope, id, parameters,
                                    files = scopes_.at(scope).batches.at(id).files, limits = limits_,
                                    directory = host_.task_directory()]() -> BackgroundWork::Apply {
        auto outcome = std::make_shared<MergeOutcome>();
        try {
            std::vector<const batch::File*> view;
            view.reserve(files.size());
            for (const auto& file : files) view.push_back(file.get());
            batch::Result result = batch::merge(view, id, parameters);
            outcome->warnings = std::move(result.warnings);
            if (!result.errors.empty()) {
                outcome->errors = std::move(result.errors);
            } else {
                // Size and program check come before the write, so a refused result never reaches
                // the disk.
                if (result.text.size() > limits.merged_bytes) throw std::length_error(kMergedTooLarge);
                check_gcode(result.text, kProgramWindow);
                prepare_private_directory(directory);
                try {
                    outcome->file.emplace(directory, result.text);
                } catch (const std::runtime_error&) {
                    throw std::runtime_error(kCannotSaveMerged);
                }
                outcome->rows = result.rows;
                outcome->bounds = result.bounds.json();
                outcome->placements = std::move(result.placements);
            }
        } catch (const std::exception& error) {
            outcome->failure = error.what();
        }
        return [this, connection, scope, id, outcome] { merged(connection, scope, id, *outcome); };
    });
}

// The rules are tested again because something may have started on the machine, or the batch been
// cleared, during the merge. Their refusal comes before the job's own failure. Until the file has
// its final name, the login's task files stay untouched.
void GcodeBatches::merged(std::uint64_t connection, const std::string& scope, const std::string& id,
                          MergeOutcome& outcome) {
    try {
        if (!merge_allowed(connection, scope, id)) return;
        if (!outcome.failure.empty()) throw std::runtime_error(outcome.failure);
        if (!outcome.errors.empty()) {
            host_.send(connection, response(kStatusError, kBatchErrorType, "23530002",
                                            nlohmann::json{{"batchId", id},
                                                           {"errors", issues(outcome.errors)},
                                                           {"warnings", issues(outcome.warnings)}}));
            return;
        }
        TaskFile file;
        const std::string file_name = "batch-gcode-merged-" + host_.gateway_instance_id() + "-" +
                                      std::to_string(host_.next_sequence()) + ".gcode";
        file.path = host_.task_directory() / file_name;
        try {
            outcome.file->name(file.path);
        } catch (const std::runtime_error& failure) {
            if (std::string_view(failure.what()) == kTaskPathExists) throw;
            throw std::runtime_error(kCannotSaveMerged);
        }
        file.lease = retain_task_file(file.path);
        file.bytes = outcome.file->bytes();
        file.file_type = "batch";

        ScopeBatches& batches = scopes_.at(scope);
        ScopeFiles& files = host_.scope_files()[scope];
        // The merged program replaces all task files of the login, and the generation record and
        // this connection's pending resume go with them.
        files.files.clear();
        files.files.emplace("batch", std::move(file));
        files.default_type = "batch";
        batches.current = id;
        batches.merged = id;
        toolpaths_.generations.erase(scope);
        host_.discard_resume(connection);
        host_.send(connection, response(kStatusSuccess, "GCODE_BATCH_MERGED", "23500003",
                                        nlohmann::json{{"batchId", id},
                                                       {"fileName", file_name},
                                                       {"fileKind", "BATCH_MERGED_GCODE"},
                                                       {"rows", outcome.rows},
                                                       {"bounds", std::move(outcome.bounds)},
                                                       {"placements", issues(outcome.placements)},
                                                       {"warnings", issues(outcome.warnings)}}));
    } catch (const std::exception& failure) {
        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure.what()));
    }
}

// The batches' bytes come off the process total before the entry goes: batches of 400 and 600
// bytes take 1500 down to 500. A merge whose outcome is applied later finds no batch, while an
// upload stored later creates the login's entry anew.
void GcodeBatches::clear(const std::string& scope) {
    const auto found = scopes_.find(scope);
    if (found == scopes_.end()) return;
    for (const auto& [id, stored] : found->second.batches) stored_bytes_ -= stored.bytes;
    scopes_.erase(found);
}

// Keeps the batches and the current id; getMergedGcode is refused until the next successful merge.
// The task file entry is not touched here.
void GcodeBatches::forget_merge(const std::string& scope) {
    const auto found = scopes_.find(scope);
    if (found != scopes_.end()) found->second.merged.clear();
}

// Both signs are needed: `merged` can still name a batch after other task files have changed the
// default type. Unlike in getMergedGcode, the batch id is not compared.
bool GcodeBatches::merged_available(const std::string& scope) {
    const auto found = scopes_.find(scope);
    if (found == scopes_.end() || found->second.merged.empty()) return false;
    const auto files = host_.scope_files().find(scope);
    return files != host_.scope_files().end() && files->second.default_type == "batch";
}

}  // namespace palvorin::driver

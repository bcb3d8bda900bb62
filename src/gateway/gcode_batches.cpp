#include "gateway/gcode_batches.hpp"

#include "gateway/binary_result.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/envelope.hpp"
#include "gateway/task_file.hpp"
#include "gateway/tasks_directory.hpp"
#include "gateway/toolpath_uploads.hpp"
#include "gcode/batch_analysis.hpp"
#include "gcode/batch_merge.hpp"
#include "gcode/program_normalization.hpp"
#include "net/utf8_validator.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr std::size_t kFrameHeaderBytes = 3;
constexpr std::size_t kProgramWindow = 127;
constexpr const char* kBatchErrorType = "GCODE_BATCH_ERROR";
constexpr const char* kBatchFailureCode = "23530001";

nlohmann::json issues(const std::vector<nlohmann::json>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const nlohmann::json& entry : list) array.push_back(entry);
    return array;
}

}  // namespace

GcodeBatches::GcodeBatches(GatewayHost& host, ToolpathRecords& toolpaths, BatchLimits limits)
    : host_(host), toolpaths_(toolpaths), limits_(limits) {}

std::string GcodeBatches::batch_id(const std::string& scope, const nlohmann::json& parameters) const {
    const auto found = scopes_.find(scope);
    const std::string fallback =
        found != scopes_.end() && !found->second.current.empty() ? found->second.current : std::string("default");
    return batch::str(parameters, "batchId", fallback);
}

void GcodeBatches::upload(std::uint64_t connection, const std::string& scope, std::string& frame) {
    try {
        if (scope.empty()) throw std::logic_error(kAuthenticateForToolpaths);
        if (frame.size() < kFrameHeaderBytes) throw std::invalid_argument(kBatchFrameTooShort);
        const std::size_t metadata_length = static_cast<std::size_t>(static_cast<unsigned char>(frame[1])) << 8 |
                                            static_cast<unsigned char>(frame[2]);
        if (metadata_length == 0 || metadata_length > frame.size() - kFrameHeaderBytes) {
            throw std::invalid_argument(kBatchMetadataLength);
        }
        const nlohmann::json metadata =
            parse_request(std::string_view(frame).substr(kFrameHeaderBytes, metadata_length));
        if (metadata.is_object() && (metadata.contains("chunkIndex") || metadata.contains("totalChunks"))) {
            throw std::invalid_argument(kBatchChunked);
        }
        frame.erase(0, kFrameHeaderBytes + metadata_length);
        if (!strict_utf8(frame)) throw std::invalid_argument(kBatchNotUtf8);
        host_.require_scope_capacity(scope);
        const std::string id = batch_id(scope, metadata);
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
            for (const batch::File& file : existing->project.files) {
                if (file.fileId == file_id) replaced = &file;
            }
            if (!replaced && existing->project.files.size() >= kMaxFilesPerBatch) {
                throw std::logic_error(kBatchFileCapacity);
            }
        }
        const std::string file_name = batch::str(metadata, "fileName", file_id + ".gcode");
        batch::File record = batch::analyze(file_id, file_name, frame);
        std::string().swap(frame);
        // Only what the batches really hold counts: the replaced file's text
        // is given back.
        const std::uint64_t freed = replaced ? replaced->content.size() : 0;
        const std::uint64_t batch_bytes = (existing ? existing->bytes : 0) - freed + record.content.size();
        const std::uint64_t process_bytes = stored_bytes_ - freed + record.content.size();
        if (batch_bytes > limits_.batch_bytes || process_bytes > limits_.stored_bytes) {
            throw std::length_error(kBatchStorageFull);
        }

        ScopeBatches& batches = scopes_[scope];
        Batch& target = batches.batches[id];
        target.bytes = batch_bytes;
        stored_bytes_ = process_bytes;
        nlohmann::json reply{{"batchId", id},
                             {"fileId", record.fileId},
                             {"fileName", record.fileName},
                             {"rows", record.rows},
                             {"boundsLocal", record.bounds.json()},
                             {"warnings", issues(record.warnings)},
                             {"errors", issues(record.errors)}};
        bool stored = false;
        for (batch::File& file : target.project.files) {
            if (file.fileId == file_id) {
                file = std::move(record);
                stored = true;
                break;
            }
        }
        if (!stored) target.project.files.push_back(std::move(record));
        batches.current = id;
        host_.send(connection, response(kStatusSuccess, "GCODE_BATCH_FILE_SAVED", "23500002", std::move(reply)));
    } catch (const std::exception& failure) {
        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure.what()));
    }
}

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
            if (batches == scopes_.end() || batches->second.merged.empty() || batches->second.merged != id ||
                files == host_.scope_files().end() || files->second.default_type != "batch" ||
                !files->second.files.contains("batch")) {
                throw std::logic_error(kMergedNotFound);
            }
            const TaskFile& merged = files->second.files.at("batch");
            host_.send_binary(connection,
                              binary_result_message(id, kNoInlaySide, 1, read_task_file(merged.path, merged.bytes)));
            return;
        }
        merge(connection, scope, id, parameters);
    } catch (const std::exception& failure) {
        host_.send(connection, error_response(kBatchErrorType, kBatchFailureCode, failure.what()));
    }
}

void GcodeBatches::merge(std::uint64_t connection, const std::string& scope, const std::string& id,
                         const nlohmann::json& parameters) {
    const auto batches = scopes_.find(scope);
    if (batches == scopes_.end() || !batches->second.batches.contains(id)) {
        host_.send(connection,
                   response(kStatusError, kBatchErrorType, "23530002",
                            nlohmann::json{{"batchId", id},
                                           {"errors", nlohmann::json::array({batch::issue(
                                                          nullptr, "BATCH_NOT_FOUND", "Batch not found.")})},
                                           {"warnings", nlohmann::json::array()}}));
        return;
    }
    // Anything on the machine (an unlock, a checkpoint restore, a frame, a
    // job) keeps the task files as they are: a merge must not swap the
    // program under it.
    if (host_.task_files_locked()) throw std::logic_error(kMergeMachineActive);
    if (toolpaths_.busy(scope)) throw std::logic_error(kMergeDuringGeneration);
    batch::Result result = batch::merge(batches->second.batches.at(id).project, id, parameters);
    if (!result.errors.empty()) {
        host_.send(connection, response(kStatusError, kBatchErrorType, "23530002",
                                        nlohmann::json{{"batchId", id},
                                                       {"errors", issues(result.errors)},
                                                       {"warnings", issues(result.warnings)}}));
        return;
    }
    if (result.text.size() > limits_.merged_bytes) throw std::length_error(kMergedTooLarge);
    check_gcode(result.text, kProgramWindow);
    TaskFile file;
    prepare_private_directory(host_.task_directory());
    const std::string file_name =
        "batch-gcode-merged-" + host_.gateway_instance_id() + "-" + std::to_string(host_.next_sequence()) + ".gcode";
    file.path = host_.task_directory() / file_name;
    try {
        write_task_file(file.path, result.text);
    } catch (const std::runtime_error& failure) {
        if (std::string_view(failure.what()) == kTaskPathExists) throw;
        throw std::runtime_error(kCannotSaveMerged);
    }
    file.lease = retain_task_file(file.path);
    file.bytes = result.text.size();
    file.file_type = "batch";
    std::string().swap(result.text);

    ScopeFiles& files = host_.scope_files()[scope];
    files.files.clear();
    files.files.emplace("batch", std::move(file));
    files.default_type = "batch";
    batches->second.current = id;
    batches->second.merged = id;
    toolpaths_.generations.erase(scope);
    host_.discard_resume(connection);
    host_.send(connection, response(kStatusSuccess, "GCODE_BATCH_MERGED", "23500003",
                                    nlohmann::json{{"batchId", id},
                                                   {"fileName", file_name},
                                                   {"fileKind", "BATCH_MERGED_GCODE"},
                                                   {"rows", result.rows},
                                                   {"bounds", result.bounds.json()},
                                                   {"placements", issues(result.placements)},
                                                   {"warnings", issues(result.warnings)}}));
}

void GcodeBatches::clear(const std::string& scope) {
    const auto found = scopes_.find(scope);
    if (found == scopes_.end()) return;
    for (const auto& [id, stored] : found->second.batches) stored_bytes_ -= stored.bytes;
    scopes_.erase(found);
}

void GcodeBatches::forget_merge(const std::string& scope) {
    const auto found = scopes_.find(scope);
    if (found != scopes_.end()) found->second.merged.clear();
}

bool GcodeBatches::merged_available(const std::string& scope) {
    const auto found = scopes_.find(scope);
    if (found == scopes_.end() || found->second.merged.empty()) return false;
    const auto files = host_.scope_files().find(scope);
    return files != host_.scope_files().end() && files->second.default_type == "batch";
}

}  // namespace palvorin::driver

#pragma once

#include "gateway/gateway_host.hpp"
#include "gateway/toolpath_records.hpp"
#include "gcode/batch_gcode.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace palvorin::driver {

inline constexpr std::size_t kMaxBatchesPerScope = 64;
inline constexpr std::size_t kMaxFilesPerBatch = 512;
inline constexpr std::size_t kMaxBatchIdBytes = 255;
// Stored batch programs: a batch holds at most the driver's largest G-code
// text, the process at most four of them.
inline constexpr std::uint64_t kMaxBatchBytes = 268'435'456;
inline constexpr std::uint64_t kMaxStoredBatchBytes = 1'073'741'824;
inline constexpr const char* kBatchStorageFull = "Batch G-code storage limit reached";
inline constexpr std::uint64_t kMaxMergedBytes = 268'435'456;
inline constexpr const char* kMergedTooLarge = "Merged G-code exceeds 256 MiB";

inline constexpr const char* kBatchFrameTooShort = "Invalid batch G-code binary frame.";
inline constexpr const char* kBatchMetadataLength = "Invalid batch G-code metadata length.";
inline constexpr const char* kBatchChunked =
    "Batch G-code upload does not support chunked frames. Send one binary frame per G-code file.";
inline constexpr const char* kBatchNotUtf8 = "G-code upload is not valid UTF-8";
inline constexpr const char* kBatchIdTooLong = "Batch ID exceeds binary response limit";
inline constexpr const char* kBatchCapacity = "Batch project capacity reached";
inline constexpr const char* kBatchFileCapacity = "Batch file capacity reached";
inline constexpr const char* kMergeMachineActive = "Cannot replace uploaded task files while the machine is active";
inline constexpr const char* kMergeDuringGeneration = "Cancel the pending toolpath generation before merging G-code";
inline constexpr const char* kCannotSaveMerged = "Cannot save merged G-code";
inline constexpr const char* kMergedNotFound =
    "Merged G-code not found for the current batch. Call mergeGcodeBatch first.";

// The storage bounds of the batches (the constants above unless a test
// needs smaller ones).
struct BatchLimits {
    std::uint64_t batch_bytes = kMaxBatchBytes;
    std::uint64_t stored_bytes = kMaxStoredBatchBytes;
    std::uint64_t merged_bytes = kMaxMergedBytes;
};

// Batches of G-code files per login (binary frames of kind 6) and the
// actions "mergeGcodeBatch" and "getMergedGcode". A merge stores the
// merged program as the login's "batch" task file. The heavy parts (the
// analysis of a file, the merge with its check and file, reading the merged
// program back) run off the service loop; the batches change on the loop.
class GcodeBatches {
public:
    GcodeBatches(GatewayHost& host, ToolpathRecords& toolpaths, BatchLimits limits = {});

    // One batch frame of `connection` (login `scope`, empty when not
    // authenticated); the frame is consumed. Answers with one JSON reply,
    // at once or once its analysis is done.
    void upload(std::uint64_t connection, const std::string& scope, std::string& frame);
    // "mergeGcodeBatch" or "getMergedGcode".
    void action(std::uint64_t connection, const std::string& scope, const nlohmann::json& request,
                const std::string& name);

    bool holds(const std::string& scope) const { return scopes_.contains(scope); }
    // Adds every login that holds batches to `into`.
    void collect_scopes(std::set<std::string>& into) const {
        for (const auto& [scope, batches] : scopes_) into.insert(scope);
    }
    // Forgets the login's batches and batch ids.
    void clear(const std::string& scope);
    // A task upload replaced the merged program: "batch" no longer resolves.
    void forget_merge(const std::string& scope);
    // The login has a merged batch that a carve of "batch" may run.
    bool merged_available(const std::string& scope);
    // Bytes of batch programs held by the process.
    std::uint64_t stored_bytes() const { return stored_bytes_; }

private:
    // The files of a batch in upload order; a file is never changed once
    // stored, so a merge running off the loop reads them as they were.
    struct Batch {
        std::vector<std::shared_ptr<const batch::File>> files;
        std::uint64_t bytes = 0;
    };
    struct MergeOutcome;
    struct ScopeBatches {
        std::map<std::string, Batch> batches;
        std::string current;
        std::string merged;
    };

    std::string batch_id(const std::string& scope, const nlohmann::json& parameters) const;
    // The analysed file of an upload, stored on the loop.
    void store(std::uint64_t connection, const std::string& scope, const nlohmann::json& metadata,
               batch::File& record);
    void merge(std::uint64_t connection, const std::string& scope, const std::string& id,
               const nlohmann::json& parameters);
    // Refuses a merge the gateway's state does not allow now; false after
    // answering that the batch does not exist.
    bool merge_allowed(std::uint64_t connection, const std::string& scope, const std::string& id);
    void merged(std::uint64_t connection, const std::string& scope, const std::string& id, MergeOutcome& outcome);

    GatewayHost& host_;
    ToolpathRecords& toolpaths_;
    BatchLimits limits_;
    std::map<std::string, ScopeBatches> scopes_;
    std::uint64_t stored_bytes_ = 0;
};

}  // namespace palvorin::driver

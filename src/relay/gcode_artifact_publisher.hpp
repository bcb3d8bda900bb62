#pragma once

#include "relay/gcode_artifact.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace palvorin::driver {

// Requests held at once (queued, running or finished and not yet polled).
inline constexpr std::size_t kGcodeArtifactSlots = 4;
inline constexpr std::size_t kMaxGcodeArtifactFiles = 16;
inline constexpr std::size_t kMaxGcodeArtifactKindBytes = 32;
inline constexpr std::size_t kMaxGcodeArtifactDeviceIdBytes = 512;
inline constexpr std::size_t kMaxGcodeArtifactJobIdBytes = 128;
inline constexpr std::size_t kMaxGcodeArtifactSourceFileIdBytes = 512;
inline constexpr std::size_t kMaxGcodeArtifactTaskIdBytes = 256;
// Files are read in pieces of this size, with a cancellation check between.
inline constexpr std::size_t kGcodeArtifactReadPieceBytes = 65536;
// A request is cancelled this long after its upload began.
inline constexpr std::chrono::seconds kGcodeArtifactDeadline{900};
// Environment variable naming the upload endpoint.
inline constexpr const char* kGcodeUploadUrlVariable = "DRIVER_GCODE_UPLOAD_URL";

inline constexpr const char* kArtifactCancelled = "G-code artifact upload cancelled";
inline constexpr const char* kArtifactSnapshotDirError = "Cannot create G-code upload snapshot directory";
inline constexpr const char* kArtifactInvalidFile = "Invalid G-code artifact file (expected a nonempty regular file)";
inline constexpr const char* kArtifactOpenError = "G-code artifact file cannot be opened";
inline constexpr const char* kArtifactChanged = "G-code artifact file changed while being read";
inline constexpr const char* kArtifactSnapshotError = "Cannot create G-code upload snapshot";
inline constexpr const char* kArtifactSnapshotWriteError = "Cannot save G-code upload snapshot";
inline constexpr const char* kArtifactAdapterFailed = "OSS upload adapter failed";
inline constexpr const char* kArtifactDownloadUrlError = "OSS download URL must be a valid HTTPS URL";
inline constexpr const char* kArtifactFailed = "G-code artifact upload failed";
inline constexpr const char* kArtifactAdapterNotCallable = "G-code upload adapter must be callable";
inline constexpr const char* kArtifactEndpointMissing = "G-code upload endpoint is not configured";
// Prefix of the snapshot folder made in the system's temporary folder.
inline constexpr const char* kArtifactSnapshotPrefix = "palvorin-gcode-upload-";

// Turns task G-code files into a downloadable job for a remote machine: on
// its worker it snapshots each file into a private folder, hashes it, hands
// the snapshot to the upload adapter and builds the "prepare_job" manifest.
// The service thread submits, polls and cancels; it never waits for an upload.
class GcodeArtifactPublisher {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Uses the libcurl upload adapter for `uploadUrl`, or when empty for
    // DRIVER_GCODE_UPLOAD_URL, or else the build's endpoint. Throws
    // std::invalid_argument with the parse_endpoint texts, or
    // "G-code upload endpoint is not configured" when there is none.
    explicit GcodeArtifactPublisher(const std::string& uploadUrl);
    // Uses `adapter`; throws std::invalid_argument
    // "G-code upload adapter must be callable" for an empty one. `clock`
    // (default: the steady clock) times the 900 s deadline.
    explicit GcodeArtifactPublisher(GcodeUploadAdapter adapter, Clock clock = {});
    // Cancels the running request, drops queued ones (no event), joins the worker.
    virtual ~GcodeArtifactPublisher();
    GcodeArtifactPublisher(const GcodeArtifactPublisher&) = delete;
    GcodeArtifactPublisher& operator=(const GcodeArtifactPublisher&) = delete;

    // Places a valid request in a free slot; false when it is invalid, its id
    // is held already, all slots are taken or the publisher is stopping.
    virtual bool submit(GcodeArtifactRequest request);
    // Results of finished requests, in slot order; frees their slots.
    virtual std::vector<GcodeArtifactEvent> poll();
    // Asks the request with that id to stop.
    virtual void cancel(std::uint64_t id);

    // Bytes of task-file content the worker holds in memory now: a file while
    // it is read, hashed and copied into its snapshot; none while a snapshot
    // is uploaded (the adapter streams it from disk).
    std::uint64_t content_bytes_held() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The upload URL the publisher would use for `uploadUrl` (empty: the
// environment, then the build's endpoint), checked; throws as the constructor.
std::string resolve_gcode_upload_url(const std::string& uploadUrl);

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checkpoint/checkpoint_file_store.hpp"
#include "checkpoint/checkpoint_io.hpp"

namespace palvorin::driver {

// Refusals of the operation calls (thrown to the caller; nothing starts).
inline constexpr const char* kOperationActive = "Checkpoint operation is active";
inline constexpr const char* kNoActiveStream = "Cannot save checkpoint: no available active stream";
inline constexpr const char* kRestoreNeedsIdle = "Machine must be idle to restore checkpoint coordinates";
inline constexpr const char* kEntryNeedsIdle = "Machine must be idle before resume";
inline constexpr const char* kResumeLineOutside = "Resume line outside safe checkpoint range";
inline constexpr const char* kInvalidSetting = "Invalid checkpoint setting: ";
inline constexpr const char* kMetadataNotObject = "Checkpoint job metadata must be a JSON object";
inline constexpr const char* kSettingsNotObject = "Checkpoint settings must be a JSON object";

// Failures of a save (the save's checks that need no machine answer are
// thrown by `save` itself, before the job is stopped).
inline constexpr const char* kStreamDiffers = "Loaded stream and Java prepared-line sequence differ";
inline constexpr const char* kBoundaryMismatch = "Prepared command boundary mismatch";
inline constexpr const char* kRecoveryFileChanged = "Recovery file changed";
inline constexpr const char* kFeedbackExceeds = "Checkpoint feedback error exceeds threshold";
inline constexpr const char* kSafeZFailed = "Safe Z position verification failed";

// Failures of a restore or a resume entry.
inline constexpr const char* kHardwareReadTimeout = "Timeout reading hardware checkpoint";
inline constexpr const char* kHardwareMismatch = "Hardware checkpoint coordinate mismatch";
inline constexpr const char* kRestoredFeedbackMismatch = "Restored coordinate feedback mismatch";
inline constexpr const char* kMachineMoved =
    "Machine position differs from the checkpoint's stop position (moved, re-homed or power-cycled since the save)";
inline constexpr const char* kEntryNotAtStop =
    "Machine is not at the checkpoint's stop position; restore the checkpoint coordinates first";

// Failures of the step engine.
inline constexpr const char* kControllerInterrupted = "Checkpoint interrupted by controller failure/disconnection";
inline constexpr const char* kUnavailableDuringShutdown = "; controller unavailable during shutdown";
inline constexpr const char* kChannelUnavailable = "Checkpoint command channel is unavailable";
inline constexpr const char* kShutdownNotSent = "; shutdown command could not be sent";
inline constexpr const char* kCommandFailed = "Checkpoint command failed: ";
inline constexpr const char* kCommandTimeout = "Timeout waiting for ";

// Bounds of the waits: no wait of an operation lasts for ever.
inline constexpr std::chrono::seconds kDrainLimit{600};
inline constexpr const char* kDrainTimedOut = "Job lines still unacknowledged after 600 s; checkpoint drain abandoned";
inline constexpr std::chrono::seconds kRestLimit{600};
inline constexpr const char* kRestTimedOut = "Machine did not come to rest within 600 s";
// Longest reply time-out of a hardware checkpoint command.
inline constexpr double kHardwareTimeoutMaxS = 600.0;

// Status queries go out at most this often while an operation runs.
inline constexpr std::chrono::milliseconds kCheckpointPollInterval{100};

// Longest wait of an operation for its file work off the loop (reading the
// job file again, writing the checkpoint and its copies), which may queue
// behind other work of that thread.
inline constexpr std::chrono::seconds kFileWorkLimit{300};
inline constexpr const char* kFileWorkTimedOut = "Checkpoint files were not read or written within 300 s";

// Saves the state of a running job so that it can be resumed later, and brings
// an idle machine back to a saved state. Three operations, each started by one
// call and then carried out one step per `tick` over the controller's
// exclusive checkpoint channel:
//  * save: stops the job at a line boundary, switches spindle/laser and
//    coolant off as soon as the modal state has been read, parks the tool at
//    the safe height and writes the checkpoint file;
//  * restore: checks that the machine stands where the job was left (its
//    machine position against the checkpoint's) and re-establishes the saved
//    work coordinates there;
//  * entry: from there, brings the tool to the resume point with the saved
//    modal state, spindle and coolant.
// Every result, progress report and failure leaves as an event through
// `emit` ("progress", "checkpoint_saved", "checkpoint_not_required",
// "coordinates_restored", "entry_ready", "error"); every event but "progress"
// comes after the channel was closed. Time comes from the caller.
//
// An operation that fails after it began to move the machine (an entry once
// its first move is out), or whose failure finds the machine held (GRBL runs
// nothing behind a hold), stops the machine through `io.stop` (a feed hold,
// then the reset once it stands, which switches spindle and coolant off);
// otherwise its failure asks for spindle and coolant off ("M5", "M9").
//
// Single-threaded: construction, the operations, `tick` and every callback run
// on the caller's thread, except the work handed to `io.offload` and the
// static prepare_* functions, which read files only. Destroying the service
// during an operation closes the controller channel.
class CheckpointService {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Emit = std::function<void(const std::string& type, const nlohmann::json& body)>;

    CheckpointService(CheckpointIo io, std::filesystem::path checkpoint_path, Emit emit,
                      CheckpointFileOptions options = {});
    ~CheckpointService();
    CheckpointService(const CheckpointService&) = delete;
    CheckpointService& operator=(const CheckpointService&) = delete;
    CheckpointService(CheckpointService&&) = delete;
    CheckpointService& operator=(CheckpointService&&) = delete;

    // Starts a save of the running job whose file is `job_file`. Everything
    // that needs no machine answer is checked first, while the job keeps
    // running: the settings (types, ranges, hardware command templates), the
    // job file's analysis (a tool-magazine job is not resumable), the loaded
    // program against the file, the recovery files and the paths the
    // checkpoint will name. Throws their messages, or kNoActiveStream when an
    // operation is active or the controller refuses the channel.
    void save(std::filesystem::path job_file, nlohmann::json metadata, nlohmann::json settings, TimePoint now);

    // What a save or an entry learns from the files before it starts: made
    // on any thread by prepare_save or prepare_entry, over a store of the
    // service's path and options, and started on the service's thread by
    // save_prepared or entry_prepared. Opaque.
    struct PreparedSave;
    struct PreparedEntry;

    // What `save` checks before the job stops (the settings, the job file's
    // analysis against the `loaded` program, when it is set, and the
    // recovery files), on the calling thread: throws their messages.
    static std::shared_ptr<const PreparedSave> prepare_save(const CheckpointFileStore& store,
                                                            std::filesystem::path job_file, nlohmann::json metadata,
                                                            nlohmann::json settings, const LoadedProgramLines& loaded);
    // Starts a prepared save: kNoActiveStream when an operation is active or
    // the controller refuses the channel.
    void save_prepared(std::shared_ptr<const PreparedSave> prepared, TimePoint now);

    // Starts a coordinate restore; `hardware_check` also compares the
    // controller's stored copy of the cut position when the checkpoint enabled
    // it. Throws kOperationActive, the file check's errors, the checkpoint's
    // own errors (missing or malformed members, refused hardware read
    // command), kRestoreNeedsIdle.
    void restore(nlohmann::json checkpoint, nlohmann::json settings, bool hardware_check, TimePoint now);
    // The same for a checkpoint whose files the caller has just checked
    // (CheckpointFileStore::validate_files over this service's path and task
    // folder, which may run on another thread): they are not read again.
    void restore_checked(nlohmann::json checkpoint, nlohmann::json settings, bool hardware_check, TimePoint now);

    // Starts a resume entry at `line` (1-based prepared-line numbering).
    // Throws kOperationActive, the file check's and analysis' errors,
    // kResumeLineOutside, the checkpoint's own errors, kEntryNeedsIdle.
    void entry(nlohmann::json checkpoint, int line, TimePoint now);
    // What `entry` checks and plans from the files (the checkpoint's files,
    // the line against the program, the moves), on the calling thread:
    // throws their messages.
    static std::shared_ptr<const PreparedEntry> prepare_entry(const CheckpointFileStore& store,
                                                              nlohmann::json checkpoint, int line);
    // Starts a prepared entry: kOperationActive, kEntryNeedsIdle.
    void entry_prepared(std::shared_ptr<const PreparedEntry> prepared, TimePoint now);
    // The job file a prepared entry checked (resolved): the one path to load
    // for the rest of the job.
    static const std::filesystem::path& checked_job(const PreparedEntry& prepared);
    // That file, once each file the preparation read is still the file it
    // was, unchanged since (without reading it again). Throws
    // kJobIdentityMismatch or kRecoveryIdentityMismatch otherwise.
    std::filesystem::path unchanged_job(const PreparedEntry& prepared) const;

    // Advances the current operation by at most one step; nothing while none
    // is active. No std::exception leaves it: failures become the "error" event.
    void tick(TimePoint now);

    bool active() const;

    // The checkpoint file (see CheckpointFileStore). `read_named` reads a
    // file the checkpoint names, only inside the allowed folders.
    nlohmann::json load() const;
    std::string read_named(const std::string& path) const;
    // Throws kOperationActive while an operation runs.
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

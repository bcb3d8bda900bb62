#pragma once

#include "gateway/background_work.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorin::driver {

class CheckpointService;
class MachineController;
class VeskMachineControls;

inline constexpr const char* kCheckpointNeedsController = "Checkpoint requires the production controller";
inline constexpr const char* kCheckpointDataNotObject = "Checkpoint data must be an object";
inline constexpr const char* kCheckpointAlreadyActive = "Checkpoint operation is already active";
inline constexpr const char* kCheckpointBusyControls = "Checkpoint operation is active; wait for completion";
inline constexpr const char* kNoCarvingStream = "No active carving stream";
inline constexpr const char* kNoCheckpointFound = "No checkpoint found";
inline constexpr const char* kInvalidResumeLine = "Invalid resumeLine: expected a whole line number";
inline constexpr const char* kDeliveryFailed = "Checkpoint file delivery failed";
inline constexpr const char* kResumeClientGone = "Resume client disconnected before streaming";
inline constexpr const char* kCannotStartRemainder = "Cannot start checkpoint remainder";
inline constexpr const char* kScreenCannotResume = "Screen jobs cannot resume a driver streaming checkpoint";
inline constexpr const char* kCheckpointOwnedByAnother = "Device is owned by another user";

// The browser's checkpoint actions over the checkpoint service: save a
// checkpoint of the running job, check, restore its coordinates, recover
// the job (its files go back to the browser, then "carve" brings the tool to
// the resume line and the rest of the program streams from there) and clear
// it. The service is made on first use over the machine's controller core
// and ticked by the gateway; every reply of an operation goes to the
// connection that started it. Runs on the service thread; the checkpoint
// file and the files it names are read, hashed, written and deleted off the
// loop (Host::run_off_loop), over a store of their own: for a check, a
// restore, a recovery, a save (its checks before the job stops, the job read
// again once the machine rests, the checkpoint written), a resume entry, a
// clear and the end of a resumed job. What depends on the moment is decided
// on the loop once the files are read. The loop holds a checkpoint document
// without copying it and lets it go on the worker. The entry's files are not
// read again when the tool stands at the resume line: they must be the same
// files, unchanged since (same size and change times). An operation that
// fails once it has moved the machine, or that finds it held, stops it
// (Host::stop_machine).
class CheckpointBridge {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A task file as the bridge sees it.
    struct TaskFile {
        std::filesystem::path path;
        std::uint64_t bytes = 0;
    };

    // What the bridge needs of the gateway.
    class Host {
    public:
        virtual ~Host() = default;
        virtual void send_to(std::uint64_t connection, const nlohmann::json& envelope) = 0;
        // Shared with the send queue, not copied.
        virtual void send_binary_to(std::uint64_t connection, std::shared_ptr<const std::string> bytes) = 0;
        virtual void publish_to(const nlohmann::json& envelope, const std::string& user_id) = 0;
        // The connection has a session that is not being dropped.
        virtual bool connection_open(std::uint64_t connection) const = 0;
        virtual std::string user_of(std::uint64_t connection) const = 0;
        virtual std::string scope_of(std::uint64_t connection) const = 0;
        // The gateway's access gates; they throw the gateway's messages.
        virtual void require_registered(std::uint64_t connection) const = 0;
        virtual void require_owner(std::uint64_t connection) const = 0;
        virtual std::string machine_owner() const = 0;
        // The gateway's job: whether one runs and whose it is.
        virtual bool job_running() const = 0;
        virtual std::string job_user() const = 0;
        // The save stopped the job: its last progress is kept and it no longer runs.
        virtual void job_stopped_by_checkpoint(TimePoint now) = 0;
        // A resumed job has started streaming; returns its job id.
        virtual std::string start_resumed_job(const std::string& user_id, const std::string& file_type,
                                              const std::string& file_name, TimePoint now) = 0;
        virtual std::optional<std::filesystem::path> loaded_program() const = 0;
        virtual void set_loaded_program(const std::filesystem::path& path) = 0;
        virtual std::optional<TaskFile> task_file(const std::string& scope, const std::string& file_type) const = 0;
        virtual std::string default_file_type(const std::string& scope) const = 0;
        virtual void set_default_file_type(const std::string& scope, const std::string& file_type) = 0;
        // Registers a recovered file of `bytes` bytes, already checked as a
        // program (owned by the checkpoint, never removed by the gateway), as
        // the scope's task file of that type; throws when the scope may hold
        // nothing more.
        virtual void store_recovered_file(const std::string& scope, const std::string& file_type,
                                          const std::filesystem::path& path, std::uint64_t bytes) = 0;
        virtual std::uint64_t next_sequence() = 0;
        // Everything off: the machine's stop (a feed hold, then the soft
        // reset once it stands), whether or not it moves. Returns at once;
        // the stop runs on.
        virtual void stop_machine(TimePoint now) = 0;
        // Runs `job` off the service loop (reading, checking and writing the
        // checkpoint's files) and what it returns on the loop afterwards, for
        // `connection`, whose later requests wait for it (machine controls
        // aside); nothing is applied when the connection has gone. For
        // connection 0 (an operation's own file work) nobody waits and what
        // it returns is always applied.
        virtual void run_off_loop(std::uint64_t connection, BackgroundWork::Job job) = 0;
        // While what a job returned is applied: the time of that loop pass.
        virtual TimePoint outcome_time() const = 0;
    };

    // `task_folder`: the one folder outside its own that a checkpoint may
    // name (the job's task file lives there until the save copies it).
    CheckpointBridge(Host& host, MachineController& machine, VeskMachineControls& controls,
                     std::filesystem::path checkpoint_path, std::filesystem::path task_folder);
    ~CheckpointBridge();
    CheckpointBridge(const CheckpointBridge&) = delete;
    CheckpointBridge& operator=(const CheckpointBridge&) = delete;

    // A checkpoint operation (save, restore, entry) runs.
    bool busy() const;
    static bool checkpoint_action(std::string_view action);

    // "saveCheckpoint", "checkCheckpoint", "recoverCheckpoint",
    // "clearCheckpoint", "restoreCheckpointCoordinates". Errors are thrown
    // for the caller's error reply.
    void request(std::uint64_t connection, const std::string& action, const nlohmann::json& request,
                 TimePoint now);
    // The connection's recovery waits for its "carve".
    bool resume_pending(std::uint64_t connection) const;
    // "carve" of a connection with a pending recovery: starts the entry moves.
    void enter(std::uint64_t connection, TimePoint now);
    // A stop of `user_id`: the entries of that user still being prepared
    // off the loop never start (PendingStarts::withdraw). Returns their
    // connections and action ("carve"), for the caller to answer.
    std::vector<std::pair<std::uint64_t, std::string>> withdraw_entries(
        const std::string& user_id, const std::function<bool(std::uint64_t)>& open);
    // The connection's pending recovery is dropped (new upload, connection gone).
    void forget(std::uint64_t connection);
    // The connection has gone: its pending recovery is dropped and an entry
    // being prepared for it starts nothing.
    void closed(std::uint64_t connection);

    // Advances the service's operation.
    void tick(TimePoint now);
    // The gateway's job `job_id` ended; a checkpoint it was resumed from is
    // deleted when the job completed and the checkpoint is still the same
    // (read, compared and deleted off the loop, after the call returns).
    void job_ended(const std::string& job_id, bool completed);
    // Shutdown while an operation moves the machine: the machine is
    // stopped (Host::stop_machine).
    void stop_for_shutdown(TimePoint now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

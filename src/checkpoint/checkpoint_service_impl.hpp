#pragma once

// The private half of CheckpointService, shared by its step engine
// (checkpoint_service.cpp), the save (checkpoint_save.cpp) and the
// restore and resume entry (checkpoint_restore.cpp). Not for other users.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint_idle_waiter.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "checkpoint/resume_analysis.hpp"

namespace palvorin::driver {

// Reply time-outs of command steps.
inline constexpr int kDefaultStepTimeoutMs = 10'000;
inline constexpr int kMoveStepTimeoutMs = 20'000;
// Work height (mm) to which a save raises a tool that rests below it.
inline constexpr double kSafeStopHeightMm = 3.8;
// How far (mm) the parked position may lie from where it must be.
inline constexpr double kSafeStopTolerance = 0.01;
// Default largest distance (mm) between expected and measured positions.
inline constexpr double kDefaultFeedbackThresholdMm = 0.2;
// Rest waits repeated while a machine that reports only work positions has
// not yet sent the offset needed for its machine position.
inline constexpr int kMachinePositionAttempts = 8;

namespace checkpoint_detail {

// What file work off the loop hands back: run on the service's thread.
using FileWorkResult = std::function<void()>;
// File work of an operation: runs off the loop, holds what it needs.
using FileWork = std::function<FileWorkResult()>;

// One queued step of the service's step engine: a command step (`command`
// set), a wait for rest (`idle`), file work off the loop (`file_work` set)
// or an action (none of them).
struct ServiceStep {
    std::string command;
    bool idle = false;
    // Makes, when the step begins, the file work to run off the loop (so that
    // it holds what the steps before it found).
    std::function<FileWork()> file_work;
    // An error reply or a time-out does not fail the operation.
    bool optional = false;
    int timeout_ms = kDefaultStepTimeoutMs;
    // Wait: what runs once the machine rests; action: the logic to run.
    std::function<void()> action;
    // Command: handler of the reply.
    std::function<void(const CheckpointChannel&)> on_reply;
};

// The save settings, read and checked before the job is stopped.
struct SaveSettings {
    double safe_machine_z = 0.0;
    double approach_feed = 300.0;  // mm/min
    double feedback_threshold = kDefaultFeedbackThresholdMm;
    std::string save_command = "$RCP=SAVE";
    std::string read_command = "$RCP*";
    double tolerance = 0.0;
    double timeout_s = 10.0;
    long long timeout_ms = 10'000;
};

}  // namespace checkpoint_detail

struct CheckpointService::PreparedSave {
    std::filesystem::path job_file;
    // The job metadata with its recovery records hashed.
    nlohmann::json metadata;
    nlohmann::json settings;
    checkpoint_detail::SaveSettings save_settings;
    std::string file_type;
    ResumeAnalysis analysis;
    std::size_t analysis_lines = 0;
};

struct CheckpointService::PreparedEntry {
    using Position = std::array<double, 3>;
    std::vector<std::string> commands;
    // Put back after the plunge: the program's feed and motion word.
    std::string feed_command;
    std::string motion_command;
    Position stop{};
    double tolerance = 0.0;
    std::optional<Position> expected;
    // The job file and the recovery files as they were read.
    CheckedFiles files;
};

struct CheckpointService::Impl {
    using Position = std::array<double, 3>;
    using ReplyHandler = std::function<void(const CheckpointChannel&)>;

    using Step = checkpoint_detail::ServiceStep;
    using SaveSettings = checkpoint_detail::SaveSettings;

    Impl(CheckpointIo io, std::filesystem::path path, Emit emit, CheckpointFileOptions options);

    CheckpointIo io;
    // Shared with the file work off the loop.
    std::shared_ptr<const CheckpointFileStore> store;
    Emit emit;
    std::filesystem::path job_file;
    nlohmann::json checkpoint;
    nlohmann::json settings;
    nlohmann::json metadata;
    SaveSettings save_settings;
    std::string file_type = "gcode";
    // The job file's identity and its number of prepared lines; its lines
    // are not kept (the controller holds the program), they are read again
    // when the checkpoint is captured.
    ResumeAnalysis analysis;
    std::size_t analysis_lines = 0;
    CheckpointIdleWaiter waiter;
    std::deque<Step> steps;
    bool active = false;
    bool draining = false;
    bool step_started = false;
    bool saving = false;
    bool failing = false;
    bool shutdown_queued = false;
    std::optional<Position> stable_wpos;
    std::optional<Position> cut_wpos;
    // The channel snapshot that ended the last wait, and the status sequence
    // at which that wait began (reports after it belong to the wait).
    CheckpointChannel rest_channel;
    std::uint64_t wait_from_sequence = 0;
    int completed_line = 0;
    TimePoint started_at{};
    TimePoint step_started_at{};
    TimePoint next_poll_at{};
    TimePoint now{};
    // Freshness of the status reports during the drain.
    std::uint64_t drain_sequence = 0;
    TimePoint drain_status_at{};
    // First refusal of a shutdown command while something was in flight.
    std::optional<TimePoint> send_refused_since;
    std::string error;
    // Outcome of the last machine-position check of a restore.
    bool machine_position_verified = false;
    double machine_position_error = 0.0;
    // The operation has begun to move the machine: its failure stops it.
    bool stop_on_failure = false;
    // The newest status report the step engine saw.
    std::string last_report;
    // The file work in progress: its number (a later one makes an earlier
    // result void) and, once it is back, what it handed back.
    std::uint64_t file_work_number = 0;
    std::optional<checkpoint_detail::FileWorkResult> file_work_done;
    // Lives as long as the service: file work handed back later finds out
    // whether there is still a service to take it.
    std::shared_ptr<Impl*> self;
    // What a save needs between its steps: the program's position after the
    // completed line and the controller's "$G" reply.
    Position program_position{};
    CheckpointChannel modal_reply;

    // ---- Step engine (checkpoint_service.cpp) ----
    void start(TimePoint at, bool save);
    // Runs `queue_steps` for an operation that has just opened the channel;
    // if it throws, the operation is wound up and the channel closed before
    // the exception goes on to the caller.
    void launch(const std::function<void()>& queue_steps);
    void tick(TimePoint at);
    void advance(TimePoint at);
    void query(std::string command, ReplyHandler on_reply = {}, bool optional = false,
               int timeout_ms = kDefaultStepTimeoutMs);
    void idle(std::function<void()> action);
    void action(std::function<void()> fn);
    void file(std::function<checkpoint_detail::FileWork()> make_work);
    // Begins the front step's file work (at once, here, without `io.offload`).
    void begin_file_work(checkpoint_detail::FileWork work);
    void phase(const std::string& name);
    void finish(const std::string& type, const nlohmann::json& body);
    void fail(const std::string& message);
    // The last step of the failure path: "failed" phase and "error" event.
    void action_failed_report();
    // Ends the operation and closes the channel; the closing failure, if any.
    std::string close() noexcept;
    // Ends the operation at once when even the failure path cannot run.
    void abandon(const std::string& message) noexcept;
    // Whether a failure stops the machine rather than asking for its
    // outputs off: it has moved, or it stands held.
    bool failure_stops_machine() const;
    // A rest wait whose action receives the machine position of the resting
    // report, when it can be told (MPos, or WPos plus an offset reported since
    // `from_sequence`). While it cannot and `machine_needed` holds, the wait
    // is repeated up to kMachinePositionAttempts times before the action gets
    // an empty position.
    void rest_with_machine_position(const std::function<void(std::optional<Position>)>& check, bool machine_needed,
                                    std::optional<std::uint64_t> from_sequence = {}, int attempts = 1);

    // ---- Save (checkpoint_save.cpp) ----
    void save_prepared(std::shared_ptr<const PreparedSave> prepared, TimePoint at);
    void prepare_save();
    void shutdown_plan();
    // Queues the raise to the safe height above the cut position ("G21",
    // "G90", "G0 Z.." when below it); returns that height.
    double queue_raise();

    // ---- Restore and resume entry (checkpoint_restore.cpp) ----
    // `files_checked`: the caller checked the checkpoint's files already.
    void restore(nlohmann::json cp, nlohmann::json sett, bool hardware_check, TimePoint at, bool files_checked);
    void entry_prepared(std::shared_ptr<const PreparedEntry> prepared, TimePoint at);
};

namespace checkpoint_detail {

// Euclidean distance of two positions.
double distance(const std::array<double, 3>& a, const std::array<double, 3>& b);

// The machine position of the channel's last status report: its MPos, or its
// WPos plus the newest WCO reported with a sequence number above
// `from_sequence`; empty when neither can be told.
std::optional<std::array<double, 3>> machine_position(const CheckpointChannel& channel, std::uint64_t from_sequence);

}  // namespace checkpoint_detail

}  // namespace palvorin::driver

#pragma once

// The process-wide serial diagnostics recorder behind the serial_flight
// functions. Internal to the diagnostics code and its tests; the rest of the
// driver uses diagnostics/serial_flight.hpp.

#include "diagnostics/program_archive.hpp"
#include "diagnostics/serial_flight.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace palvorin::driver::serial_flight {

// Record lines waiting for the writer; a further record discards the oldest.
inline constexpr std::size_t kRecorderQueueLimit = 16384;
// A record file holds at most 32 MiB; the next line starts a new file.
inline constexpr std::uintmax_t kRecordFileBytes = 33554432;
// Record files kept at a time: "serial-0.jsonl" and the 15 newest.
inline constexpr std::uint64_t kRecordFilesKept = 16;
// Disk use the record files are held to (16 files of 32 MiB).
inline constexpr std::uint64_t kRetainedLogLimitBytes = 536870912;
// The writer wakes on its own at least this often.
inline constexpr std::chrono::milliseconds kWriterWakeInterval{100};
// A watchdog record is written once a second.
inline constexpr std::uint64_t kWatchdogIntervalUs = 1000000;
// Free "-<n>" suffixes tried for a session folder within one millisecond.
inline constexpr int kSessionFolderAttempts = 1000;
inline constexpr int kRecordSchema = 1;

inline constexpr const char* kRecorderStoppedError = "Serial recorder already stopped";
inline constexpr const char* kRecorderOpenError = "Cannot open serial diagnostics";
inline constexpr const char* kRecorderWriterFailure =
    "Serial diagnostics stopped: file I/O failure. Preserve the existing logs.";

// The clocks the recorder reads: monotonic microseconds for stamps, stage
// times, the watchdog and the service pulse; wall-clock milliseconds since the
// Unix epoch for stamps and the session folder name.
struct RecorderClock {
    std::uint64_t (*mono_us)();
    std::uint64_t (*unix_ms)();
};
RecorderClock system_recorder_clock();

// Session settings; tests hand in their own clock, a smaller file size, a
// smaller byte limit for the program copies and a hook that can hold the
// writer up.
struct RecorderOptions {
    RecorderClock clock = system_recorder_clock();
    std::uintmax_t file_bytes = kRecordFileBytes;
    std::uintmax_t archive_kept_bytes = kArchiveKeptBytes;
    // Called by the writer thread at the start of every pass, without locks.
    std::function<void()> before_pass;
    // The folder is made only by `keep_session` (see `initialize_held`).
    bool held = false;
    // Where the writer tells of its failure (kRecorderWriterFailure); empty:
    // a line on standard error.
    std::function<void(std::string_view)> report_failure;
};

// `initialize` with explicit session settings.
void initialize(const std::filesystem::path& directory, bool enabled, const RecorderOptions& options);

// The innermost recorded stage of the calling thread, 0 when none (a pass
// stage counts once it has been recorded).
std::uint64_t current_stage() noexcept;

// A note record (without the stamps the recorder adds when queueing it).
nlohmann::json note_record(std::string_view event, std::string_view text, std::uint64_t parent_stage);

// Name of record file `number` in a session folder: "serial-<number>.jsonl".
std::string record_file_name(std::uint64_t number);

// Removes the oldest session folders "serial-session-<ms>-<n>" of
// `log_directory` so that at most `keep` remain, `current` (the folder just
// made) counted among them and never removed. Folders are ordered by the
// time and number in their names; a folder whose session a running process
// still writes (it holds the folder's lock) is left alone, and so is
// anything else in the directory. Returns the number of folders removed.
std::size_t prune_session_folders(const std::filesystem::path& log_directory, const std::filesystem::path& current,
                                  std::size_t keep = kKeptSessionFolders);

class Recorder {
public:
    // The one recorder of the process; made on first use, never destroyed.
    // The session still open when the process exits is shut down then.
    static Recorder& instance();

    void start(const std::filesystem::path& directory, const RecorderOptions& options);
    // Makes the folder of a held session and starts its writer.
    void keep();
    void shutdown();
    bool running() const noexcept { return running_.load(std::memory_order_acquire); }
    std::filesystem::path session_directory();

    std::uint64_t mono_us() const noexcept { return mono_clock_.load(std::memory_order_relaxed)(); }
    std::uint64_t unix_ms() const noexcept { return wall_clock_.load(std::memory_order_relaxed)(); }

    // Stamps, serializes and queues one record; failures lose the record.
    void push(nlohmann::json&& record) noexcept;

    // Opens a stage: enters it in the open calls under a new call number and
    // queues `begin_record` with "call" set to it. Returns the call number.
    std::uint64_t open_call(const char* operation, std::uint64_t start_us, nlohmann::json&& begin_record);
    // Enters a stage in the open calls under a new call number without a
    // record (a pass stage, recorded later or never). Returns the number.
    std::uint64_t enter_call(const char* operation, std::uint64_t start_us);
    // Closes a stage: removes it from the open calls and queues its end record.
    void close_call(std::uint64_t call, nlohmann::json&& end_record) noexcept;
    // Removes a stage from the open calls without a record.
    void forget_call(std::uint64_t call) noexcept;

    void pulse(std::uint32_t stage) noexcept;
    std::uint64_t next_archive_number() noexcept;
    // Hands an opened program to the writer for copying; false when no session
    // is open or too many copies are waiting.
    bool queue_archive(PendingArchive&& archive);

private:
    struct OpenCall {
        const char* operation;
        std::uint64_t start_us;
        std::uint64_t handle = 0;
        std::uint64_t thread_id = 0;
    };
    struct WriterSettings {
        std::filesystem::path folder;
        std::uintmax_t file_bytes;
        std::uintmax_t archive_kept_bytes;
        std::function<void()> before_pass;
        std::function<void(std::string_view)> report_failure;
    };

    Recorder();

    // Returns true when the writer must be woken (the queue was empty).
    bool push_locked(nlohmann::json&& record);
    nlohmann::json watchdog_record_locked(std::uint64_t now_us);
    nlohmann::json session_start_record() const;
    // The first free "serial-session-<ms>-<n>" of `base`, from suffix `first`.
    std::filesystem::path free_session_folder(const std::filesystem::path& base, int first) const;
    // Makes the session folder (the planned one, or the next free one should
    // another process have taken it meanwhile) with its first record file,
    // locks it for this session and prunes the older ones. Returns it.
    std::filesystem::path make_session_folder(const std::filesystem::path& planned);
    void start_writer(const std::filesystem::path& folder, const RecorderOptions& options);
    void release_folder_lock() noexcept;
    // Ends a held session that was never kept: its records are dropped.
    void discard_held_locked();
    void run(WriterSettings settings) noexcept;
    void write_session(const WriterSettings& settings, std::deque<PendingArchive>& archives);
    void writer_failed(const WriterSettings& settings, std::deque<PendingArchive>& archives) noexcept;

    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> call_counter_{0};
    std::atomic<std::uint64_t> pulse_us_{0};
    std::atomic<std::uint64_t> archive_counter_{0};
    std::atomic<std::uint32_t> service_stage_{0};
    std::atomic<std::uint64_t (*)()> mono_clock_;
    std::atomic<std::uint64_t (*)()> wall_clock_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::map<std::uint64_t, OpenCall> open_calls_;
    std::uint64_t dropped_events_ = 0;
    std::uint64_t sequence_ = 0;
    std::filesystem::path session_directory_;
    bool stop_ = false;
    // Records are accepted from the session start until the session end
    // record, so that the end record stays the last line of a session.
    bool session_open_ = false;
    std::deque<PendingArchive> incoming_archives_;
    std::size_t archives_pending_ = 0;

    // Serializes start, keep and shutdown (and so the writer's join).
    std::mutex control_mutex_;
    // A held session waiting for `keep`: its settings; the planned folder is
    // `session_directory_`.
    std::optional<RecorderOptions> held_options_;
    std::filesystem::path last_kept_directory_;
    // Wall-clock milliseconds in the name of the current session's folder.
    std::uint64_t held_unix_ms_ = 0;
    // Shared lock on the session folder for the session's life: pruning by
    // another process leaves the folder alone. -1 when none.
    int folder_lock_fd_ = -1;
    bool exit_hook_installed_ = false;
    std::thread writer_;
};

}  // namespace palvorin::driver::serial_flight

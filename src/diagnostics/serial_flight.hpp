#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

// The serial diagnostics recorder: a process-wide flight record of one run,
// written as JSON lines into a session folder of its own by one background
// writer. The rest of the driver reports into it through stage scopes, notes,
// program archives and the service loop's pulse; all of these cost about one
// atomic load while the recorder is off.
namespace palvorin::driver::serial_flight {

// Session folders kept in a log directory: the newest 20, pruned whenever a
// session's folder is made.
inline constexpr std::size_t kKeptSessionFolders = 20;

// Starts a session in a new folder "serial-session-<unix ms>-<n>" inside
// `directory` when `enabled` is true and the recorder is not running yet.
// Making the folder prunes the older session folders of `directory` to the
// newest `kKeptSessionFolders` (this one included); a folder whose session
// is still being written by a running process is never removed.
// Throws std::runtime_error "Serial recorder already stopped" while a failed
// writer waits for `shutdown`, "Cannot open serial diagnostics" when the first
// record file cannot be created, and the file-system library's error when the
// folder cannot be made; after a failure the recorder is not running.
void initialize(const std::filesystem::path& directory, bool enabled);

// As `initialize`, but the session's folder is made only by `keep_session`:
// until then the records wait in memory (up to the queue's limit) and
// `directory()` names the folder the session is to have. A session that
// `shutdown` ends before it was kept leaves nothing on disk. For runs that
// may end before they have anything worth keeping (a command line refused
// before its port is open).
void initialize_held(const std::filesystem::path& directory, bool enabled);

// Makes the folder of a held session, writes the records held so far and
// goes on as a session started by `initialize`. Does nothing when no held
// session is waiting. Throws as `initialize` does; the session is then over.
void keep_session();

// True while the recorder accepts records.
bool enabled();

// The current (or last kept) session folder; empty before the first start.
std::filesystem::path directory();

// Writes the session end record last and stops the writer. Does nothing when
// no writer is left to join. A later `initialize` starts a new session.
void shutdown();

// Entry point of the fault-only capture mode; it has no effect.
void initialize_faults(const std::filesystem::path& directory, bool enabled);

// Folder of fault-only captures; always empty.
std::filesystem::path fault_directory();

// Queues a note record whose parent is the calling thread's current stage.
void note(std::string_view event, std::string_view text);

// Archives a copy of the program file as "input-<n>.gcode" in the session
// folder. The caller only opens the file; the copy is made by the recorder's
// writer, which keeps a session's newest 16 copies, at most 512 MiB of them,
// and removes older ones. Never throws and never reports failures to the
// caller.
void archive_program(const std::filesystem::path& path) noexcept;

// The service loop's heartbeat: stage number (1 to 5) and the monotonic time,
// shown by the next watchdog record.
void service_pulse(std::uint32_t stage) noexcept;

// Marks a stage that a loop opens on every pass (a tick, a sample).
struct EveryPass {};
inline constexpr EveryPass every_pass{};

// A pass stage that lasts this long (50 ms) is recorded even when nothing
// happened inside it: a loop that stalls shows in the records.
inline constexpr std::uint64_t kSlowPassUs = 50000;

// A named stage of the enclosing block: a begin record when made, an end
// record with the elapsed time when it goes. Stages nest per thread. Make and
// destroy a scope in one block on one thread.
//
// A pass stage (made with `every_pass`) is recorded only when a stage is
// recorded inside it on its thread, its begin record then coming just before
// that stage's, or when it lasts `kSlowPassUs` or more; otherwise it writes
// nothing, so that a loop turning 200 times a second records what happened,
// not that it turned. A note made inside an unrecorded pass stage names the
// innermost recorded stage as its parent. While it is open the watchdog
// lists a pass stage like any other stage.
class Scope {
public:
    // `operation` must have static storage duration; it is not copied.
    explicit Scope(const char* operation) noexcept;
    Scope(const char* operation, EveryPass) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Internal to the recorder: writes the begin records of this pass stage
    // and of the unrecorded pass stages around it, outermost first.
    void record_begin() noexcept;
    bool recorded() const noexcept { return begin_recorded_; }
    std::uint64_t call() const noexcept { return call_; }
    const Scope* outer() const noexcept { return outer_; }

private:
    void open(bool pass_stage) noexcept;

    const char* operation_;
    std::uint64_t call_ = 0;  // 0: this scope records nothing
    std::uint64_t parent_ = 0;
    std::uint64_t start_us_ = 0;
    int uncaught_ = 0;
    bool begin_recorded_ = false;
    Scope* outer_ = nullptr;  // the recording scope around this one on its thread
};

}  // namespace palvorin::driver::serial_flight

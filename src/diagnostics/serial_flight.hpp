#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

// The serial diagnostics recorder: a process-wide flight record of one run,
// written as JSON lines into a session folder of its own by one background
// writer. The rest of the driver reports into it through stage scopes, notes,
// program archives and the service loop's pulse; all of these cost about one
// atomic load while the recorder is off.
namespace palvorin::driver::serial_flight {

// Starts a session in a new folder "serial-session-<unix ms>-<n>" inside
// `directory` when `enabled` is true and the recorder is not running yet.
// Throws std::runtime_error "Serial recorder already stopped" while a failed
// writer waits for `shutdown`, "Cannot open serial diagnostics" when the first
// record file cannot be created, and the file-system library's error when the
// folder cannot be made; after a failure the recorder is not running.
void initialize(const std::filesystem::path& directory, bool enabled);

// True while the recorder accepts records.
bool enabled();

// The current (or last) session folder; empty before the first start.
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
// writer. Never throws and never reports failures to the caller.
void archive_program(const std::filesystem::path& path) noexcept;

// The service loop's heartbeat: stage number (1 to 5) and the monotonic time,
// shown by the next watchdog record.
void service_pulse(std::uint32_t stage) noexcept;

// A named stage of the enclosing block: a begin record when made, an end
// record with the elapsed time when it goes. Stages nest per thread. Make and
// destroy a scope in one block on one thread.
class Scope {
public:
    // `operation` must have static storage duration; it is not copied.
    explicit Scope(const char* operation) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const char* operation_;
    std::uint64_t call_ = 0;  // 0: this scope records nothing
    std::uint64_t parent_ = 0;
    std::uint64_t start_us_ = 0;
    int uncaught_ = 0;
};

}  // namespace palvorin::driver::serial_flight

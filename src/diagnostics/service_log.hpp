#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace palvorin::driver {

// Name of the service log file inside the log directory.
inline constexpr const char* kServiceLogFileName = "native-driver.log";
// A queued line is cut to this many bytes.
inline constexpr std::size_t kServiceLogMaxLineBytes = 2048;
// Lines waiting for the writer; further lines are counted and discarded.
inline constexpr std::size_t kServiceLogQueueLimit = 2048;
// The file is rotated before a line would take it past this size (5 MiB).
inline constexpr std::uintmax_t kServiceLogRotateBytes = 5242880;
// Older generations kept beside the current file (".1" to ".3").
inline constexpr int kServiceLogGenerations = 3;

inline constexpr const char* kServiceLogOpenError = "Cannot open driver log file";
inline constexpr const char* kServiceLogWriteError = "Cannot write driver log file";
inline constexpr const char* kServiceLogRotateError = "Cannot rotate driver log file";
inline constexpr const char* kServiceLogStoppedPrefix = "Driver file logging stopped: ";

// Hooks for tests; the defaults are the real wall clock and no hold-up.
struct ServiceLogOptions {
    // Wall clock read by the writer for each line's time stamp.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Called by the writer thread before it waits for or takes a line, without
    // any lock held; a test may block in it to hold the writer up.
    std::function<void()> before_take;
};

// The human-readable service log "native-driver.log". Callers queue one event
// line per `write`; one writer thread stamps each line with the UTC time,
// appends it and rotates the file into three generations at 5 MiB, so that
// no caller ever waits for the disk.
class ServiceLog {
public:
    // Creates `directory` (with parents) when missing and proves that the log
    // file can be opened for appending. Throws std::runtime_error
    // "Cannot open driver log file" when it cannot, and the file-system
    // library's error when the directory cannot be made; no thread is left
    // running then.
    explicit ServiceLog(const std::filesystem::path& directory, ServiceLogOptions options = {});
    // Writes out every queued line, then stops and joins the writer.
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // Queues one line: cut to 2048 bytes, every control byte (below 0x20 and
    // 0x7F) made a space. Never blocks on the disk and never throws; when
    // 2048 lines are waiting the line is discarded and counted, and the count
    // is appended to the next line the writer takes.
    void write(std::string line) noexcept;

    // Absolute path of the log file.
    const std::filesystem::path& path() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The line as `ServiceLog::write` queues it: cut and with control bytes replaced.
std::string clean_service_log_line(std::string line);

// "%Y-%m-%dT%H:%M:%SZ" of `time` in UTC, to whole seconds.
std::string format_utc_seconds(std::chrono::system_clock::time_point time);

}  // namespace palvorin::driver

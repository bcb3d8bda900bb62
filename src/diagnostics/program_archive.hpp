#pragma once

// Archived copies of loaded programs. The caller of archive_program only
// opens the source file; the recorder's writer copies it in slices between
// its passes, so the service loop never waits for a large copy.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace palvorin::driver::serial_flight {

// Programs above this size (256 MiB) are not archived.
inline constexpr std::uintmax_t kArchiveMaxBytes = 268435456;
// Bytes the writer copies per pass, so records and watchdogs keep flowing.
inline constexpr std::size_t kArchiveSliceBytes = std::size_t{4} * 1024 * 1024;
// Copies waiting for the writer; further programs are not archived.
inline constexpr std::size_t kArchivePendingLimit = 32;

inline constexpr const char* kArchiveSkippedEvent = "input_archive_skipped";
inline constexpr const char* kArchiveSkippedText = "unreadable or above 256 MiB";
inline constexpr const char* kArchiveFailedEvent = "input_archive_failed";
inline constexpr const char* kArchiveFailedText = "See original task file; machining behavior was not changed";

// "input-<number>.gcode"
std::string archive_file_name(std::uint64_t number);

// One program opened for archiving and the state of its copy.
class PendingArchive {
public:
    PendingArchive(int source_fd, std::uintmax_t bytes, std::string source_name, std::uint64_t number,
                   std::uint64_t parent_stage) noexcept;
    PendingArchive(PendingArchive&& other) noexcept;
    PendingArchive& operator=(PendingArchive&&) = delete;
    PendingArchive(const PendingArchive&) = delete;
    PendingArchive& operator=(const PendingArchive&) = delete;
    ~PendingArchive();

    // Copies up to `budget` more bytes into "input-<n>.gcode" in `folder`
    // (never over an existing file). Returns true once the copy is complete
    // or has failed; a failed copy leaves no partial file behind.
    bool copy_slice(const std::filesystem::path& folder, std::size_t budget) noexcept;

    // After copy_slice returned true: the program archived record, or the
    // failure note.
    nlohmann::json outcome() const;

    // Drops the copy: closes the files and removes a partial copy.
    void abandon() noexcept;

private:
    void fail() noexcept;
    void close_target() noexcept;

    int source_fd_;
    int target_fd_ = -1;
    std::uintmax_t bytes_;
    std::uintmax_t copied_ = 0;
    std::string source_name_;
    std::uint64_t number_;
    std::uint64_t parent_stage_;
    std::filesystem::path target_;
    bool done_ = false;
    bool failed_ = false;
};

}  // namespace palvorin::driver::serial_flight

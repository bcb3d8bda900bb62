#pragma once

// Archived copies of loaded programs. The caller of archive_program only
// opens the source file; the recorder's writer copies it in slices between
// its passes, so the service loop never waits for a large copy. A session
// keeps its newest copies only (kArchiveCopiesKept, kArchiveKeptBytes): the
// writer removes the oldest before a new copy would pass either.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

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

// Copies a session keeps: the newest 16 ...
inline constexpr std::size_t kArchiveCopiesKept = 16;
// ... holding at most 512 MiB together, the copy being written included.
inline constexpr std::uintmax_t kArchiveKeptBytes = 536870912;
// Each copy removed to stay within them is noted with its "file" and "bytes".
inline constexpr const char* kArchiveRemovedEvent = "input_archive_removed";
inline constexpr const char* kArchiveRemovedText = "oldest copy removed: a session keeps 16 copies and 512 MiB";
// A copy that cannot be removed is noted with its "file" and the "error"; it
// still counts, and a new copy it leaves no room for is not made.
inline constexpr const char* kArchiveRemoveFailedEvent = "input_archive_remove_failed";
inline constexpr const char* kArchiveRemoveFailedText = "copy could not be removed; it still counts";

// "input-<number>.gcode"
std::string archive_file_name(std::uint64_t number);

// The copies this session has made in its folder, oldest first: at most
// kArchiveCopiesKept of them, together at most `byte_limit` bytes. Used by
// the recorder's writer only.
class KeptArchives {
public:
    explicit KeptArchives(std::uintmax_t byte_limit = kArchiveKeptBytes) noexcept : byte_limit_(byte_limit) {}

    // Removes the oldest copies from `folder` until a new copy of `bytes`
    // fits beside the others, and appends a record of every removal or
    // failed removal to `notes` (their parent stage: `parent_stage`). False
    // when copies that could not be removed leave no room; a copy larger
    // than the byte limit alone fits once every other copy is gone.
    bool make_room(const std::filesystem::path& folder, std::uintmax_t bytes, std::uint64_t parent_stage,
                   std::vector<nlohmann::json>& notes);
    // Counts a finished copy, made after make_room answered true.
    void add(std::uint64_t number, std::uintmax_t bytes);

private:
    struct Copy {
        std::uint64_t number;
        std::uintmax_t bytes;
    };
    bool fits(std::uintmax_t bytes) const noexcept;

    std::uintmax_t byte_limit_;
    std::deque<Copy> copies_;
    std::uintmax_t bytes_ = 0;
};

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
    // (never over an existing file). Before the copy begins, `kept` makes
    // room for it (its records appended to `notes`); a finished copy joins
    // `kept`. Returns true once the copy is complete or has failed; a failed
    // copy leaves no partial file behind.
    bool copy_slice(const std::filesystem::path& folder, std::size_t budget, KeptArchives& kept,
                    std::vector<nlohmann::json>& notes) noexcept;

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

/*
 * Copies loaded programs into the session folder in two stages. On the caller's thread,
 * archive_program opens the source and queues it as a PendingArchive; the recorder's writer then
 * calls copy_slice until it answers true and takes the record from outcome. KeptArchives does the
 * book-keeping that decides which older copies must go first. The PendingArchive owns the source
 * descriptor from its construction on, so dropping one at any stage closes its files and removes
 * an unfinished copy.
 */
#include "diagnostics/program_archive.hpp"

#include "diagnostics/recorder.hpp"
#include "base/regular_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace palvorin::driver::serial_flight {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

// A write may take fewer bytes than asked, so the rest is offered again; a call interrupted by a
// signal is repeated.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Setting -1 makes a second call harmless, which lets fail, abandon and the destructor overlap.
void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string archive_file_name(std::uint64_t number) { return "input-" + std::to_string(number) + ".gcode"; }

bool KeptArchives::fits(std::uintmax_t bytes) const noexcept {
    // Subtracting avoids the overflow that adding could cause, and the test before it keeps the
    // unsigned difference from wrapping. With a limit of 512 MiB and 400 held, a copy of 112 fits
    // and one of 113 does not.
    return copies_.size() < kArchiveCopiesKept && bytes_ <= byte_limit_ && bytes <= byte_limit_ - bytes_;
}

bool KeptArchives::make_room(const fs::path& folder, std::uintmax_t bytes, std::uint64_t parent_stage,
                             std::vector<nlohmann::json>& notes) {
    auto copy = copies_.begin();
    while (!fits(bytes) && copy != copies_.end()) {
        // Name and size are taken now because the entry is erased before its note is written.
        const std::string name = archive_file_name(copy->number);
        const std::uintmax_t copy_bytes = copy->bytes;
        std::error_code error;
        // A copy already gone (removed by hand) is gone all the same.
        fs::remove(folder / name, error);
        if (error) {
            nlohmann::json note = note_record(kArchiveRemoveFailedEvent, kArchiveRemoveFailedText, parent_stage);
            note["file"] = name;
            note["error"] = error.message();
            notes.push_back(std::move(note));
            // The copy that could not be removed stays counted, and the next oldest is tried in
            // its place.
            ++copy;
            continue;
        }
        bytes_ -= copy_bytes;
        copy = copies_.erase(copy);
        nlohmann::json note = note_record(kArchiveRemovedEvent, kArchiveRemovedText, parent_stage);
        note["file"] = name;
        note["bytes"] = copy_bytes;
        notes.push_back(std::move(note));
    }
    return fits(bytes) || copies_.empty();
}

void KeptArchives::add(std::uint64_t number, std::uintmax_t bytes) {
    copies_.push_back(Copy{number, bytes});
    bytes_ += bytes;
}

PendingArchive::PendingArchive(int source_fd, std::uintmax_t bytes, std::string source_name, std::uint64_t number,
                               std::uint64_t parent_stage) noexcept
    : source_fd_(source_fd),
      bytes_(bytes),
      source_name_(std::move(source_name)),
      number_(number),
      parent_stage_(parent_stage) {}

// Both descriptors are replaced by -1 in the source object, so each is closed by one owner only;
// marking it done keeps its destructor from removing a file that the new object is still writing.
PendingArchive::PendingArchive(PendingArchive&& other) noexcept
    : source_fd_(std::exchange(other.source_fd_, -1)),
      target_fd_(std::exchange(other.target_fd_, -1)),
      bytes_(other.bytes_),
      copied_(other.copied_),
      source_name_(std::move(other.source_name_)),
      number_(other.number_),
      parent_stage_(other.parent_stage_),
      target_(std::move(other.target_)),
      done_(other.done_),
      failed_(other.failed_) {
    other.done_ = true;  // the moved-from object owns nothing to clean up
}

PendingArchive::~PendingArchive() { abandon(); }

void PendingArchive::close_target() noexcept { close_fd(target_fd_); }

void PendingArchive::fail() noexcept {
    close_target();
    close_fd(source_fd_);
    if (!target_.empty()) {
        std::error_code ignored;
        fs::remove(target_, ignored);
    }
    failed_ = true;
    done_ = true;
}

void PendingArchive::abandon() noexcept {
    // A finished copy skips fail and therefore keeps its file; an unfinished one is removed.
    if (!done_) fail();
    close_fd(source_fd_);
    close_target();
}

bool PendingArchive::copy_slice(const fs::path& folder, std::size_t budget, KeptArchives& kept,
                                std::vector<nlohmann::json>& notes) noexcept {
    if (done_) return true;
    try {
        // No open target means that the copy has not begun, so room is made once and not for each
        // slice.
        if (target_fd_ < 0) {
            if (!kept.make_room(folder, bytes_, parent_stage_, notes)) {
                fail();
                return true;
            }
            const fs::path target = folder / archive_file_name(number_);
            // Never over an existing file: an earlier copy stays as it is.
            target_fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (target_fd_ < 0) {
                fail();
                return true;
            }
            // Set only after the exclusive open succeeded: fail removes whatever target_ names,
            // and must not remove a file that was there before.
            target_ = target;
        }
        // At least one byte, so that an empty program gets a buffer too; the loop then does not
        // run and an empty copy is archived.
        std::vector<char> buffer(std::min<std::uintmax_t>(kCopyBufferBytes, std::max<std::uintmax_t>(bytes_, 1)));
        std::size_t moved = 0;
        // The budget is tested between reads. With full reads and a budget of 4 MiB, a 10 MiB
        // program takes three calls: 4, 4 and 2 MiB.
        while (copied_ < bytes_ && moved < budget) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), bytes_ - copied_));
            // Reading at an explicit offset lets each call resume from copied_, whatever the
            // descriptor's own file position is.
            const ssize_t got = ::pread(source_fd_, buffer.data(), want, static_cast<off_t>(copied_));
            if (got < 0 && errno == EINTR) continue;
            // A source that shrank since it was opened gives no faithful copy.
            if (got <= 0 || !write_all(target_fd_, buffer.data(), static_cast<std::size_t>(got))) {
                fail();
                return true;
            }
            copied_ += static_cast<std::uintmax_t>(got);
            moved += static_cast<std::size_t>(got);
        }
        if (copied_ < bytes_) return false;
        close_fd(source_fd_);
        // Closing can report a write error that came late, so its result decides too. The
        // descriptor is given up first, so that fail does not close it again.
        if (::close(std::exchange(target_fd_, -1)) != 0) {
            fail();
            return true;
        }
        // Counted before done_ is set: if this throws, the handler below removes the file, and the
        // count and the folder still agree.
        kept.add(number_, bytes_);
        done_ = true;
        return true;
    } catch (...) {
        fail();
        return true;
    }
}

nlohmann::json PendingArchive::outcome() const {
    if (failed_) return note_record(kArchiveFailedEvent, kArchiveFailedText, parent_stage_);
    return nlohmann::json{{"bytes", bytes_},
                          {"event", "input_archived"},
                          {"file", archive_file_name(number_)},
                          {"sha256", ""},
                          {"source", source_name_}};
}

void archive_program(const fs::path& path) noexcept {
    Recorder& recorder = Recorder::instance();
    if (!recorder.running()) return;
    const std::uint64_t parent = current_stage();
    try {
        // The number is taken before the file is opened, so a skipped program leaves a gap in the
        // file numbers.
        const std::uint64_t number = recorder.next_archive_number();
        // The open never blocks, so that a FIFO or device cannot hold the caller.
        std::optional<RegularFile> file;
        try {
            file.emplace(path);
        } catch (const FileReadError&) {
        }
        if (!file || file->size() > kArchiveMaxBytes) {
            recorder.push(note_record(kArchiveSkippedEvent, kArchiveSkippedText, parent));
            return;
        }
        const std::uintmax_t size = file->size();
        PendingArchive archive(file->release(), size, path.filename().string(), number, parent);
        // When the queue refuses, the archive has not been moved from, and its destructor closes
        // the source at the end of this block.
        if (!recorder.queue_archive(std::move(archive))) {
            recorder.push(note_record(kArchiveFailedEvent, kArchiveFailedText, parent));
        }
    } catch (...) {
        // Building the note can throw as well, and an exception leaving a noexcept function would
        // end the process.
        try {
            recorder.push(note_record(kArchiveFailedEvent, kArchiveFailedText, parent));
        } catch (...) {
        }
    }
}

}  // namespace palvorin::driver::serial_flight

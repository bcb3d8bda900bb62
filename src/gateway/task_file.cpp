#include "gateway/task_file.hpp"

#include "base/regular_file.hpp"
#include "base/stop_point.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace palvorin::driver {

std::string normalize_upload_text(std::string_view text) {
    // Room for all of it at once: a program of many MiB is never copied to
    // grow, and its one buffer (above the allocator's mapping threshold) is
    // given back to the system when it goes, instead of the growth steps
    // staying in the heap of the thread that made it.
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view segment = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (end != std::string_view::npos && !segment.empty() && segment.back() == '\r') segment.remove_suffix(1);
        bool visible = false;
        for (const char c : segment) visible = visible || static_cast<unsigned char>(c) >= 0x21;
        if (visible) {
            if (!first) result.push_back('\n');
            result.append(segment);
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

namespace {

// A staged file is written this much at a time, with a stop point between.
constexpr std::size_t kStagedWriteBlock = std::size_t{8} << 20;

// Writes all of `text` to `fd` and closes it; false when either fails. With
// `block`, at most that much per write, with a stop point before each.
bool write_and_close(int fd, std::string_view text, std::size_t block = 0) {
    bool ok = true;
    std::size_t written = 0;
    try {
        while (written < text.size()) {
            std::size_t want = text.size() - written;
            if (block != 0) {
                stop_point();
                want = std::min(want, block);
            }
            const ssize_t n = ::write(fd, text.data() + written, want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

void write_task_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST || errno == ELOOP) throw std::runtime_error(kTaskPathExists);
        throw std::runtime_error(kCannotCreateTaskFile);
    }
    if (!write_and_close(fd, text)) {
        ::unlink(path.c_str());
        throw std::runtime_error(kCannotSaveTaskFile);
    }
}

std::string read_task_file(const std::filesystem::path& path, std::uint64_t bytes) {
    try {
        std::string text = RegularFile(path).read_all(bytes);
        if (text.size() == bytes) return text;
    } catch (const FileReadError&) {
    }
    throw std::runtime_error(kCannotReadTaskFile);
}

namespace {

class FileLease {
public:
    FileLease(std::filesystem::path path, std::filesystem::path companion)
        : path_(std::move(path)), companion_(std::move(companion)) {}
    ~FileLease() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        if (!companion_.empty()) std::filesystem::remove(companion_, ignored);
    }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;

private:
    std::filesystem::path path_;
    std::filesystem::path companion_;
};

constexpr const char* kStagedName = ".palvorin-staged-XXXXXX";
constexpr const char* kSentSuffix = ".sent";

}  // namespace

std::shared_ptr<const void> retain_task_file(const std::filesystem::path& path,
                                             const std::filesystem::path& companion) {
    return std::make_shared<const FileLease>(path, companion);
}

std::filesystem::path sent_bytes_path(const std::filesystem::path& task_file) {
    std::filesystem::path sent = task_file;
    sent += kSentSuffix;
    return sent;
}

StagedTaskFile::StagedTaskFile(const std::filesystem::path& directory, std::string_view text) : bytes_(text.size()) {
    std::string name = (directory / kStagedName).string();
    // mkostemp creates the file exclusively with mode 0600; an existing name,
    // a link included, is never opened.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(kCannotCreateTaskFile);
    bool written = false;
    try {
        written = write_and_close(fd, text, kStagedWriteBlock);
    } catch (...) {
        // Stopped half-way: the partial file goes.
        ::unlink(name.c_str());
        throw;
    }
    if (!written) {
        ::unlink(name.c_str());
        throw std::runtime_error(kCannotSaveTaskFile);
    }
    staged_ = std::move(name);
}

StagedTaskFile::~StagedTaskFile() {
    if (!staged_.empty()) ::unlink(staged_.c_str());
}

StagedTaskFile::StagedTaskFile(StagedTaskFile&& other) noexcept
    : staged_(std::exchange(other.staged_, {})), bytes_(other.bytes_) {}

StagedTaskFile& StagedTaskFile::operator=(StagedTaskFile&& other) noexcept {
    if (this != &other) {
        if (!staged_.empty()) ::unlink(staged_.c_str());
        staged_ = std::exchange(other.staged_, {});
        bytes_ = other.bytes_;
    }
    return *this;
}

void StagedTaskFile::name(const std::filesystem::path& path) {
    if (staged_.empty()) throw std::runtime_error(kCannotSaveTaskFile);
    if (::renameat2(AT_FDCWD, staged_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) throw std::runtime_error(kTaskPathExists);
        if (errno != EINVAL && errno != ENOSYS) throw std::runtime_error(kCannotSaveTaskFile);
        // A file system without the no-replace rename: a new link fails
        // as well when anything is at the path.
        if (::link(staged_.c_str(), path.c_str()) != 0) {
            throw std::runtime_error(errno == EEXIST ? kTaskPathExists : kCannotSaveTaskFile);
        }
        ::unlink(staged_.c_str());
    }
    staged_.clear();
}

}  // namespace palvorin::driver

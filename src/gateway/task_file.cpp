#include "gateway/task_file.hpp"

#include "base/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace palvorin::driver {

std::string normalize_upload_text(std::string_view text) {
    std::string result;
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

void write_task_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST || errno == ELOOP) throw std::runtime_error(kTaskPathExists);
        throw std::runtime_error(kCannotCreateTaskFile);
    }
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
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
    explicit FileLease(std::filesystem::path path) : path_(std::move(path)) {}
    ~FileLease() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;

private:
    std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<const void> retain_task_file(const std::filesystem::path& path) {
    return std::make_shared<const FileLease>(path);
}

}  // namespace palvorin::driver

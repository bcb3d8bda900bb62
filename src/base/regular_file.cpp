#include "base/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palvorin::driver {
namespace {

// Bytes asked of the system per read call.
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

std::string describe(const std::filesystem::path& path, const char* what) {
    return "Cannot read " + path.string() + ": " + what;
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw FileReadError(FileReadFailure::Open, describe(path_, std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd_);
        fd_ = -1;
        throw FileReadError(FileReadFailure::NotRegular, describe(path_, "not a regular file"));
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string RegularFile::read_all(std::uint64_t max_bytes) const {
    if (size_ > max_bytes) throw FileReadError(FileReadFailure::TooLarge, describe(path_, "file is too large"));
    std::string bytes;
    // Room for the byte asked beyond the size, so that reading a file that
    // did not change never moves the text.
    bytes.reserve(static_cast<std::size_t>(size_) + 1);
    std::size_t got = 0;
    for (;;) {
        // One byte beyond the limit is asked for, so that growth is noticed.
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, max_bytes + 1 - got));
        bytes.resize(got + room);
        const ssize_t n = ::pread(fd_, bytes.data() + got, room, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileReadError(FileReadFailure::Read, describe(path_, std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > max_bytes) throw FileReadError(FileReadFailure::TooLarge, describe(path_, "file is too large"));
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace palvorin::driver

#include "base/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palvorin::driver {
namespace {

// Bytes asked of the system per read call.
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;
// The first room for a file whose size the system does not tell (st_size 0,
// as for /proc's files); it doubles as the text comes.
constexpr std::size_t kUnknownSizeRoomBytes = 4096;
// Room beyond the text that a read may hand back unused (beyond a quarter
// of the text); more is given back.
constexpr std::size_t kSpareRoomBytes = 256;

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
    // The size now: the file may have changed since the open.
    std::uint64_t size = size_;
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size >= 0) size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) throw FileReadError(FileReadFailure::TooLarge, describe(path_, "file is too large"));
    // One byte beyond the limit is room enough to notice growth past it.
    const std::uint64_t ceiling = max_bytes < UINT64_MAX ? max_bytes + 1 : max_bytes;
    // The file and one byte more, so that the end of a file that did not
    // change is seen without moving the text; a file that says nothing of
    // its size starts small.
    const std::uint64_t first_room = size != 0 ? size + 1 : kUnknownSizeRoomBytes;
    std::string bytes(static_cast<std::size_t>(std::min(first_room, ceiling)), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // Longer than it said (it grew while read, or told no size):
            // the room doubles, up to the limit and one byte.
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ceiling, std::uint64_t{got} * 2)));
        }
        const std::size_t room = std::min(kReadChunkBytes, bytes.size() - got);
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
    // A file that shrank while read, a short file that told no size, or the
    // last doubling may leave much more room than text.
    if (bytes.capacity() - got > got / 4 + kSpareRoomBytes) bytes.shrink_to_fit();
    return bytes;
}

}  // namespace palvorin::driver

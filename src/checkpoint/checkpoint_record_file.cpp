#include "checkpoint/checkpoint_record_file.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace palvorin::driver {
namespace {

constexpr const char* kCannotPersist = "Cannot persist checkpoint temporary file";
constexpr const char* kCannotOpen = "Cannot open checkpoint";
constexpr const char* kTooLarge = "Checkpoint is too large";
constexpr const char* kCannotRead = "Cannot read complete checkpoint";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint,
                     const AtomicWriteOptions& options) {
    const std::string text = encode_checkpoint(checkpoint);

    try {
        write_file_atomically(path, text, options);
    } catch (const AtomicWriteError& error) {
        if (error.before_rename()) std::throw_with_nested(std::runtime_error(kCannotPersist));
        throw;
    }
}

Checkpoint load_checkpoint(const std::filesystem::path& path) {
    // Non-blocking open: a FIFO planted at the path must not hang the caller.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) throw std::runtime_error(kCannotOpen);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw std::runtime_error(kCannotOpen);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kCheckpointMaxBytes) {
        throw std::length_error(kTooLarge);
    }

    const auto expected = static_cast<std::size_t>(info.st_size);
    // One byte more than announced reveals a file that grew meanwhile.
    std::string bytes(expected + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(kCannotRead);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != expected) throw std::runtime_error(kCannotRead);
    bytes.resize(expected);
    return decode_checkpoint(bytes);
}

}  // namespace palvorin::driver

#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace palvorin::driver {

// Why a regular file could not be read; callers turn it into their own message.
enum class FileReadFailure { Open, NotRegular, TooLarge, Read };

class FileReadError : public std::runtime_error {
public:
    FileReadError(FileReadFailure failure, const std::string& message)
        : std::runtime_error(message), failure_(failure) {}
    FileReadFailure failure() const { return failure_; }

private:
    FileReadFailure failure_;
};

// A regular file opened for reading. The open never blocks: a FIFO or device
// planted at the path is refused (NotRegular) instead of hanging the caller.
class RegularFile {
public:
    // Throws FileReadError Open or NotRegular.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }

    // Reads from the start to the end of the file as it is now (it may have
    // changed since the open). The text takes about the file's size now
    // (fstat), whatever the limit; a file that grows while read, or tells no
    // size (/proc's files), gets room as it comes, never more than
    // `max_bytes` and one byte. Throws FileReadError TooLarge (also when the
    // file grew past the limit) or Read.
    std::string read_all(std::uint64_t max_bytes) const;

    // Hands the open descriptor over to the caller, who then closes it.
    int release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace palvorin::driver

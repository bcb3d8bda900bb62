/*
 * Condenses one stat call into a FileIdentity, so that two looks at a path can be compared without
 * opening the file.
 */
#include "base/file_identity.hpp"

#include <sys/stat.h>

namespace palvorin::driver {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    // Seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.modified_ns = nanoseconds(info.st_mtim);
    identity.changed_ns = nanoseconds(info.st_ctim);
    return identity;
}

}  // namespace palvorin::driver

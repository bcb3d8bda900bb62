#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace palvorin::driver {

// What the file system says about a file without reading it: which file it
// is (device and inode), its size and when its content (mtime) and its
// inode (ctime, which no program can set back) last changed. Two equal
// identities taken around a read vouch that nothing was written to the file
// in between; an equal identity later vouches that it still holds what was
// read then, without reading it again. The kernel stamps times at the
// resolution of its clock tick, so a write in the very tick of the first
// look may go unseen: a file whose content matters is written elsewhere and
// renamed into place (a new inode), as the driver's own copies are.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` (symbolic links followed); empty when
// it cannot be told (no such file, no permission).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace palvorin::driver

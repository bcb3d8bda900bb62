#pragma once

#include <sys/types.h>

#include <filesystem>
#include <istream>
#include <optional>
#include <string>

// The system's table of file locks (Linux: /proc/locks), which tells whether
// any process holds a lock on a file: one line per lock, such as
//   "1: FLOCK  ADVISORY  WRITE 4242 00:19:7 0 EOF"
// where "00:19:7" is the file system's device (major and minor number, in
// hexadecimal) and the file's inode. A process waiting for a lock shows as
// "1: -> FLOCK ..." and holds nothing.

inline constexpr const char* kFileLockTable = "/proc/locks";

// Whether `table` lists a lock (flock, POSIX or open file description alike)
// held on the file of file system device `device` and inode `inode`.
bool LockTableListsFile(std::istream& table, dev_t device, ino_t inode);

// Whether some process holds a lock on the file `path` names (a symbolic link
// is followed), after the table at `table_path`; nothing when that cannot be
// told (no such table, or the file cannot be looked at).
std::optional<bool> FileLockHeld(const std::string& path,
                                 const std::filesystem::path& table_path = kFileLockTable);

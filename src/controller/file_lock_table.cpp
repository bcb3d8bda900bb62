/*
 * Tells whether a file is locked by looking up its device and inode, taken from stat, in the
 * system's lock table. FileLockHeld opens the table and LockTableListsFile scans it line by line,
 * skipping lines it cannot read. Files are matched by identity, so it does not matter which of its
 * names the caller uses.
 */
#include "controller/file_lock_table.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

// Reads "<hex>:<hex>:<decimal>" as device major, minor and inode.
bool ParseFileIdentity(std::string_view text, unsigned long& major_number, unsigned long& minor_number,
                       unsigned long long& inode) {
    const char* const end = text.data() + text.size();
    auto [after_major, major_error] = std::from_chars(text.data(), end, major_number, 16);
    // The end is tested before the colon, since `end` itself must not be read.
    if (major_error != std::errc() || after_major == end || *after_major != ':') return false;
    auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor_number, 16);
    if (minor_error != std::errc() || after_minor == end || *after_minor != ':') return false;
    auto [after_inode, inode_error] = std::from_chars(after_minor + 1, end, inode, 10);
    return inode_error == std::errc() && after_inode == end;
}

}  // namespace

bool LockTableListsFile(std::istream& table, dev_t device, ino_t inode) {
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::string number;
        std::string kind;
        words >> number >> kind;
        if (kind == "->") continue;  // waiting, not holding
        // Kind, then "ADVISORY" or "MANDATORY", then the access, the process
        // and the file.
        std::string mode;
        std::string access;
        std::string process;
        std::string file;
        if (!(words >> mode >> access >> process >> file)) continue;
        unsigned long major_number = 0;
        unsigned long minor_number = 0;
        unsigned long long file_inode = 0;
        if (!ParseFileIdentity(file, major_number, minor_number, file_inode)) continue;
        // The device number packs both parts, so it is split to compare: "00:19:7" reads as major
        // 0, minor 25, inode 7.
        if (major_number == major(device) && minor_number == minor(device) && file_inode == inode) return true;
    }
    return false;
}

std::optional<bool> FileLockHeld(const std::string& path, const std::filesystem::path& table_path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    std::ifstream table(table_path);
    if (!table) return std::nullopt;
    const bool listed = LockTableListsFile(table, info.st_dev, info.st_ino);
    // Reading stops alike at the table's end and on a read error; without this test a failed read
    // would pass for "not locked".
    if (table.bad()) return std::nullopt;
    return listed;
}

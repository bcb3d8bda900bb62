/*
 * Replaces a file's content by writing a hidden temporary file beside it, forcing that to disk and
 * renaming it over the target. write_file_atomically runs its steps in a fixed order, and a failed
 * step goes through fail, which throws with the step and the error text. Until the rename a
 * TempFile owns the descriptor and the path, so an exception on the way closes and unlinks the
 * temporary file.
 */
#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace palvorin::driver {
namespace {

constexpr const char* kLeftoverMarker = ".tmp-";

// Read from procfs because umask() reports the mask only by setting a new one, which would change
// it for all threads meanwhile. The number is octal: "0022" gives 022.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
        }
    }
    // Without a readable "Umask:" line a new file gets 0666 & ~022 = 0644.
    return 022;
}

class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        // Once renamed, the temporary name is gone and must not be unlinked.
        if (!committed) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    int fd = -1;
    bool committed = false;

private:
    std::string path_;
};

const char* step_name(AtomicWriteStep step) {
    switch (step) {
    case AtomicWriteStep::Create: return "create";
    case AtomicWriteStep::Write: return "write";
    case AtomicWriteStep::Sync: return "sync";
    case AtomicWriteStep::Rename: return "rename";
    case AtomicWriteStep::SyncFolder: return "folder sync";
    }
    return "write";
}

// Takes the error by value, so building the message cannot disturb it through errno.
[[noreturn]] void fail(AtomicWriteStep step, const std::filesystem::path& target, int error) {
    throw AtomicWriteError(step, std::string("Cannot write ") + target.string() + " (" + step_name(step) +
                                     "): " + std::strerror(error));
}

}  // namespace

bool is_atomic_write_leftover(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    return !name.empty() && name[0] == '.' && name.find(kLeftoverMarker) != std::string::npos;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           const AtomicWriteOptions& options) {
    const auto injected = [&](AtomicWriteStep step) { return options.fail_at && options.fail_at(step); };
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string name = target.filename().string();
    if (name.empty()) {
        throw AtomicWriteError(AtomicWriteStep::Create, "Cannot write " + target.string() + ": not a file name");
    }

    mode_t mode = options.mode >= 0 ? static_cast<mode_t>(options.mode) : (0666 & ~process_umask());
    struct stat existing {};
    // The permission bits of an existing target win even over options.mode; the mask drops the
    // file type bits.
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    // The same folder keeps the rename within one directory. For "out/job.txt" the pattern is
    // "out/.job.txt.tmp-XXXXXX", and mkstemp overwrites the X's in place, hence the writable
    // buffer.
    std::string pattern = (folder / ("." + name + kLeftoverMarker + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (injected(AtomicWriteStep::Create)) fail(AtomicWriteStep::Create, target, options.injected_errno);
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) fail(AtomicWriteStep::Create, target, errno);
    TempFile temp(buffer.data());
    temp.fd = fd;

    // mkstemp creates the file as 0600; fchmod ignores the umask, so the mode applies exactly.
    if (::fchmod(fd, mode) != 0) fail(AtomicWriteStep::Create, target, errno);

    if (injected(AtomicWriteStep::Write)) fail(AtomicWriteStep::Write, target, options.injected_errno);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop continues behind those already written.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(AtomicWriteStep::Write, target, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (injected(AtomicWriteStep::Sync)) fail(AtomicWriteStep::Sync, target, options.injected_errno);
    if (::fsync(fd) != 0) fail(AtomicWriteStep::Sync, target, errno);
    const int closed = ::close(temp.fd);
    // Cleared before the check, so that the destructor does not close the descriptor twice.
    temp.fd = -1;
    if (closed != 0) fail(AtomicWriteStep::Sync, target, errno);

    if (injected(AtomicWriteStep::Rename)) fail(AtomicWriteStep::Rename, target, options.injected_errno);
    if (::rename(temp.path().c_str(), target.c_str()) != 0) fail(AtomicWriteStep::Rename, target, errno);
    // Set before the folder sync: if that fails, the new content already stands at the target.
    temp.committed = true;

    // The rename is only durable once the folder itself is on disk.
    if (injected(AtomicWriteStep::SyncFolder)) fail(AtomicWriteStep::SyncFolder, target, options.injected_errno);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail(AtomicWriteStep::SyncFolder, target, errno);
    const int synced = ::fsync(dir);
    // Saved because close may overwrite errno.
    const int sync_error = errno;
    ::close(dir);
    if (synced != 0) fail(AtomicWriteStep::SyncFolder, target, sync_error);
}

}  // namespace palvorin::driver

/*
 * Creates the log file of one launcher session and thins out those of earlier ones. Both functions
 * rely on the same prefix and suffix, which is how pruning recognises the files that creation
 * made. Creation throws when it fails, whereas pruning passes over what it cannot read or delete
 * and carries on.
 */
#include "launcher/session_logs.hpp"

#include "launcher/launcher_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;

bool session_log_name(const std::string& name) {
    const std::string prefix = kSessionLogPrefix;
    const std::string suffix = kSessionLogSuffix;
    // The name must be longer than prefix and suffix together (9 + 4 characters), so
    // "launcher-.log" does not match. The part between them may be anything, not just a UUID.
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

SessionLog create_session_log(const fs::path& folder) {
    SessionLog log;
    log.path = folder / (std::string(kSessionLogPrefix) + new_uuid_text() + kSessionLogSuffix);
    // O_EXCL makes an existing file of that name an error, so a session cannot write into another
    // one's log.
    log.fd = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (log.fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + " (" + log.path.string() + ")");
    ::fchmod(log.fd, 0600);  // whatever the umask
    return log;
}

std::size_t prune_session_logs(const fs::path& folder, const fs::path& current, std::size_t keep) {
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    const fs::path current_name = current.filename();
    std::vector<Entry> logs;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from `error`, which ends the loop: trouble with one entry only skips that
        // entry.
        std::error_code entry_error;
        if (!session_log_name(it->path().filename().string()) || !it->is_regular_file(entry_error)) continue;
        const fs::file_time_type time = fs::last_write_time(it->path(), entry_error);
        if (entry_error) continue;
        // The current log never enters the list, so it cannot be deleted whatever its time. It
        // uses up one place instead: with `keep` at 20, 19 others stay. The check for 0 stops the
        // unsigned count from wrapping.
        if (it->path().filename() == current_name) {
            if (keep > 0) --keep;
            continue;
        }
        logs.push_back({it->path(), time});
    }
    if (logs.size() <= keep) return 0;
    // Newest first; equal times by name, so the choice does not depend on
    // the order the folder lists its entries in.
    std::sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time > b.time : a.path > b.path;
    });
    std::size_t removed = 0;
    // With 25 other logs and 19 places left, indices 19 to 24, the six oldest, go. A file that is
    // already gone or cannot be removed is not counted.
    for (std::size_t i = keep; i < logs.size(); ++i) {
        std::error_code remove_error;
        if (fs::remove(logs[i].path, remove_error)) ++removed;
    }
    return removed;
}

}  // namespace palvorin::driver

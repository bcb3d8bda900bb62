#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Points of an atomic write where tests may inject a failure.
enum class AtomicWriteStep { Create, Write, Sync, Rename, SyncFolder };

struct AtomicWriteOptions {
    // Mode of a new file; an existing target keeps its own mode.
    // Default: 0666 less the process umask. Set 0600 for owner-only files.
    int mode = -1;
    // Test hook: return true to make the given step fail as if the system call
    // had failed with `injected_errno`.
    std::function<bool(AtomicWriteStep)> fail_at;
    int injected_errno = 5;  // EIO
};

// The failure of an atomic write, with the step that failed.
class AtomicWriteError : public std::runtime_error {
public:
    AtomicWriteError(AtomicWriteStep step, const std::string& message) : std::runtime_error(message), step_(step) {}
    AtomicWriteStep step() const { return step_; }
    // The target was not touched: the write failed before the rename.
    bool before_rename() const { return step_ < AtomicWriteStep::Rename; }

private:
    AtomicWriteStep step_;
};

// Replaces `target` with `bytes` so that a crash or power cut leaves either
// the old file or the new one, never a mix: writes a temporary file in the
// same folder, flushes and fsyncs it, renames it over the target and fsyncs
// the folder. On failure the temporary file is removed, the target is left as
// it was (up to the rename), and AtomicWriteError says which step failed and why.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           const AtomicWriteOptions& options = {});

// Name prefix of the temporary files above (".<name>.tmp-"), so that readers
// of a folder can recognise and skip leftovers of an interrupted write.
bool is_atomic_write_leftover(const std::filesystem::path& file);

}  // namespace palvorin::driver

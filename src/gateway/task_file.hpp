#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

inline constexpr const char* kTaskPathExists = "Generated task path already exists";
inline constexpr const char* kCannotCreateTaskFile = "Cannot create task file";
inline constexpr const char* kCannotSaveTaskFile = "Cannot save task file";
inline constexpr const char* kCannotReadTaskFile = "Cannot read task file";

// An uploaded program as stored: split at LF, one CR before each LF dropped,
// segments without a visible byte (0x21 or above) dropped, the rest joined
// with LF and no LF after the last one.
std::string normalize_upload_text(std::string_view text);

// Creates `path` exclusively (never through a symbolic link, mode 0600) and
// writes `text`. Throws std::runtime_error kTaskPathExists when anything is
// already there, kCannotCreateTaskFile when it cannot be created, and
// kCannotSaveTaskFile (after removing the file) when it cannot be written.
void write_task_file(const std::filesystem::path& path, std::string_view text);

// The `bytes` bytes of a task file written by write_task_file. Throws
// std::runtime_error kCannotReadTaskFile when the file cannot be read or no
// longer holds exactly that many bytes.
std::string read_task_file(const std::filesystem::path& path, std::uint64_t bytes);

// Keeps a task file (and its `companion`, the bytes as sent, when given) on
// disk while any owner holds the returned lease; the last owner to let go
// removes them (removal errors are ignored).
std::shared_ptr<const void> retain_task_file(const std::filesystem::path& path,
                                             const std::filesystem::path& companion = {});

// Where an upload's bytes as sent are kept beside its task file when the
// stored text differs from them.
std::filesystem::path sent_bytes_path(const std::filesystem::path& task_file);

// A task file written off the service loop under a temporary name in its
// folder (created exclusively, never through a link, mode 0600), named on
// the loop once the gateway has decided it keeps it. One that is never
// named is removed when it goes. Move-only.
class StagedTaskFile {
public:
    // Throws like write_task_file (kCannotCreateTaskFile, kCannotSaveTaskFile),
    // or WorkStopped when its thread is asked to stop while it writes (a few
    // MiB at a time); nothing stays on disk then.
    StagedTaskFile(const std::filesystem::path& directory, std::string_view text);
    ~StagedTaskFile();
    StagedTaskFile(StagedTaskFile&& other) noexcept;
    StagedTaskFile& operator=(StagedTaskFile&& other) noexcept;
    StagedTaskFile(const StagedTaskFile&) = delete;
    StagedTaskFile& operator=(const StagedTaskFile&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    // Gives the file the name `path` in the same folder. Throws
    // std::runtime_error kTaskPathExists when anything is already there
    // (nothing is replaced) and kCannotSaveTaskFile when the file cannot be
    // named; either way it stays staged. Afterwards it belongs to `path`.
    void name(const std::filesystem::path& path);

private:
    std::filesystem::path staged_;
    std::uint64_t bytes_ = 0;
};

}  // namespace palvorin::driver

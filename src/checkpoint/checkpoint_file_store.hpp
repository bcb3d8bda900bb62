#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include <utility>
#include <vector>

#include "checkpoint/resume_analysis.hpp"
#include "base/atomic_file.hpp"
#include "base/file_identity.hpp"

namespace palvorin::driver {

inline constexpr const char* kCheckpointFileName = "checkpoint-current.json";
// Folder beside the checkpoint file holding the byte-exact copies of the
// job's G-code files, each named by its SHA-256 and ".gcode".
inline constexpr const char* kRecoveryFolderName = "checkpoint-files";
inline constexpr const char* kRecoveryFileSuffix = ".gcode";
// Folder under HOME of the default checkpoint file.
inline constexpr const char* kCheckpointHomeFolder = ".Corvatile-Driver";

inline constexpr const char* kNoCheckpointDirectory = "Cannot locate persistent checkpoint directory";
inline constexpr const char* kJobIdentityMismatch = "G-code file identity does not match checkpoint";
inline constexpr const char* kRecoveryIdentityMismatch = "Recovery file identity mismatch";
inline constexpr const char* kRecoveryChangedBeforeWrite = "Recovery file changed before checkpoint persistence";
inline constexpr const char* kCannotPersistRecovery = "Cannot persist recovery G-code";
inline constexpr const char* kCannotWriteCheckpoint = "Cannot write checkpoint";
inline constexpr const char* kPathOutsideFolders = "Checkpoint names a file outside the checkpoint and task folders: ";
inline constexpr const char* kInvalidRecoverySize = "Invalid recovery file size in checkpoint: ";

// Limits of a checkpoint file read back, each with its message.
inline constexpr std::uint64_t kCheckpointFileMaxBytes = 16'777'216;  // 16 MiB
inline constexpr const char* kCheckpointFileTooLarge = "Checkpoint file exceeds 16 MiB";
inline constexpr int kCheckpointFileMaxDepth = 64;
inline constexpr const char* kCheckpointFileTooDeep = "Checkpoint file nests deeper than 64 levels";

// The files a check of a checkpoint read, each resolved and with the
// identity it had before and still had after the read (the job file first,
// then the recovery files in order): what a later look compares against
// instead of reading them again.
struct CheckedFiles {
    std::vector<std::pair<std::filesystem::path, FileIdentity>> files;
};

// HOME joined with ".Corvatile-Driver" and "checkpoint-current.json". Creates
// nothing. std::runtime_error kNoCheckpointDirectory when HOME is unset or empty.
std::filesystem::path java_checkpoint_storage_path();

struct CheckpointFileOptions {
    // Besides the checkpoint's own folder (and "checkpoint-files" in it), the
    // one folder whose files a checkpoint may name: the gateway's task folder,
    // where the running job's file lives until the save copies it. Empty: none.
    std::filesystem::path task_folder;
    // How recovery copies and the checkpoint file are written (failure
    // injection for tests).
    AtomicWriteOptions write;
};

// The checkpoint file "checkpoint-current.json" and its recovery copies: the
// file half of CheckpointService, which owns one store for its path and
// forwards `load`, `validate_files`, `clear` (after its own busy check) and
// the last step of a save (`write`) to it.
//
// Every path a checkpoint names is checked before it is read: it must lie,
// after symbolic links are resolved, inside the checkpoint's folder or the
// task folder; otherwise std::runtime_error kPathOutsideFolders + the path.
// Single-threaded like its owner; nothing locks the files.
class CheckpointFileStore {
public:
    explicit CheckpointFileStore(std::filesystem::path checkpoint_path, CheckpointFileOptions options = {});
    ~CheckpointFileStore();
    CheckpointFileStore(CheckpointFileStore&&) noexcept;
    CheckpointFileStore& operator=(CheckpointFileStore&&) noexcept;
    CheckpointFileStore(const CheckpointFileStore&) = delete;
    CheckpointFileStore& operator=(const CheckpointFileStore&) = delete;

    const std::filesystem::path& path() const;

    // The stored checkpoint, or null when there is no file. A file of the
    // earlier form (no `recoveryFiles`) is brought to the current form in
    // memory only. Errors: the file reader's messages, kCheckpointFileTooLarge,
    // kCheckpointFileTooDeep, the JSON library's parse, type and out-of-range
    // errors unchanged, kPathOutsideFolders, kInvalidRecoverySize.
    nlohmann::json load() const;

    // Returns the analysis of the job file (`originalFileName`) when its line
    // numbers are whole numbers in range (check_checkpoint_lines), the job
    // file is still resumable and matches `fileHash` and `fileSize`, and every
    // recovery file matches its record. Throws kInvalidCheckpointLine + the
    // member, kJobIdentityMismatch,
    // kRecoveryIdentityMismatch, the analysis' and reader's messages,
    // kPathOutsideFolders, or the JSON library's errors for missing members
    // and wrong types. The analysis comes back without its lines: each goes
    // to `visit` (may be empty) in order, their number to `line_count`, and
    // the files read with their identities to `checked` (when given). A
    // file written to while it was read fails like a file that changed.
    ResumeAnalysis validate_files(const nlohmann::json& checkpoint,
                                  const std::function<void(const std::string& line)>& visit = {},
                                  std::size_t* line_count = nullptr, CheckedFiles* checked = nullptr) const;

    // Returns when every file of `checked` is still the file it was, of the
    // same size and unchanged since (without reading it); otherwise throws
    // kJobIdentityMismatch for the first (the job file) and
    // kRecoveryIdentityMismatch for the others.
    void check_unchanged(const CheckedFiles& checked) const;

    // The analysis of the job file at `path` and the whole content of the
    // file at `path`, each once the path is known to lie inside the allowed
    // folders (kPathOutsideFolders otherwise), with the analysis' and
    // reader's messages.
    ResumeAnalysis analyze_job(const std::string& path) const;
    // The analysis without its lines: each goes to `visit` in order and
    // `line_count` receives their number.
    ResumeAnalysis analyze_job(const std::string& path, const std::function<void(const std::string& line)>& visit,
                               std::size_t& line_count) const;
    std::string read_named(const std::string& path) const;
    // The file a checkpoint names at `path`, symbolic links resolved, once it
    // is known to lie inside the allowed folders (kPathOutsideFolders otherwise).
    std::filesystem::path confined(const std::string& path) const;

    // The checkpoint write, last step of a save: checks the files, copies every
    // recovery file and the job file into "checkpoint-files" (an existing copy
    // with the same content is kept untouched, a new one is written under a
    // temporary name and renamed), points the document's paths at the copies,
    // checks again and replaces the checkpoint file atomically. `checkpoint`
    // is updated only when everything succeeded; the previous checkpoint file
    // is never damaged (copies already made stay).
    // Errors: those of validate_files, kRecoveryChangedBeforeWrite,
    // kCannotPersistRecovery, kCannotWriteCheckpoint (the system's reason
    // nested), the atomic writer's error when the rename or the folder sync
    // fails, the JSON library's type error for text that is not UTF-8.
    void write(nlohmann::json& checkpoint) const;

    // Deletes the checkpoint file; a missing file is no error; copies stay.
    // Other failures throw std::filesystem::filesystem_error.
    void clear() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

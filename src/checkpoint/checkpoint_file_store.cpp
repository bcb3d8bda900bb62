#include "checkpoint/checkpoint_file_store.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "checkpoint/checkpoint_line_number.hpp"
#include "checkpoint/checkpoint_values.hpp"
#include "base/fingerprint.hpp"
#include "base/stop_point.hpp"

namespace palvorin::driver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Kinds of job file whose copies the metadata names by kind.
constexpr const char* kNamedKinds[] = {"roughing", "finishing"};

std::string current_file_kind(const json& file_type) {
    if (file_type == "roughing") return "ROUGHING_GCODE";
    if (file_type == "finishing") return "FINISHING_GCODE";
    return "USER_GCODE";
}

// The absolute path with symbolic links and ".." resolved as far as it
// exists; empty when that cannot be done.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) return {};
    if (result.filename().empty()) result = result.parent_path();
    return result;
}

// True when `file` lies below `folder` (both resolved), element by element.
bool lies_inside(const fs::path& file, const fs::path& folder) {
    if (file.empty() || folder.empty()) return false;
    auto f = file.begin();
    for (const fs::path& element : folder) {
        if (f == file.end() || *f != element) return false;
        ++f;
    }
    return f != file.end();
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

std::uint64_t parse_size(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        throw std::runtime_error(kInvalidRecoverySize + text);
    }
    return value;
}

// Parser hook that refuses documents nested deeper than the limit, so that a
// tampered file cannot make later recursive walks overflow the stack.
bool limit_depth(int depth, json::parse_event_t, json&) {
    if (depth > kCheckpointFileMaxDepth) throw std::runtime_error(kCheckpointFileTooDeep);
    return true;
}

}  // namespace

fs::path java_checkpoint_storage_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw std::runtime_error(kNoCheckpointDirectory);
    return fs::path(home) / kCheckpointHomeFolder / kCheckpointFileName;
}

struct CheckpointFileStore::Impl {
    fs::path path;
    CheckpointFileOptions options;

    fs::path folder() const { return path.has_parent_path() ? path.parent_path() : fs::path("."); }
    fs::path recovery_folder() const { return folder() / kRecoveryFolderName; }

    // The file a checkpoint names, resolved, once it is known to lie in the
    // checkpoint's folder or the task folder.
    fs::path confined(const std::string& text) const {
        if (text.empty()) throw std::runtime_error(kCheckpointFileNotFound);
        const fs::path file = resolved(text);
        if (lies_inside(file, resolved(folder()))) return file;
        if (!options.task_folder.empty() && lies_inside(file, resolved(options.task_folder))) return file;
        throw std::runtime_error(kPathOutsideFolders + text);
    }

    std::string read_named(const std::string& text) const { return checkpoint_detail::read(confined(text)); }

    // The copy of `bytes` in "checkpoint-files". A copy that already holds
    // these bytes is left as it is: the current checkpoint may name it, and
    // rewriting it would put that checkpoint at risk. Otherwise the copy is
    // written under a temporary name and renamed into place.
    std::string persist_copy(const std::string& hash, const std::string& bytes) const {
        const fs::path target = recovery_folder() / (hash + kRecoveryFileSuffix);
        try {
            if (checkpoint_detail::read(target) == bytes) return target.string();
        } catch (const std::runtime_error&) {
            // Missing or unreadable: written below.
        }
        try {
            write_file_atomically(target, bytes, options.write);
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(kCannotPersistRecovery));
        }
        return target.string();
    }

    // Replaces the checkpoint file: a failure before the rename leaves the
    // previous file as it was and is reported as kCannotWriteCheckpoint.
    void replace_checkpoint(const std::string& text) const {
        try {
            fs::create_directories(folder());
            write_file_atomically(path, text, options.write);
        } catch (const AtomicWriteError& error) {
            if (error.before_rename()) std::throw_with_nested(std::runtime_error(kCannotWriteCheckpoint));
            throw;
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(kCannotWriteCheckpoint));
        }
    }

    json migrate(json document) const {
        json& metadata = document["sessionMetadata"];
        if (!metadata.is_object()) metadata = json::object();
        json records = json::array();
        for (const std::string kind : kNamedKinds) {
            const std::string key = kind + "GcodeFile";
            const auto named = metadata.find(key);
            if (named == metadata.end() || !named->is_string() || named->get_ref<const std::string&>().empty()) {
                continue;
            }
            const std::string file = named->get<std::string>();
            // Each file may take a while (read and hashed whole): a stop of
            // the thread is heard between them.
            stop_point();
            const std::string bytes = read_named(file);
            const std::string hash_key = key + "Hash";
            const std::string size_key = key + "Size";
            records.push_back({
                {"fileType", kind},
                {"path", file},
                {"fileHash", metadata.contains(hash_key) ? metadata.at(hash_key).get<std::string>()
                                                         : fingerprint_job(bytes)},
                {"fileSize", metadata.contains(size_key) ? parse_size(metadata.at(size_key).get<std::string>())
                                                         : static_cast<std::uint64_t>(bytes.size())},
            });
        }
        if (records.empty()) {
            records.push_back({
                {"fileType", metadata.contains("activeFileType") ? metadata.at("activeFileType") : json("gcode")},
                {"path", document.at("originalFileName")},
                {"fileHash", document.at("fileHash")},
                {"fileSize", document.at("fileSize")},
            });
        }
        document["recoveryFiles"] = std::move(records);
        return document;
    }
};

CheckpointFileStore::CheckpointFileStore(fs::path checkpoint_path, CheckpointFileOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::move(checkpoint_path), std::move(options)})) {}

CheckpointFileStore::~CheckpointFileStore() = default;
CheckpointFileStore::CheckpointFileStore(CheckpointFileStore&&) noexcept = default;
CheckpointFileStore& CheckpointFileStore::operator=(CheckpointFileStore&&) noexcept = default;

const fs::path& CheckpointFileStore::path() const { return impl_->path; }

json CheckpointFileStore::load() const {
    if (!fs::exists(impl_->path)) return nullptr;
    const std::string text = checkpoint_detail::read(impl_->path, kCheckpointFileMaxBytes, kCheckpointFileTooLarge);
    json document = json::parse(text, limit_depth, true, false);
    if (document.is_object() && document.contains("recoveryFiles")) return document;
    return impl_->migrate(std::move(document));
}

ResumeAnalysis CheckpointFileStore::validate_files(const json& checkpoint,
                                                  const std::function<void(const std::string& line)>& visit,
                                                  std::size_t* line_count, CheckedFiles* checked) const {
    // A damaged or edited checkpoint is refused like one whose files changed.
    check_checkpoint_lines(checkpoint);
    CheckedFiles files;
    // The file as it was read: its identity before the read must still be
    // its identity after it.
    const auto read_whole = [&files](const fs::path& file, const char* changed, const auto& read) {
        const std::optional<FileIdentity> before = file_identity(file);
        auto result = read();
        const std::optional<FileIdentity> after = file_identity(file);
        if (!before || before != after) throw std::runtime_error(changed);
        files.files.emplace_back(file, *after);
        return result;
    };
    std::size_t count = 0;
    const fs::path job = impl_->confined(checkpoint.at("originalFileName").get<std::string>());
    ResumeAnalysis analysis =
        read_whole(job, kJobIdentityMismatch, [&] { return analyze_resume_file(job, visit, count); });
    if (line_count != nullptr) *line_count = count;
    if (json(analysis.fileHash) != checkpoint.at("fileHash") || json(analysis.fileSize) != checkpoint.at("fileSize")) {
        throw std::runtime_error(kJobIdentityMismatch);
    }
    const json& records = checkpoint.at("recoveryFiles");
    if (!records.is_null()) {
        for (const json& record : records.get_ref<const json::array_t&>()) {
            stop_point();
            const fs::path file = impl_->confined(record.at("path").get<std::string>());
            const std::string bytes =
                read_whole(file, kRecoveryIdentityMismatch, [&] { return checkpoint_detail::read(file); });
            if (json(fingerprint_job(bytes)) != record.at("fileHash") || json(bytes.size()) != record.at("fileSize")) {
                throw std::runtime_error(kRecoveryIdentityMismatch);
            }
        }
    }
    if (checked != nullptr) *checked = std::move(files);
    return analysis;
}

void CheckpointFileStore::check_unchanged(const CheckedFiles& checked) const {
    for (std::size_t i = 0; i < checked.files.size(); ++i) {
        const auto& [file, identity] = checked.files[i];
        if (file_identity(file) != identity) {
            throw std::runtime_error(i == 0 ? kJobIdentityMismatch : kRecoveryIdentityMismatch);
        }
    }
}

ResumeAnalysis CheckpointFileStore::analyze_job(const std::string& path) const {
    return analyze_resume_file(impl_->confined(path));
}

ResumeAnalysis CheckpointFileStore::analyze_job(const std::string& path,
                                               const std::function<void(const std::string& line)>& visit,
                                               std::size_t& line_count) const {
    return analyze_resume_file(impl_->confined(path), visit, line_count);
}

std::string CheckpointFileStore::read_named(const std::string& path) const { return impl_->read_named(path); }

fs::path CheckpointFileStore::confined(const std::string& path) const { return impl_->confined(path); }

void CheckpointFileStore::write(json& checkpoint) const {
    json next = checkpoint;
    validate_files(next);
    try {
        fs::create_directories(impl_->recovery_folder());
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(kCannotPersistRecovery));
    }

    const fs::path job = next.at("originalFileName").get<std::string>();
    bool job_copied = false;
    json& metadata = next["sessionMetadata"];
    json& records = next.at("recoveryFiles");
    if (!records.is_null()) {
        for (json& record : records.get_ref<json::array_t&>()) {
            const std::string before = record.at("path").get<std::string>();
            const std::string bytes = impl_->read_named(before);
            const std::string hash = fingerprint_job(bytes);
            if (json(hash) != record.at("fileHash") || json(bytes.size()) != record.at("fileSize")) {
                throw std::runtime_error(kRecoveryChangedBeforeWrite);
            }
            const std::string copy = impl_->persist_copy(hash, bytes);
            record["path"] = copy;
            const json& type = record.at("fileType");
            if (type == "roughing" || type == "finishing") {
                const std::string key = type.get<std::string>() + "GcodeFile";
                metadata[key] = copy;
                metadata[key + "Hash"] = hash;
                metadata[key + "Size"] = std::to_string(bytes.size());
            }
            if (same_file(before, job)) {
                next["originalFileName"] = copy;
                metadata["currentFile"] = copy;
                metadata["currentFileKind"] = current_file_kind(type);
                job_copied = true;
            }
        }
    }
    // The job file itself is usually a task file that is deleted when its
    // lease ends: the checkpoint must name a copy that outlives it, also
    // when no recovery record names the job file with the same path.
    if (!job_copied) {
        const std::string bytes = impl_->read_named(job.string());
        const std::string hash = fingerprint_job(bytes);
        if (json(hash) != next.at("fileHash") || json(bytes.size()) != next.at("fileSize")) {
            throw std::runtime_error(kJobIdentityMismatch);
        }
        next["originalFileName"] = impl_->persist_copy(hash, bytes);
    }

    validate_files(next);
    const std::string text = next.dump(2, ' ', false, json::error_handler_t::strict);
    impl_->replace_checkpoint(text);
    checkpoint = std::move(next);
}

void CheckpointFileStore::clear() const { fs::remove(impl_->path); }

}  // namespace palvorin::driver

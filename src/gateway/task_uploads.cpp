/*
 * Takes a login's G-code upload from binary frame to stored task file, and picks which stored file
 * is later loaded into the machine. An upload crosses threads: upload checks the session and hands
 * the frame to the worker, prepare_upload works there on its arguments alone, and the closure that
 * comes back runs store_upload, which repeats the session and lock checks before it changes
 * anything. scopes_ holds each login's files by type plus a default type, and loaded_program_ the
 * path of the machine's program. Neither has a lock, so the methods that use them must stay on one
 * thread.
 */
#include "gateway/task_uploads.hpp"

#include "base/fingerprint.hpp"
#include "base/utf8_validator.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/envelope.hpp"
#include "gateway/gcode_batches.hpp"
#include "gateway/request_values.hpp"
#include "gateway/task_file.hpp"
#include "gateway/tasks_directory.hpp"
#include "gateway/toolpath_records.hpp"
#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"
#include "gcode/program_normalization.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

// Programs are prepared for GRBL's 128-byte line buffer (127 bytes and LF).
constexpr std::size_t kProgramWindow = 127;
constexpr std::size_t kMaxScopes = 64;

// The upload rules that hang on the session: checked when the frame
// arrives and again when its file is stored.
void upload_allowed(const BrowserSession& session) {
    require_registered(session);
    if (session.scope.empty()) throw std::logic_error("Authenticate before generating toolpaths");
}

}  // namespace

// What an upload's check and writing off the loop hands back: the task
// file and, when the writing changed the text, the bytes as sent, both
// under temporary names; or the text that refuses the upload.
struct TaskUploads::PreparedUpload {
    // Empty means the preparation succeeded and `file` is set. With a text in it both files below
    // are empty, so it has to be tested before they are used.
    std::string failure;
    std::optional<StagedTaskFile> file;
    std::optional<StagedTaskFile> sent;
};

TaskUploads::TaskUploads(GatewayHost& host, BrowserConnections& connections, VeskMachineControls& controls,
                         ToolpathRecords& records, ToolpathUploads& toolpath_uploads, GcodeBatches& batches)
    : host_(host),
      connections_(connections),
      controls_(controls),
      records_(records),
      toolpath_uploads_(toolpath_uploads),
      batches_(batches) {}

// Toolpath inputs and batch files; everything else, an empty frame
// included, is a task G-code upload (or refused as one).
void TaskUploads::binary(std::uint64_t connection, WebSocketEvent& event, std::chrono::steady_clock::time_point now) {
    if (!event.payload.empty()) {
        // The first byte is the kind. Kind 5, for example, matches neither branch and falls
        // through to upload, which has file types only for 1, 7 and 8 and refuses it.
        const auto kind = static_cast<unsigned char>(event.payload.front());
        const std::string& scope = connections_.at(connection).scope;
        if (kind == 0 || kind == 2 || kind == 3 || kind == 4) {
            toolpath_uploads_.upload(connection, event.payload, now, event.duration_ms, scope,
                                     connections_.at(connection).token);
            return;
        }
        if (kind == 6) {
            batches_.upload(connection, scope, event.payload);
            return;
        }
    }
    upload(connection, event.payload);
}

// Runs twice per upload, since the machine may become active or a generation may start while the
// worker is still writing.
void TaskUploads::upload_unlocked(const BrowserSession& session) const {
    if (host_.task_files_locked()) {
        throw std::logic_error("Cannot replace uploaded task files while the machine is active");
    }
    if (records_.busy(session.scope)) {
        throw std::logic_error("Cancel the pending toolpath generation before uploading G-code");
    }
}

// `frame` is consumed: it moves to the background worker, which checks,
// normalizes and writes it; store_upload applies the outcome.
void TaskUploads::upload(std::uint64_t connection, std::string& frame) {
    try {
        const BrowserSession& session = connections_.at(connection);
        upload_allowed(session);
        if (frame.empty()) throw std::invalid_argument("Empty binary upload");
        upload_unlocked(session);
        const auto kind = static_cast<unsigned char>(frame.front());
        const char* file_type = kind == 1 ? "gcode" : kind == 7 ? "roughing" : kind == 8 ? "finishing" : nullptr;
        if (!file_type) {
            throw std::invalid_argument("This binary operation belongs to an unsupported external service");
        }
        // The folder is read now, on the loop, so the worker needs nothing from host_. Only the
        // closure returned at the end uses this object's state.
        host_.run_off_loop(connection, [this, connection, file_type, frame = std::move(frame),
                                        directory = host_.task_directory()]() mutable -> BackgroundWork::Apply {
            // StagedTaskFile is move-only; sharing the holder lets the returned closure be copied.
            // If that closure is dropped without running, the staged files are removed with it.
            auto prepared = std::make_shared<PreparedUpload>();
            try {
                prepare_upload(frame, directory, *prepared);
            } catch (const std::exception& failure) {
                // The failure travels as text because the reply is sent from store_upload.
                // Resetting both files removes what was already staged, such as the program when
                // writing the sent bytes fails.
                prepared->failure = failure.what();
                prepared->file.reset();
                prepared->sent.reset();
            }
            std::string().swap(frame);
            return [this, connection, file_type, prepared] { store_upload(connection, file_type, *prepared); };
        });
    } catch (const std::exception& failure) {
        connections_.error(connection, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", failure.what());
    }
}

// Off the loop: reads nothing but its arguments.
void TaskUploads::prepare_upload(const std::string& frame, const std::filesystem::path& directory,
                                 PreparedUpload& prepared) {
    const std::string_view received = std::string_view(frame).substr(1);
    if (!is_valid_utf8(received) || received.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("G-code upload is not valid UTF-8");
    }
    // G1 CR LF G2 CR LF arrives as 8 bytes and becomes G1 LF G2, 5 bytes. The two differ, so the
    // sent bytes are staged as well further down.
    std::string text = normalize_upload_text(received);
    check_gcode(text, kProgramWindow);
    prepare_private_directory(directory);
    prepared.file.emplace(directory, text);
    // The touch screen is sent the bytes as sent; they stay on disk, not
    // in memory.
    if (text != received) prepared.sent.emplace(directory, received);
}

void TaskUploads::store_upload(std::uint64_t connection, const char* file_type, PreparedUpload& prepared) {
    try {
        if (!prepared.failure.empty()) throw std::runtime_error(prepared.failure);
        BrowserSession& session = connections_.at(connection);
        upload_allowed(session);
        upload_unlocked(session);
        // Checked while the files are still staged: a throw up to here changes no records, and the
        // temporary files go with `prepared`.
        require_scope_capacity(session.scope);
        TaskFile file;
        file.bytes = prepared.file->bytes();
        file.file_type = file_type;
        file.path = host_.task_directory() / ("gcode-" + host_.gateway_instance_id() + "-" +
                                              fingerprint_job(session.user_id).substr(0, 16) + "-" +
                                              std::to_string(host_.next_sequence()) + ".gc");
        // Nothing is replaced, so a new upload cannot take the path of an earlier one still on
        // disk. program_ready compares paths only and depends on this.
        prepared.file->name(file.path);
        if (prepared.sent) {
            file.sent = sent_bytes_path(file.path);
            file.sent_bytes = prepared.sent->bytes();
            try {
                prepared.sent->name(file.sent);
            } catch (...) {
                // The program file already has its final name but no lease yet, so nothing else
                // would remove it. The error_code overload keeps a failed removal from hiding the
                // first error.
                std::error_code ignored;
                std::filesystem::remove(file.path, ignored);
                throw;
            }
        }
        file.lease = retain_task_file(file.path, file.sent);
        // Has to run before the reference below is taken: for a paired inlay it erases the login's
        // map entry, which would leave that reference dangling.
        task_upload_stored(session.scope);
        ScopeFiles& scope = scopes_[session.scope];
        // A "gcode" upload drops both stages and a roughing upload drops the finishing file, while
        // a finishing upload joins what is there.
        if (file.file_type == "gcode") {
            scope.files.erase("roughing");
            scope.files.erase("finishing");
        } else if (file.file_type == "roughing") {
            scope.files.erase("finishing");
        }
        // After a roughing file, a finishing upload leaves the default at "roughing"; without one,
        // the finishing file becomes the default itself.
        if (file.file_type != "finishing" || !scope.files.contains("roughing")) scope.default_type = file_type;
        const std::string name = file.path.filename().string();
        scope.files[file_type] = std::move(file);
        host_.discard_resume(connection);
        connections_.send(connection, response(kStatusSuccess, "GCODE_FILE_SAVED", "23000001",
                                               nlohmann::json{{"fileName", name}, {"fileType", file_type}}));
    } catch (const std::exception& failure) {
        connections_.error(connection, "DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001", failure.what());
    }
}

bool TaskUploads::holds_state(const std::string& scope) const {
    const auto files = scopes_.find(scope);
    return (files != scopes_.end() && !files->second.files.empty()) || records_.holds(scope) ||
           batches_.holds(scope);
}

void TaskUploads::require_scope_capacity(const std::string& scope) {
    // A login that already holds something takes no new place, so it can go on replacing files
    // when the limit is reached.
    if (holds_state(scope)) return;
    // A set, because a login with files, a generation and an assembly must count once. With 63
    // other holders a newcomer still fits; with 64 it is refused.
    std::set<std::string> holders;
    for (const auto& [key, files] : scopes_) {
        if (!files.files.empty()) holders.insert(key);
    }
    for (const auto& [key, record] : records_.generations) holders.insert(key);
    for (const auto& [key, assembly] : records_.assemblies) holders.insert(key);
    batches_.collect_scopes(holders);
    if (holders.size() >= kMaxScopes) {
        throw std::logic_error("Toolpath identity storage capacity reached");
    }
}

void TaskUploads::clear_files(const std::string& scope) {
    batches_.clear(scope);
    const auto found = scopes_.find(scope);
    if (found != scopes_.end()) scopes_.erase(found);
}

// A task upload is about to replace files: a paired inlay's four files go
// first, the merged batch stops resolving, the generation is forgotten.
void TaskUploads::task_upload_stored(const std::string& scope) {
    const auto generation = records_.generations.find(scope);
    if (generation != records_.generations.end() && paired_inlay(generation->second.tool_config)) {
        clear_files(scope);
    }
    batches_.forget_merge(scope);
    // With the record gone, generation_gate no longer refuses this login over an earlier failed
    // generation.
    records_.generations.erase(scope);
}

// A login with neither an assembly nor a record passes. A failed record is kept and goes on
// blocking until it is erased or replaced.
void TaskUploads::generation_gate(const std::string& scope) const {
    if (records_.assemblies.contains(scope)) throw std::logic_error("Toolpath upload is incomplete");
    const auto found = records_.generations.find(scope);
    if (found == records_.generations.end()) return;
    if (found->second.active) throw std::logic_error("Toolpath generation is not complete");
    if (!found->second.error.empty()) {
        throw std::logic_error("Latest toolpath generation failed; upload or generate a new file before machining");
    }
}

// Any type but roughing and finishing means the default here, even "gcode". A missing roughing
// file also falls back to the default, a missing finishing file does not: with only a finishing
// upload stored, "roughing" yields that file, but with only "gcode" stored, "finishing" yields
// null. The pointer leads into scopes_ and is valid only until that entry is erased.
const TaskFile* TaskUploads::resolve(const std::string& scope_key, std::string file_type) const {
    const auto scope = scopes_.find(scope_key);
    if (scope == scopes_.end() || scope->second.files.empty()) return nullptr;
    const std::string fallback = scope->second.default_type.empty() ? "gcode" : scope->second.default_type;
    if (file_type != "roughing" && file_type != "finishing") file_type = fallback;
    auto found = scope->second.files.find(file_type);
    if (found == scope->second.files.end() && file_type == "roughing") found = scope->second.files.find(fallback);
    return found == scope->second.files.end() ? nullptr : &found->second;
}

// Unlike resolve, takes the requested type literally: one that is not stored gives null, with no
// substitute.
const TaskFile* TaskUploads::frame_file(const std::string& scope_key, const nlohmann::json& request) const {
    const auto scope = scopes_.find(scope_key);
    std::string fallback = "gcode";
    if (scope != scopes_.end() && !scope->second.default_type.empty()) fallback = scope->second.default_type;
    const std::string file_type = request.contains("fileType") ? text(request, "fileType") : fallback;
    if (scope == scopes_.end()) return nullptr;
    const auto found = scope->second.files.find(file_type);
    return found == scope->second.files.end() ? nullptr : &found->second;
}

bool TaskUploads::program_ready(const TaskFile& file) {
    return loaded_program_ && *loaded_program_ == file.path && controls_.availability().start;
}

bool TaskUploads::select_program(const TaskFile& file) {
    if (program_ready(file)) return true;
    if (!controls_.load_program_file(file.path)) return false;
    // Set only after a successful load; a refused one leaves the earlier path in place.
    loaded_program_ = file.path;
    return true;
}

bool TaskUploads::install_program(const TaskFile& file, PreparedGCode& program) {
    if (!controls_.load_prepared_program(file.path, program)) return false;
    loaded_program_ = file.path;
    return true;
}

std::optional<CheckpointBridge::TaskFile> TaskUploads::task_file(const std::string& scope,
                                                                 const std::string& file_type) const {
    const auto found = scopes_.find(scope);
    if (found == scopes_.end()) return std::nullopt;
    const auto file = found->second.files.find(file_type);
    if (file == found->second.files.end()) return std::nullopt;
    // Carries path and size but no lease, so the result does not itself keep the file on disk.
    return CheckpointBridge::TaskFile{file->second.path, file->second.bytes};
}

std::string TaskUploads::default_file_type(const std::string& scope) const {
    const auto found = scopes_.find(scope);
    return found == scopes_.end() ? std::string() : found->second.default_type;
}

void TaskUploads::set_default_file_type(const std::string& scope, const std::string& file_type) {
    scopes_[scope].default_type = file_type;
}

void TaskUploads::store_recovered_file(const std::string& scope, const std::string& file_type,
                                       const std::filesystem::path& path, std::uint64_t bytes) {
    TaskFile file;
    file.path = path;
    file.bytes = bytes;
    file.file_type = "gcode";
    // Tested before the entry is created, so a refusal leaves scopes_ unchanged. The login's
    // default type is not touched here.
    require_scope_capacity(scope);
    scopes_[scope].files[file_type] = std::move(file);
}

}  // namespace palvorin::driver

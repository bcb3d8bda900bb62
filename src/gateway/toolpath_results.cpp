/*
 * Carries each login's toolpath generation from the service's events to stored task files and
 * browser messages. tick runs on the service loop: it ends abandoned and overdue generations,
 * offers waiting requests again, then passes each polled event to handle_event. A success goes
 * through generation_result, which checks and writes the files on a worker, and comes back to the
 * loop in stored, which looks the record up again before it touches the login's files. The records
 * are keyed by scope and shared with the upload code, so the worker takes copies and leaves the
 * records alone. replay rebuilds the same messages from the stored record and files for one
 * connection.
 */
#include "gateway/toolpath_results.hpp"

#include "base/fingerprint.hpp"
#include "base/stop_point.hpp"
#include "gateway/binary_result.hpp"
#include "gateway/envelope.hpp"
#include "gateway/request_values.hpp"
#include "gateway/task_file.hpp"
#include "gateway/tasks_directory.hpp"
#include "gateway/toolpath_result_files.hpp"
#include "gcode/job_info_header.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

// Progress reported by the service is capped here, so a browser sees 100 only once stored has put
// the files in place.
constexpr double kLargestRunningProgress = 99.0;
// Length of the scope's fingerprint as it appears in a task file's name.
constexpr std::size_t kOwnerFingerprintLength = 16;

// Every kind other than "svg" gets the STL row, which matches chunk_timeouts naming its notices
// "stl" for each assembly that is not of kind 2.
std::pair<const char*, const char*> error_row(const std::string& kind) {
    if (kind == "svg") return {"DEVICE_CONTROL_HANDLE_SVG", "23130001"};
    return {"DEVICE_CONTROL_HANDLE_STL_DATA", "23230002"};
}

// Parsing runs with exceptions off, so broken JSON gives a discarded value rather than a throw.
// Empty text, broken text, arrays and plain values all come back as null, and callers need to test
// only is_object().
nlohmann::json parsed_object(const std::string& text) {
    if (text.empty()) return nullptr;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_object() ? value : nlohmann::json(nullptr);
}

}  // namespace

ToolpathResults::ToolpathResults(GatewayHost& host, ToolpathRecords& records, ToolpathService* service)
    : host_(host), records_(records), service_(service) {}

// Serves live progress and replays alike. The same figure goes out as "progress" and
// "overallProgress", and an error text takes the place of the progress message when there is one.
nlohmann::json ToolpathResults::stage(const Generation& record) const {
    return response(kStatusProgress, "CNC_STAGE", "23240001",
                    nlohmann::json{{"fileId", record.file_id},
                                   {"kind", record.kind},
                                   {"stage", record.active ? "generation" : "complete"},
                                   {"traceId", record.trace_id},
                                   {"trace", record.trace},
                                   {"queue", record.detail},
                                   {"progress", record.progress},
                                   {"overallProgress", record.progress},
                                   {"terminal", !record.active},
                                   {"message", record.error.empty() ? record.message : record.error}});
}

// The trace id is put into the readable text as well as into its own member. The method reads the
// record and nothing else, so chunk_timeouts can pass it a Generation that was never stored.
nlohmann::json ToolpathResults::error_message(const Generation& record) const {
    const auto [type, code] = error_row(record.kind);
    std::string message = record.error;
    if (!record.trace_id.empty()) message += " (traceId: " + record.trace_id + ")";
    return response(kStatusError, type, code,
                    nlohmann::json{{"fileId", record.file_id},
                                   {"message", message},
                                   {"traceId", record.trace_id},
                                   {"trace", record.trace}});
}

void ToolpathResults::publish(const std::string& scope, const nlohmann::json& message) {
    const std::string text = serialize_envelope(message);
    for (const std::uint64_t connection : host_.scope_connections(scope)) host_.send_raw(connection, text);
}

// Ends the record but leaves it in the map with its error, which is what replay later shows to a
// browser that connects. The request and the input count are let go here, so a dead generation
// stops holding input. The service is not told: a caller whose job may still be running there
// cancels it first. Task files are not touched either.
void ToolpathResults::generation_failed(const std::string& scope, Generation& record, const std::string& message) {
    record.active = false;
    record.input_bytes = 0;
    record.request.reset();
    record.error = message;
    record.detail = nlohmann::json::object();
    record.message.clear();
    record.outputs.clear();
    publish(scope, error_message(record));
}

void ToolpathResults::tick(GatewayTime now) {
    // This runs before the loop below so that a record abandoned in this tick is already marked
    // when the loop decides what to skip.
    cancel_abandoned(now);
    if (service_) {
        for (auto& [scope, record] : records_.generations) {
            // An abandoned record is past resubmission and the time limit; it stays active until
            // the service's last event for it arrives.
            if (!record.active || record.abandoned) continue;
            // The time counts from the arrival of the upload, not from acceptance by the service,
            // so waiting to be accepted uses up the same limit.
            if (now - record.started > kGenerationLimit) {
                service_->cancel(record.id);
                generation_failed(scope, record, kGenerationTimedOut);
            } else if (!record.submitted && record.request) {
                // A refused submit leaves the request in the record, and the next tick offers it
                // again. Once accepted, the copy with its whole input is dropped.
                record.submitted = service_->submit(*record.request);
                if (record.submitted) record.request.reset();
            }
        }
        // Events come after the time limits: one for a generation that timed out a moment ago
        // finds no active record and is ignored.
        for (ToolpathEvent& event : service_->poll()) handle_event(event);
    }
    chunk_timeouts(now);
}

void ToolpathResults::handle_event(ToolpathEvent& event) {
    // Events are matched by generation id, not by login. A late event of a cancelled or replaced
    // generation therefore cannot reach the login's newer one.
    auto found = std::find_if(records_.generations.begin(), records_.generations.end(), [&](const auto& entry) {
        return entry.second.active && entry.second.id == event.id;
    });
    if (found == records_.generations.end()) return;
    const std::string& scope = found->first;
    Generation& record = found->second;
    // For an abandoned record progress is dropped and a success becomes a failure, while a failure
    // event passes through to the ordinary branch below. Either end makes the record inactive.
    if (record.abandoned && event.kind == kToolpathProgress) return;
    if (record.abandoned && event.kind == kToolpathSucceeded) {
        generation_failed(scope, record, kResultAfterBrowsersLeft);
        return;
    }
    // A trace is taken over only when it names this record's own trace id; otherwise the earlier
    // trace stays.
    if (nlohmann::json trace = parsed_object(event.trace); trace.is_object()) {
        const auto trace_id = trace.find("traceId");
        if (trace_id != trace.end() && *trace_id == record.trace_id) record.trace = std::move(trace);
    }
    if (event.kind == kToolpathProgress) {
        record.message = event.message;
        if (nlohmann::json detail = parsed_object(event.detail); detail.is_object()) record.detail = std::move(detail);
        // NaN and infinity are ignored, and the figure never runs backwards. With the record at
        // 40, an event of 35 leaves 40, an event of 70 gives 70, and an event of 120 is clamped to
        // 99.
        if (std::isfinite(event.progress)) {
            record.progress = std::max(record.progress, std::clamp(event.progress, 0.0, kLargestRunningProgress));
        }
        nlohmann::json message = stage(record);
        message["data"]["message"] = event.message;
        publish(scope, message);
    } else if (event.kind == kToolpathFailed) {
        generation_failed(scope, record, event.message.empty() ? std::string(kServiceFailedSilently) : event.message);
    } else {
        // This catches what is thrown on the loop before the work is handed over. Failures on the
        // worker travel back as text in Prepared::failure.
        try {
            generation_result(scope, record, event.outputs);
        } catch (const std::exception& failure) {
            generation_failed(scope, record, failure.what());
        }
    }
}

// The limit is on silence, not on the whole upload: each accepted chunk, a repeated one included,
// renews last_chunk, so a slow upload lives as long as chunks keep coming.
void ToolpathResults::chunk_timeouts(GatewayTime now) {
    for (auto it = records_.assemblies.begin(); it != records_.assemblies.end();) {
        const Assembly& assembly = it->second;
        if (now - assembly.last_chunk <= kChunkIdleLimit) {
            ++it;
            continue;
        }
        // A throwaway record that gives error_message its fields; it is never put into records_.
        Generation notice;
        notice.kind = assembly.kind == 2 ? "svg" : "stl";
        notice.file_id = assembly.file_id;
        notice.trace_id = assembly.trace_id;
        notice.error = kChunkTimedOut;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - assembly.started).count();
        notice.trace = nlohmann::json{{"traceId", assembly.trace_id},
                                      {"status", "failed"},
                                      {"failedStage", "browserUpload"},
                                      {"durationsMs", {{"browserUpload", waited}}}};
        // The key is copied because erase destroys the map node, and with it both it->first and
        // the assembly. The notice already holds its own copies by then.
        const std::string scope = it->first;
        it = records_.assemblies.erase(it);
        publish(scope, error_message(notice));
    }
}

void ToolpathResults::browsers_left(const std::string& scope, GatewayTime now) {
    if (!records_.busy(scope) || !host_.scope_connections(scope).empty()) return;
    // emplace keeps an entry that is already there, so a second call does not restart the absence
    // clock. browser_back removes the entry.
    records_.abandoned.emplace(scope, now);
}

void ToolpathResults::cancel_abandoned(GatewayTime now) {
    for (auto it = records_.abandoned.begin(); it != records_.abandoned.end();) {
        // A copy, since the entry is erased below while the scope is still needed.
        const std::string scope = it->first;
        if (!host_.scope_connections(scope).empty()) {
            it = records_.abandoned.erase(it);
            continue;
        }
        if (now - it->second < kBrowserAbsenceLimit) {
            ++it;
            continue;
        }
        // The entry goes before the cancelling starts, so one absence is acted on once. A
        // half-received chunked upload is dropped with it, whether or not a generation is running.
        it = records_.abandoned.erase(it);
        records_.assemblies.erase(scope);
        const auto found = records_.generations.find(scope);
        if (found == records_.generations.end() || !found->second.active || found->second.abandoned) continue;
        Generation& record = found->second;
        // A submitted job stays active until the service reports its end, and a browser that
        // returns meanwhile sees the cancelling message in its replay. Coming back does not clear
        // the mark: a success that still arrives is refused. A job not yet submitted will get no
        // event, so it is ended at once.
        record.abandoned = true;
        record.message = kAbandonCancelling;
        if (record.submitted && service_) {
            service_->cancel(record.id);
        } else {
            generation_failed(scope, record, kAbandonCancelled);
        }
    }
}

void ToolpathResults::cancel(const std::string& scope) {
    if (!records_.busy(scope)) throw std::logic_error(kNothingToCancel);
    const auto found = records_.generations.find(scope);
    if (found != records_.generations.end() && found->second.active) {
        if (service_) service_->cancel(found->second.id);
        generation_failed(scope, found->second, kGenerationCancelled);
    }
    // Also stops a complete upload whose input is still being checked: ToolpathUploads::started
    // finds no assembly when the worker returns and drops the input.
    records_.assemblies.erase(scope);
}

// Sends the cancels and changes nothing else: the records stay active and no browser is told.
void ToolpathResults::shutdown() {
    if (!service_) return;
    for (const auto& [scope, record] : records_.generations) {
        if (record.active) service_->cancel(record.id);
    }
}

// A result prepared off the loop: every file checked, given its header and
// written under a temporary name (in file-type order), with the binary
// message a browser receives for it; or the text that refuses the result.
struct ToolpathResults::Prepared {
    struct File {
        std::string file_type;
        // Optional because the staged file is built in place by emplace, after its text has passed
        // the checks.
        std::optional<StagedTaskFile> staged;
        // Shared so that several connections can be sent the same bytes without a copy for each.
        std::shared_ptr<const std::string> message;
    };
    // Empty means that every file was prepared; otherwise files is empty and this is the text
    // shown to the browser.
    std::string failure;
    std::vector<File> files;
};

void ToolpathResults::generation_result(const std::string& scope, Generation& record,
                                        std::vector<ToolpathOutput>& outputs) {
    // Taken before the work is queued, so driverPublishMs includes the wait for a worker.
    const auto started = std::chrono::steady_clock::now();
    // Checked here to spare useless work and again in stored, because machining may begin while
    // the files are being written.
    if (host_.task_files_locked()) {
        generation_failed(scope, record, kMachineBecameActive);
        return;
    }
    // Everything the worker needs is copied or moved into the closure. The record may be replaced
    // while it runs, so a reference to it could dangle; the id is what stored uses to recognise
    // it.
    host_.run_off_loop(0, [this, scope, id = record.id, tool_config = record.tool_config, laser = record.laser,
                           file_id = record.file_id, outputs = std::move(outputs),
                           directory = host_.task_directory(), started]() mutable -> BackgroundWork::Apply {
        auto prepared = std::make_shared<Prepared>();
        try {
            std::map<std::string, PendingResultFile> files = result_files(outputs, tool_config);
            prepare_private_directory(directory);
            for (auto& [type, pending] : files) {
                stop_point();
                const int identity = file_identity(type);
                const std::string header = build_job_info_header(pending.text, tool_config, identity, laser);
                // The browser's message holds the file's text after a few
                // bytes of its own: the file is written from there.
                std::string message = binary_result_message(file_id, file_side(type),
                                                            static_cast<std::uint8_t>(identity), {});
                // The message was built with an empty body, so its size is the offset where the
                // file's text begins. For a prefix of 12 bytes, a header of 200 and a body of
                // 1000, the reserve below asks for 12 + 200 + 1 + 1000 = 1213 bytes, and the text
                // is everything from byte 12 on.
                const std::size_t text_at = message.size();
                message.reserve(text_at + header.size() + 1 + pending.text.size());
                message.append(header).append("\n").append(pending.text);
                const std::string_view text = std::string_view(message).substr(text_at);
                // The header is a comment line, so the body's check holds for
                // the text unless a byte-order mark at the body's start is now
                // inside the text; a composed job was never checked.
                const bool checked = pending.checked && !pending.text.starts_with("\xEF\xBB\xBF");
                // Swapping with an empty string gives the memory back, which clear() need not do.
                // The body now exists once, inside the message.
                std::string().swap(pending.text);
                if (!checked) check_body(text);
                Prepared::File file;
                file.file_type = type;
                try {
                    // The view points into message, so the file has to be written before the
                    // message is moved away below.
                    file.staged.emplace(directory, text);
                } catch (const std::runtime_error& failure) {
                    // Errors of the staged file are told apart by their text: a failure to create
                    // keeps its own wording for the browser, and any other runtime_error counts as
                    // a failure to save.
                    if (std::string_view(failure.what()) == kCannotCreateTaskFile) {
                        throw std::runtime_error(kCannotCreateGenerated);
                    }
                    throw std::runtime_error(kCannotSaveGenerated);
                }
                file.message = std::make_shared<const std::string>(std::move(message));
                prepared->files.push_back(std::move(file));
            }
        } catch (const std::exception& failure) {
            // One bad file refuses the whole result, so a login never ends up with half of a
            // roughing and finishing pair.
            prepared->failure = failure.what();
            prepared->files.clear();  // their staged files go with them
        }
        // The shared pointer lets the closure be copied without copying the staged files in it.
        return [this, scope, id, prepared, started] { stored(scope, id, *prepared, started); };
    });
}

void ToolpathResults::stored(const std::string& scope, std::uint64_t id, Prepared& prepared,
                             std::chrono::steady_clock::time_point started) {
    // Cancelled, superseded or timed out meanwhile: the result is dropped.
    const auto found = records_.generations.find(scope);
    if (found == records_.generations.end() || found->second.id != id || !found->second.active) return;
    Generation& record = found->second;
    // The browsers may have left while the worker was busy, after handle_event had looked at this
    // mark.
    if (record.abandoned) {
        generation_failed(scope, record, kResultAfterBrowsersLeft);
        return;
    }
    const bool paired = paired_inlay(record.tool_config);
    std::vector<TaskFile> stored_files;
    try {
        // Thrown again here so that a worker's refusal ends in the same handler as a failure on
        // the loop.
        if (!prepared.failure.empty()) throw std::runtime_error(prepared.failure);
        if (host_.task_files_locked()) throw std::logic_error(kMachineBecameActive);
        // The names read "gcode-<instance>-<16 characters>-<sequence>.gc". The fingerprint ties a
        // file to its login without showing the scope, and a fresh sequence number goes into each
        // name.
        const std::string owner = fingerprint_job(scope).substr(0, kOwnerFingerprintLength);
        for (Prepared::File& file : prepared.files) {
            TaskFile task;
            task.path = host_.task_directory() / ("gcode-" + host_.gateway_instance_id() + "-" + owner + "-" +
                                                  std::to_string(host_.next_sequence()) + ".gc");
            try {
                file.staged->name(task.path);
            } catch (const std::runtime_error& failure) {
                if (std::string_view(failure.what()) == kCannotSaveTaskFile) {
                    throw std::runtime_error(kCannotSaveGenerated);
                }
                throw;
            }
            // The lease is taken as soon as the file has its final name, so that a failure on a
            // later file removes this one too.
            task.lease = retain_task_file(task.path);
            task.bytes = file.staged->bytes();
            task.file_type = file.file_type;
            stored_files.push_back(std::move(task));
        }
    } catch (const std::exception& failure) {
        stored_files.clear();  // the leases of the files named so far remove them
        generation_failed(scope, record, failure.what());
        return;
    }

    // The old files go only after every new one has its name. Each refusal above has returned by
    // now, which is how a refused result leaves the login's files as they were.
    host_.clear_files(scope);
    ScopeFiles& scope_files = host_.scope_files()[scope];
    // The files come in the order of a std::map keyed by type, so for a pair of "finishing" and
    // "roughing" the default is "finishing".
    const std::string first_stored = stored_files.front().file_type;
    for (TaskFile& file : stored_files) {
        const std::string type = file.file_type;
        scope_files.files[type] = std::move(file);
    }
    if (!paired) scope_files.default_type = first_stored;
    for (const std::uint64_t connection : host_.scope_connections(scope)) host_.discard_resume(connection);

    // The timing is added only to a trace the service supplied. A missing "detail" is created as
    // null by operator[] and then made an object.
    if (record.trace.is_object()) {
        nlohmann::json& detail = record.trace["detail"];
        if (!detail.is_object()) detail = nlohmann::json::object();
        detail["driverPublishMs"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    }
    record.progress = 100;
    record.active = false;
    record.detail = nlohmann::json::object();
    record.message.clear();
    record.input_bytes = 0;
    record.request.reset();
    record.outputs.clear();
    // This order is the order of sending, roughing before finishing and female before male. The
    // number is the cutter identity that goes into the binary message.
    if (paired) {
        for (const char* side : {"female", "male"}) {
            record.outputs.emplace_back(1, std::string(side) + "/roughing");
            record.outputs.emplace_back(2, std::string(side) + "/finishing");
        }
    } else if (scope_files.files.size() == 1) {
        // A single file is named by its own type, and its identity is 2 only for "finishing".
        const TaskFile& only = scope_files.files.begin()->second;
        record.outputs.emplace_back(only.file_type == "finishing" ? 2 : 1, only.file_type);
    } else {
        record.outputs.emplace_back(1, "roughing");
        record.outputs.emplace_back(2, "finishing");
    }
    // The replay of the new result, from the messages already built (shared
    // with the send queues, not copied). Each program goes out in a loop
    // pass of its own and the connection's later requests wait for it; the
    // saved notices follow them.
    const nlohmann::json stage_message = replay_stage(record, &scope_files.files);
    for (const std::uint64_t connection : host_.scope_connections(scope)) {
        host_.send(connection, stage_message);
        for (const auto& [identity, type] : record.outputs) {
            // Looked up by type because the prepared files are in alphabetical order while the
            // outputs start with roughing.
            for (const Prepared::File& file : prepared.files) {
                if (file.file_type != type) continue;
                host_.run_off_loop(connection, [this, connection, message = file.message]() -> BackgroundWork::Apply {
                    return [this, connection, message] { host_.send_binary(connection, message); };
                });
            }
        }
    }
    // A paired inlay gets no saved notices; its files are listed in the stage message instead.
    if (paired) return;
    std::vector<nlohmann::json> notices;
    for (const auto& [type, file] : scope_files.files) {
        notices.push_back(response(kStatusSuccess, "GCODE_FILE_SAVED", "23000001",
                                   nlohmann::json{{"fileId", record.file_id},
                                                  {"fileName", file.path.filename().string()},
                                                  {"fileType", type}}));
    }
    // The notices are built now and captured by value, since the record may have changed by the
    // time they go out.
    host_.run_off_loop(0, [this, scope, notices = std::move(notices)]() -> BackgroundWork::Apply {
        return [this, scope, notices] {
            for (const nlohmann::json& notice : notices) publish(scope, notice);
        };
    });
}

// files may be null, and then no outputs are listed. An output without a stored file is left out.
// For "female/roughing" the side is "female" and the name "female-flat.nc"; identity 2 gives
// "female-v.nc".
nlohmann::json ToolpathResults::replay_stage(const Generation& record,
                                             const std::map<std::string, TaskFile>* files) const {
    nlohmann::json message = stage(record);
    if (paired_inlay(record.tool_config) && !record.outputs.empty() && files) {
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& [identity, type] : record.outputs) {
            const auto file = files->find(type);
            if (file == files->end()) continue;
            const std::string side = type.substr(0, type.find('/'));
            listed.push_back(nlohmann::json{{"side", side},
                                            {"toolId", identity},
                                            {"bytes", file->second.bytes},
                                            {"fileName", side + (identity == 1 ? "-flat.nc" : "-v.nc")}});
        }
        message["data"]["outputs"] = std::move(listed);
    }
    return message;
}

void ToolpathResults::replay(std::uint64_t connection, const std::string& scope) {
    const auto found = records_.generations.find(scope);
    if (found == records_.generations.end()) return;
    const Generation& record = found->second;
    // A failed generation replays as its error alone, without a stage message or programs.
    if (!record.error.empty()) {
        host_.send(connection, error_message(record));
        return;
    }
    const auto files_found = host_.scope_files().find(scope);
    // An empty file map counts as no files, so the pointer is either null or leads to at least one
    // file.
    const std::map<std::string, TaskFile>* files =
        files_found == host_.scope_files().end() || files_found->second.files.empty() ? nullptr
                                                                                     : &files_found->second.files;
    host_.send(connection, replay_stage(record, files));
    if (!files) return;
    // Each program is read back off the loop, one at a time, and sent once read.
    for (const auto& [identity, type] : record.outputs) {
        const auto file = files->find(type);
        if (file == files->end()) continue;
        // The closure carries its own path, size and lease. The login's files may be replaced
        // before the read takes place, and holding the lease keeps this one in use until then.
        host_.run_off_loop(connection, [this, connection, file_id = record.file_id, side = file_side(type),
                                        identity = static_cast<std::uint8_t>(identity), path = file->second.path,
                                        bytes = file->second.bytes,
                                        lease = file->second.lease]() -> BackgroundWork::Apply {
            std::shared_ptr<const std::string> message;
            try {
                message = std::make_shared<const std::string>(
                    binary_result_message(file_id, side, identity, read_task_file(path, bytes)));
            } catch (const std::exception&) {
                return nullptr;  // gone from disk: nothing to replay
            }
            return [this, connection, message] { host_.send_binary(connection, message); };
        });
    }
}

}  // namespace palvorin::driver

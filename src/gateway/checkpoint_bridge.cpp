#include "gateway/checkpoint_bridge.hpp"

#include "checkpoint/checkpoint_line_number.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "controller/cnc_controller.hpp"
#include "gateway/action_table.hpp"
#include "gateway/checkpoint_file_reads.hpp"
#include "gateway/envelope.hpp"
#include "gateway/pending_starts.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace palvorin::driver {

namespace {

using nlohmann::json;

constexpr const char* kCodeCheckpointProgress = "23340002";
constexpr const char* kCheckpointOfAnotherUser = "Checkpoint belongs to another user";
// The metadata member naming the user whose job the checkpoint saved.
constexpr const char* kSavedByMember = "savedByUserId";
constexpr std::array<const char*, 4> kHardwareMembers = {"hardwareReadCommand", "hardwareSaveCommand",
                                                         "hardwareCoordinateToleranceMm", "hardwareCommandTimeoutS"};

std::string active_file_type(const json& checkpoint) {
    const auto metadata = checkpoint.find("sessionMetadata");
    if (metadata == checkpoint.end() || !metadata->is_object()) return "gcode";
    const auto type = metadata->find("activeFileType");
    return type != metadata->end() && type->is_string() ? type->get<std::string>() : "gcode";
}

std::string saved_by(const json& checkpoint) {
    const auto metadata = checkpoint.find("sessionMetadata");
    if (metadata == checkpoint.end() || !metadata->is_object()) return {};
    const auto user = metadata->find(kSavedByMember);
    return user != metadata->end() && user->is_string() ? user->get<std::string>() : std::string();
}

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// "checkCheckpoint"'s answer but for "hasCheckpoint", from the checkpoint as
// read: made off the loop, where the document is let go.
struct CheckAnswer {
    json data;
    // The checkpoint exists and its files are valid.
    bool usable = false;
};

CheckAnswer check_answer(const ReadCheckpoint& read) {
    CheckAnswer answer;
    json& data = answer.data = json{{"hasCheckpoint", false}};
    if (!read.load_failure.empty()) {
        // A file that cannot be read is a checkpoint that cannot be used.
        data["filesValid"] = false;
        data["unavailableReason"] = read.load_failure;
        return answer;
    }
    const json& checkpoint = *read.checkpoint;
    if (checkpoint.is_null()) return answer;
    answer.usable = read.files_failure.empty();
    if (!answer.usable) data["unavailableReason"] = read.files_failure;
    data["filesValid"] = answer.usable;
    for (const char* member : {"completedLine", "resumeLine", "totalPreparedLines"}) {
        if (checkpoint.contains(member)) data[member] = checkpoint.at(member);
    }
    const auto original = checkpoint.find("originalFileName");
    if (original != checkpoint.end() && original->is_string()) {
        data["fileName"] = file_name_of(original->get<std::string>());
    }
    const std::string type = active_file_type(checkpoint);
    data["fileType"] = type;
    data["activeFileType"] = type;
    json types = json::array();
    const auto records = checkpoint.find("recoveryFiles");
    if (records != checkpoint.end() && records->is_array()) {
        for (const json& record : *records) {
            if (record.is_object() && record.contains("fileType")) types.push_back(record.at("fileType"));
        }
    }
    data["availableFileTypes"] = std::move(types);
    return answer;
}

// The resume line a recovery asked for: a whole JSON number.
int requested_line(const json& data, int fallback) {
    const auto line = data.find("resumeLine");
    if (line == data.end() || line->is_null()) return fallback;
    if (line->is_number_unsigned()) {
        const auto value = line->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                     : static_cast<int>(value);
    }
    if (line->is_number_integer()) {
        const auto value = line->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
    }
    throw std::invalid_argument(kInvalidResumeLine);
}

// Who saved the stored checkpoint, as a job off the loop found it (the
// document stays there); empty for a checkpoint of an earlier form or none.
struct FoundCheckpoint {
    std::string saved_by;
    std::string load_failure;
};

// A checkpoint document as the loop holds it: shared, never copied there
// (a checkpoint file may hold up to 16 MiB of JSON).
using Document = std::shared_ptr<const json>;

}  // namespace

// What a job off the loop prepared for an operation, or why it could not.
template <typename Prepared>
struct Preparation {
    std::shared_ptr<const Prepared> prepared;
    // An entry's: the rest of the job, read for the controller.
    std::shared_ptr<PreparedGCode> program;
    std::string failure;
};

struct CheckpointBridge::Impl {
    struct Resume {
        Document checkpoint;
        int line = 0;
        // Tells this recovery from a later one of the same connection.
        std::uint64_t number = 0;
    };

    Impl(Host& h, MachineController& m, VeskMachineControls& c, std::filesystem::path path,
         std::filesystem::path tasks)
        : host(h), machine(m), controls(c), checkpoint_path(std::move(path)), task_folder(std::move(tasks)) {}

    Host& host;
    MachineController& machine;
    VeskMachineControls& controls;
    std::filesystem::path checkpoint_path;
    std::filesystem::path task_folder;
    std::unique_ptr<CheckpointService> service_;

    // The operation in progress (or the last one).
    std::uint64_t active_connection = 0;
    std::string active_action;
    std::string active_scope;
    std::string active_user;
    Document loaded;
    int resume_line = 0;
    TimePoint now{};

    std::map<std::uint64_t, Resume> resumes;
    // Entries whose files are checked and moves planned off the loop.
    PendingStarts preparing_entries;
    std::uint64_t resume_number = 0;
    // Counts the deletions of the stored checkpoint decided on the loop: a
    // restore or a recovery that read the file before one finds nothing.
    std::uint64_t checkpoint_changes = 0;
    // The entry that runs or ran last, as prepared: the files it checked,
    // and the job as the controller will take it.
    std::shared_ptr<const CheckpointService::PreparedEntry> entering;
    std::shared_ptr<PreparedGCode> entering_program;
    // The job resumed from a checkpoint, and that checkpoint.
    std::optional<std::pair<std::string, Document>> resumed_job;

    CheckpointService& service() {
        if (service_) return *service_;
        CncController* core = machine.native();
        if (!core) throw std::logic_error(kCheckpointNeedsController);
        CheckpointIo io;
        io.begin = [core](bool during_job) { return core->BeginCheckpoint(during_job); };
        io.channel = [core] { return core->GetCheckpointChannel(); };
        io.send = [core](const std::string& command) { return core->SendCheckpointCommand(command); };
        io.poll = [core] { core->SendRealtimeCmd('?'); };
        io.end = [core] { core->EndCheckpoint(); };
        io.queue = loaded_program(core);
        // The machine's one stop, at the time of the tick that asks for it.
        io.stop = [this] { host.stop_machine(now); };
        // Nobody's requests wait for the operation's own file work.
        io.offload = [this](std::function<std::function<void()>()> work) { host.run_off_loop(0, std::move(work)); };
        CheckpointFileOptions options;
        options.task_folder = task_folder;
        service_ = std::make_unique<CheckpointService>(
            std::move(io), checkpoint_path,
            [this](const std::string& type, const json& body) { result(type, json(body)); }, std::move(options));
        return *service_;
    }

    bool busy() const { return service_ && service_->active(); }

    // A document the loop no longer needs is let go on the worker: freeing
    // a large one takes about as long as reading it.
    void let_go(Document document) {
        if (!document) return;
        host.run_off_loop(0, [document = std::move(document)]() -> BackgroundWork::Apply { return {}; });
    }

    void drop_resume(std::uint64_t connection) {
        const auto found = resumes.find(connection);
        if (found == resumes.end()) return;
        let_go(std::move(found->second.checkpoint));
        resumes.erase(found);
    }

    void drop_resumes() {
        for (auto& [connection, resume] : resumes) let_go(std::move(resume.checkpoint));
        resumes.clear();
    }

    // The program loaded in `core`, a part at a time; callable from any
    // thread (the controller takes its own lock for each part).
    static LoadedProgramLines loaded_program(CncController* core) {
        return [core](std::size_t first, std::size_t count) { return core->GetJobLineTexts(first, count); };
    }

    // Runs `prepare` off the loop for `connection`, whose later requests wait
    // for it, and `start` on the loop afterwards with what it prepared (or
    // why it could not); what `start` throws is answered with `action`'s
    // error.
    template <typename Prepared>
    void prepare_off_loop(std::uint64_t connection, const char* action,
                          std::function<void(Preparation<Prepared>&)> prepare,
                          std::function<void(const Preparation<Prepared>&)> start) {
        host.run_off_loop(connection, [this, connection, action, prepare = std::move(prepare),
                                       start = std::move(start)]() mutable -> BackgroundWork::Apply {
            auto preparation = std::make_shared<Preparation<Prepared>>();
            try {
                prepare(*preparation);
            } catch (const std::exception& failure) {
                preparation->failure = failure.what();
            }
            return [this, connection, action, start = std::move(start), preparation] {
                try {
                    start(*preparation);
                } catch (const std::exception& failure) {
                    const ActionSpec& row = spec(action);
                    host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
                }
            };
        });
    }

    // What a job off the loop needs to read the checkpoint's files: a store
    // of its own over the service's path and folders.
    std::function<CheckpointFileStore()> store_maker() const {
        return [path = checkpoint_path, folder = task_folder] {
            CheckpointFileOptions options;
            options.task_folder = folder;
            return CheckpointFileStore(path, options);
        };
    }

    const ActionSpec& row() const { return spec(active_action); }

    // Every operation starts once its files are read and checked off the
    // loop, at the time of the pass that applies that work.
    void request(std::uint64_t connection, const std::string& action, const json& request) {
        if (action == "checkCheckpoint" || action == "clearCheckpoint") {
            require_registered_user(connection);
        } else {
            host.require_owner(connection);
        }
        CheckpointService& checkpoints = service();
        json data = json::object();
        const auto given = request.find("data");
        if (given != request.end() && !given->is_null()) {
            if (!given->is_object()) throw std::invalid_argument(kCheckpointDataNotObject);
            data = *given;
        }
        if (checkpoints.active() && action != "checkCheckpoint") {
            if (action == "saveCheckpoint" && active_action == "saveCheckpoint" && connection == active_connection) {
                return;
            }
            throw std::logic_error(kCheckpointAlreadyActive);
        }
        if (action == "checkCheckpoint") {
            // The files are read and checked off the loop; the machine's part
            // of the answer is taken when it is sent.
            host.run_off_loop(connection, [this, connection, make = store_maker()]() -> BackgroundWork::Apply {
                ReadCheckpoint read;
                read_checkpoint(make(), read);
                auto answer = std::make_shared<CheckAnswer>(check_answer(read));
                return [this, connection, answer] {
                    const MachineSnapshot& snapshot = machine.snapshot();
                    answer->data["hasCheckpoint"] = answer->usable && !busy() && machine.connected() &&
                                                    snapshot.status && snapshot.status->state == "Idle";
                    const ActionSpec& row = spec("checkCheckpoint");
                    host.send_to(connection,
                                 response(kStatusSuccess, row.type, row.success_code, std::move(answer->data)));
                };
            });
            return;
        }
        if (action == "clearCheckpoint") {
            // The file is read off the loop (in its earlier form, with the
            // files it names); whether it may go is decided on the loop
            // afterwards, and it is deleted off the loop again.
            host.run_off_loop(connection, [this, connection, make = store_maker()]() -> BackgroundWork::Apply {
                auto found = std::make_shared<FoundCheckpoint>();
                try {
                    // The document itself is let go here, off the loop.
                    const json checkpoint = make().load();
                    found->saved_by = saved_by(checkpoint);
                } catch (const std::exception& failure) {
                    found->load_failure = failure.what();
                }
                return [this, connection, found] {
                    try {
                        clear_found(connection, *found);
                    } catch (const std::exception& failure) {
                        const ActionSpec& row = spec("clearCheckpoint");
                        host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
                    }
                };
            });
            return;
        }
        if (action == "saveCheckpoint") {
            const std::optional<std::filesystem::path> program = host.loaded_program();
            if (!host.job_running() || !program) throw std::logic_error(kNoCarvingStream);
            const std::string scope = host.scope_of(connection);
            const std::string active_type = host.default_file_type(scope);
            json metadata{{"activeFileType", active_type}, {kSavedByMember, host.user_of(connection)}};
            json files = json::array();
            std::vector<std::string> types = {"roughing", "finishing"};
            if (active_type != "roughing" && active_type != "finishing") types.push_back(active_type);
            for (const std::string& type : types) {
                const std::optional<TaskFile> file = host.task_file(scope, type);
                if (!file) continue;
                files.push_back(json{{"fileType", type}, {"path", file->path.string()}, {"fileSize", file->bytes}});
            }
            if (active_type.empty() || files.empty()) throw std::logic_error(kNoCarvingStream);
            metadata["recoveryFiles"] = std::move(files);
            for (const char* member : kHardwareMembers) {
                if (data.contains(member)) metadata[member] = data.at(member);
            }
            // The job and its files are read and checked off the loop while
            // the job runs on; the save starts on the loop afterwards, when
            // the rules still allow it.
            prepare_off_loop<CheckpointService::PreparedSave>(
                connection, "saveCheckpoint",
                [program = *program, metadata = std::move(metadata), data = std::move(data), make = store_maker(),
                 loaded = loaded_program(machine.native())](auto& preparation) mutable {
                    preparation.prepared =
                        CheckpointService::prepare_save(make(), program, std::move(metadata), std::move(data), loaded);
                },
                [this, connection, program = *program](const auto& preparation) {
                    begin_save(connection, program, preparation);
                });
            return;
        }
        // "recoverCheckpoint" and "restoreCheckpointCoordinates": the
        // checkpoint is read and its files checked off the loop; the restore
        // starts on the loop afterwards, when the rules still allow it.
        host.run_off_loop(connection, [this, connection, action, data = std::move(data), changes = checkpoint_changes,
                                       make = store_maker()]() mutable -> BackgroundWork::Apply {
            auto read = std::make_shared<ReadCheckpoint>();
            read_checkpoint(make(), *read);
            // The service's own copy (it adds to it), made here.
            std::shared_ptr<json> copy;
            if (read->checkpoint && !read->checkpoint->is_null()) copy = std::make_shared<json>(*read->checkpoint);
            return [this, connection, action, data = std::move(data), changes, read, copy]() mutable {
                try {
                    begin_restore(connection, action, data, changes, *read, copy);
                } catch (const std::exception& failure) {
                    const ActionSpec& row = spec(action);
                    host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
                }
                // What a refused restore read is let go off the loop.
                let_go(std::move(read->checkpoint));
                let_go(std::move(copy));
            };
        });
    }

    // "checkCheckpoint" and "clearCheckpoint": any registered user while
    // nobody else owns the machine.
    void require_registered_user(std::uint64_t connection) const {
        host.require_registered(connection);
        const std::string owner = host.machine_owner();
        if (!owner.empty() && owner != host.user_of(connection)) throw std::logic_error(kCheckpointOwnedByAnother);
    }

    // "clearCheckpoint" of the checkpoint as read off the loop. Throws the
    // refusals, in the order of the checks; the file is deleted off the
    // loop and the reply follows.
    void clear_found(std::uint64_t connection, const FoundCheckpoint& found) {
        require_registered_user(connection);
        if (busy()) throw std::logic_error(kCheckpointAlreadyActive);
        if (!found.load_failure.empty()) throw std::runtime_error(found.load_failure);
        if (!found.saved_by.empty() && found.saved_by != host.user_of(connection)) {
            throw std::logic_error(kCheckpointOfAnotherUser);
        }
        // Decided: from here on the checkpoint is gone. A pending recovery of
        // it would resume nothing, and a restore or recovery that read it
        // meanwhile finds nothing.
        drop_resumes();
        ++checkpoint_changes;
        host.run_off_loop(connection, [this, connection, make = store_maker()]() -> BackgroundWork::Apply {
            std::string failure;
            try {
                make().clear();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            return [this, connection, failure] {
                const ActionSpec& row = spec("clearCheckpoint");
                host.send_to(connection, failure.empty()
                                             ? response(kStatusSuccess, row.type, row.success_code, nullptr)
                                             : error_response(row.type, row.error_code, failure));
            };
        });
    }

    // A restore (recover: the job's recovery after it) of the checkpoint as
    // read off the loop. Throws the refusals, in the order of the checks.
    void begin_restore(std::uint64_t connection, const std::string& action, const json& data, std::uint64_t changes,
                       ReadCheckpoint& read, std::shared_ptr<json>& copy) {
        host.require_owner(connection);
        CheckpointService& checkpoints = service();
        if (checkpoints.active()) throw std::logic_error(kCheckpointAlreadyActive);
        // Deleted since it was read.
        if (changes != checkpoint_changes) throw std::logic_error(kNoCheckpointFound);
        if (!read.load_failure.empty()) throw std::runtime_error(read.load_failure);
        const json& checkpoint = *read.checkpoint;
        if (checkpoint.is_null()) throw std::logic_error(kNoCheckpointFound);
        require_saver(checkpoint, connection);
        const bool recover = action == "recoverCheckpoint";
        int line = 0;
        if (recover) {
            const int saved_line = checkpoint_line(checkpoint, "resumeLine");
            const int total = checkpoint_line(checkpoint, "totalPreparedLines");
            line = requested_line(data, saved_line);
            if (line < 1 || line > saved_line || line > total) throw std::logic_error(kResumeLineOutside);
        }
        if (!read.files_failure.empty()) throw std::runtime_error(read.files_failure);
        const TimePoint at = host.outcome_time();
        start(connection, action, at);
        let_go(std::exchange(loaded, std::move(read.checkpoint)));
        resume_line = line;
        json own = std::move(*copy);
        copy.reset();
        checkpoints.restore_checked(std::move(own), data, recover, at);
    }

    // A save of the job as checked off the loop. Throws the refusals, in the
    // order of the checks.
    void begin_save(std::uint64_t connection, const std::filesystem::path& program,
                    const Preparation<CheckpointService::PreparedSave>& preparation) {
        host.require_owner(connection);
        CheckpointService& checkpoints = service();
        if (checkpoints.active()) {
            // Asked twice by the tab whose save runs: nothing more to say.
            if (active_action == "saveCheckpoint" && connection == active_connection) return;
            throw std::logic_error(kCheckpointAlreadyActive);
        }
        if (!host.job_running() || host.loaded_program() != program) throw std::logic_error(kNoCarvingStream);
        if (!preparation.failure.empty()) throw std::runtime_error(preparation.failure);
        const TimePoint at = host.outcome_time();
        start(connection, "saveCheckpoint", at);
        checkpoints.save_prepared(preparation.prepared, at);
    }

    // Only the user whose job a checkpoint saved may recover, restore or
    // delete it (a checkpoint of an earlier form names nobody).
    void require_saver(const json& checkpoint, std::uint64_t connection) const {
        if (checkpoint.is_null()) return;
        const std::string saver = saved_by(checkpoint);
        if (!saver.empty() && saver != host.user_of(connection)) throw std::logic_error(kCheckpointOfAnotherUser);
    }

    void start(std::uint64_t connection, const std::string& action, TimePoint at) {
        active_connection = connection;
        active_action = action;
        active_scope = host.scope_of(connection);
        active_user = host.user_of(connection);
        now = at;
    }

    void enter(std::uint64_t connection) {
        const auto found = resumes.find(connection);
        if (found == resumes.end()) return;
        if (service().active()) throw std::logic_error(kCheckpointAlreadyActive);
        // The checkpoint's files are read and checked, and the moves planned,
        // off the loop; the entry starts on the loop afterwards, when the
        // rules still allow it.
        // So is the job read for the controller: when the tool stands at the
        // resume line only the installation of the program is left.
        const std::uint64_t preparing = preparing_entries.add(connection, host.user_of(connection), "carve");
        prepare_off_loop<CheckpointService::PreparedEntry>(
            connection, "carve",
            [checkpoint = found->second.checkpoint, line = found->second.line, make = store_maker(),
             core = machine.native()](auto& preparation) {
                preparation.prepared = CheckpointService::prepare_entry(make(), *checkpoint, line);
                preparation.program = core->PrepareGCode(CheckpointService::checked_job(*preparation.prepared));
            },
            [this, connection, number = found->second.number, preparing](const auto& preparation) {
                // A withdrawn entry is already answered: it would move the
                // machine after its stop.
                if (!preparing_entries.take(connection, preparing)) return;
                begin_entry(connection, number, preparation);
            });
    }

    // The entry of the recovery `number` as prepared off the loop. Throws
    // the refusals, in the order of the checks.
    void begin_entry(std::uint64_t connection, std::uint64_t number,
                     const Preparation<CheckpointService::PreparedEntry>& preparation) {
        host.require_owner(connection);
        const auto found = resumes.find(connection);
        // The checkpoint was cleared or replaced meanwhile.
        if (found == resumes.end() || found->second.number != number) throw std::logic_error(kNoCheckpointFound);
        CheckpointService& checkpoints = service();
        if (checkpoints.active()) throw std::logic_error(kCheckpointAlreadyActive);
        if (!preparation.failure.empty()) throw std::runtime_error(preparation.failure);
        const TimePoint at = host.outcome_time();
        start(connection, "carve", at);
        entering = preparation.prepared;
        entering_program = preparation.program;
        checkpoints.entry_prepared(preparation.prepared, at);
    }

    void result(const std::string& type, json data) {
        const ActionSpec& reply_row = row();
        if (type == "progress") {
            host.send_to(active_connection, response(kStatusEvent, reply_row.type, kCodeCheckpointProgress, data));
            return;
        }
        if (active_action == "saveCheckpoint" && type != "checkpoint_not_required") {
            const std::string job_user = host.job_user();
            const bool had_job = host.job_running();
            if (had_job) host.job_stopped_by_checkpoint(now);
            machine.checkpoint_finished(now);
            if (type == "checkpoint_saved") {
                // Recoveries prepared from the replaced checkpoint are void.
                drop_resumes();
            } else if (type == "error" && had_job) {
                // The save stopped the job: its user must hear why it ended.
                const std::string message = data.value("message", std::string());
                host.publish_to(response(kStatusError, "CARVE_ERROR", "23330007",
                                         json{{"fileName", file_name_of(host.loaded_program().value_or("").string())},
                                              {"message", message}}),
                                job_user);
            }
        }
        if (type == "error") {
            if (active_action == "carve") {
                drop_resume(active_connection);
                entering_program.reset();
            }
            host.send_to(active_connection, response(kStatusError, reply_row.type, reply_row.error_code, data));
            return;
        }
        try {
            if (type == "coordinates_restored" && active_action == "recoverCheckpoint") {
                if (!host.connection_open(active_connection)) return;
                // The reply follows the files, once they are read and checked.
                deliver_recovery(std::move(data));
                return;
            }
            if (type == "entry_ready") {
                resume_streaming(data);
            }
            host.send_to(active_connection, response(kStatusSuccess, reply_row.type, reply_row.success_code, data));
        } catch (const std::exception& failure) {
            if (type == "entry_ready") {
                // Spindle (or laser) and coolant run with the tool at cutting
                // depth: with no remainder to follow, everything goes off.
                drop_resume(active_connection);
                entering_program.reset();
                host.stop_machine(now);
                host.publish_to(error_response(reply_row.type, reply_row.error_code, failure.what()), active_user);
                return;
            }
            host.send_to(active_connection, error_response(reply_row.type, reply_row.error_code, failure.what()));
        }
    }

    // The recovery files are read and checked off the loop, then registered
    // and sent to the recovering connection, and the reply follows them.
    void deliver_recovery(json data) {
        const std::uint64_t connection = active_connection;
        const std::string file_id = "resume_" + std::to_string(host.next_sequence());
        host.run_off_loop(connection, [this, connection, scope = active_scope, checkpoint = loaded, line = resume_line,
                                       file_id, data = std::move(data),
                                       make = store_maker()]() mutable -> BackgroundWork::Apply {
            auto recovered = std::make_shared<RecoveredFiles>();
            read_recovery(make(), *checkpoint, file_id, *recovered);
            return [this, connection, scope, checkpoint = std::move(checkpoint), line, file_id,
                    data = std::move(data), recovered]() mutable {
                const ActionSpec& row = spec("recoverCheckpoint");
                try {
                    delivered(connection, scope, checkpoint, line, file_id, data, *recovered);
                    host.send_to(connection, response(kStatusSuccess, row.type, row.success_code, data));
                } catch (const std::exception& failure) {
                    host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
                }
            };
        });
    }

    // Files sent before a failure stay registered.
    void delivered(std::uint64_t connection, const std::string& scope, const Document& checkpoint, int line,
                   const std::string& file_id, json& data, RecoveredFiles& recovered) {
        json types = json::array();
        for (RecoveredFiles::File& file : recovered.files) {
            host.store_recovered_file(scope, file.file_type, file.path, file.bytes);
            types.push_back(file.file_type);
            host.send_binary_to(connection, std::move(file.message));
        }
        if (!recovered.failure.empty()) throw std::runtime_error(recovered.failure);
        if (!host.connection_open(connection)) throw std::runtime_error(kDeliveryFailed);
        const std::string active_type = active_file_type(*checkpoint);
        host.set_default_file_type(scope, active_type);
        drop_resume(connection);
        resumes[connection] = Resume{checkpoint, line, ++resume_number};
        data["fileId"] = file_id;
        data["ackLine"] = line - 1;
        data["resumeLine"] = line;
        data["fileType"] = active_type;
        data["activeFileType"] = active_type;
        data["availableFileTypes"] = std::move(types);
    }

    void resume_streaming(json& data) {
        const auto found = resumes.find(active_connection);
        if (!host.connection_open(active_connection) || found == resumes.end()) {
            throw std::runtime_error(kResumeClientGone);
        }
        const Resume resume = found->second;
        if (!entering || !entering_program) throw std::runtime_error(kCannotStartRemainder);
        // The tool waits at cutting depth with the spindle on: the files the
        // entry read and checked are not read again, only found unchanged
        // since (the same files, sizes and change times), so that the program
        // read for the controller after they were checked is what was
        // verified; only its installation is left.
        const std::filesystem::path path = service().unchanged_job(*entering);
        const std::shared_ptr<PreparedGCode> program = std::move(entering_program);
        if (!controls.load_prepared_program(path, *program) || !machine.start_loaded_program(now, resume.line - 1)) {
            throw std::runtime_error(kCannotStartRemainder);
        }
        host.set_loaded_program(path);
        const std::string user = host.user_of(active_connection);
        const std::string type = active_file_type(*resume.checkpoint);
        const std::string name = path.filename().string();
        const std::string job_id = host.start_resumed_job(user, type, name, now);
        if (resumed_job) let_go(std::move(resumed_job->second));
        resumed_job = std::make_pair(job_id, resume.checkpoint);
        // (The resumed job holds the document now.)
        resumes.erase(active_connection);
        data = json{{"taskId", job_id},
                    {"userId", user},
                    {"fileType", type},
                    {"requestedFileType", type},
                    {"fileName", name},
                    {"videoRecordingStarted", false},
                    {"realTimeMonitorStarted", false}};
    }

    // The stored checkpoint is read, compared and deleted off the loop, in
    // one job: a save writes its checkpoint on the same worker, so nothing
    // replaces the file between the comparison and the deletion. The job's
    // end is told meanwhile.
    void job_ended(const std::string& job_id, bool completed) {
        if (!resumed_job || resumed_job->first != job_id) return;
        Document checkpoint = std::move(resumed_job->second);
        resumed_job.reset();
        if (!completed || !service_ || service_->active()) {
            let_go(std::move(checkpoint));
            return;
        }
        host.run_off_loop(0, [make = store_maker(), checkpoint = std::move(checkpoint)]() -> BackgroundWork::Apply {
            try {
                const CheckpointFileStore store = make();
                if (store.load() == *checkpoint) store.clear();
            } catch (const std::exception&) {
                // A checkpoint that cannot be read any more is not the job's.
            }
            return {};
        });
    }
};

CheckpointBridge::CheckpointBridge(Host& host, MachineController& machine, VeskMachineControls& controls,
                                   std::filesystem::path checkpoint_path, std::filesystem::path task_folder)
    : impl_(std::make_unique<Impl>(host, machine, controls, std::move(checkpoint_path), std::move(task_folder))) {}

CheckpointBridge::~CheckpointBridge() = default;

bool CheckpointBridge::busy() const { return impl_->busy(); }

bool CheckpointBridge::checkpoint_action(std::string_view action) {
    return action == "saveCheckpoint" || action == "checkCheckpoint" || action == "recoverCheckpoint" ||
           action == "clearCheckpoint" || action == "restoreCheckpointCoordinates";
}

void CheckpointBridge::request(std::uint64_t connection, const std::string& action, const nlohmann::json& request,
                               TimePoint) {
    impl_->request(connection, action, request);
}

bool CheckpointBridge::resume_pending(std::uint64_t connection) const { return impl_->resumes.contains(connection); }

void CheckpointBridge::enter(std::uint64_t connection, TimePoint) { impl_->enter(connection); }

std::vector<std::pair<std::uint64_t, std::string>> CheckpointBridge::withdraw_entries(
    const std::string& user_id, const std::function<bool(std::uint64_t)>& open) {
    return impl_->preparing_entries.withdraw(user_id, open);
}

void CheckpointBridge::forget(std::uint64_t connection) { impl_->drop_resume(connection); }

void CheckpointBridge::closed(std::uint64_t connection) {
    impl_->drop_resume(connection);
    impl_->preparing_entries.forget(connection);
}

void CheckpointBridge::tick(TimePoint now) {
    if (!impl_->service_) return;
    impl_->now = now;
    impl_->service_->tick(now);
}

void CheckpointBridge::job_ended(const std::string& job_id, bool completed) { impl_->job_ended(job_id, completed); }

void CheckpointBridge::stop_for_shutdown(TimePoint now) {
    if (!impl_->busy()) return;
    impl_->host.stop_machine(now);
}

}  // namespace palvorin::driver

/*
 * Keeps the state the checkpoint operations share on the loop and makes the service they run on.
 * service() builds that service on first use from callbacks into the controller core and the host,
 * and later calls return the same one. start() records which connection and action the operation
 * belongs to, and row() and the stop callback read that record afterwards. File work goes through
 * answer_off_loop(), which runs a job off the loop and its follow-up on the loop, with a store
 * from store_maker() so that the job needs no shared member.
 */
#include "gateway/checkpoint_core.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "controller/cnc_controller.hpp"
#include "gateway/envelope.hpp"
#include "session/machine_controller.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace palvorin::driver {

using nlohmann::json;

CheckpointCore::CheckpointCore(Host& h, MachineController& m, VeskMachineControls& c, std::filesystem::path path,
                               std::filesystem::path tasks, Replies replies)
    : host(h),
      machine(m),
      controls(c),
      checkpoint_path_(std::move(path)),
      task_folder_(std::move(tasks)),
      replies_(std::move(replies)) {}

// Defined here, where checkpoint_service.hpp is included, because the unique_ptr needs the
// complete type to delete the service.
CheckpointCore::~CheckpointCore() = default;

CheckpointService& CheckpointCore::service() {
    if (service_) return *service_;
    CncController* core = machine.native();
    // Nothing has been kept at this point, so a later call tries again once there is a controller.
    if (!core) throw std::logic_error(kCheckpointNeedsController);
    CheckpointIo io;
    // The callbacks hold the bare `core` pointer for as long as the service exists, so the
    // controller must outlive it.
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
    // The same task folder as in store_maker(), so the service and the jobs off the loop go by the
    // same folder.
    CheckpointFileOptions options;
    options.task_folder = task_folder_;
    service_ = std::make_unique<CheckpointService>(
        std::move(io), checkpoint_path_,
        [this](const std::string& type, const json& body) { replies_(type, json(body)); }, std::move(options));
    return *service_;
}

// Asking does not make the service: before its first use the answer is false.
bool CheckpointCore::busy() const { return service_ && service_->active(); }

void CheckpointCore::let_go(Document document) {
    if (!document) return;
    host.run_off_loop(0, [document = std::move(document)]() -> BackgroundWork::Apply { return {}; });
}

void CheckpointCore::drop_resume(std::uint64_t connection) {
    const auto found = resumes.find(connection);
    if (found == resumes.end()) return;
    // Moved out before the erase, which could otherwise free the document on the loop if this were
    // the last reference.
    let_go(std::move(found->second.checkpoint));
    resumes.erase(found);
}

void CheckpointCore::drop_resumes() {
    for (auto& [connection, resume] : resumes) let_go(std::move(resume.checkpoint));
    resumes.clear();
}

LoadedProgramLines CheckpointCore::loaded_program(CncController* core) {
    return [core](std::size_t first, std::size_t count) { return core->GetJobLineTexts(first, count); };
}

// `action` is kept as a bare pointer until the reply, so it must stay valid that long, as a string
// literal does. Only what `start` throws is answered here; prepare_off_loop() turns a failed
// preparation into a text before it gets this far.
void CheckpointCore::answer_off_loop(std::uint64_t connection, const char* action,
                                     std::function<std::function<void()>()> work) {
    host.run_off_loop(connection, [this, connection, action, work = std::move(work)]() mutable -> BackgroundWork::Apply {
        std::function<void()> start = work();
        return [this, connection, action, start = std::move(start)] {
            try {
                start();
            } catch (const std::exception& failure) {
                const ActionSpec& row = spec(action);
                host.send_to(connection, error_response(row.type, row.error_code, failure.what()));
            }
        };
    });
}

std::function<CheckpointFileStore()> CheckpointCore::store_maker() const {
    // The paths are captured by value and `this` is not, so a job can call this on the worker
    // without touching the core.
    return [path = checkpoint_path_, folder = task_folder_] {
        CheckpointFileOptions options;
        options.task_folder = folder;
        return CheckpointFileStore(path, options);
    };
}

const ActionSpec& CheckpointCore::row() const { return spec(active_action); }

void CheckpointCore::require_registered_user(std::uint64_t connection) const {
    host.require_registered(connection);
    const std::string owner = host.machine_owner();
    // A machine without an owner passes, and so does the owner's own user on another connection.
    if (!owner.empty() && owner != host.user_of(connection)) throw std::logic_error(kCheckpointOwnedByAnother);
}

void CheckpointCore::require_saver(const json& checkpoint, std::uint64_t connection) const {
    if (checkpoint.is_null()) return;
    const std::string saver = saved_by(checkpoint);
    if (!saver.empty() && saver != host.user_of(connection)) throw std::logic_error(kCheckpointOfAnotherUser);
}

// Scope and user are looked up once and kept with the operation. The fields are overwritten by the
// next start, so work that outlasts the operation has to take copies.
void CheckpointCore::start(std::uint64_t connection, const std::string& action, TimePoint at) {
    active_connection = connection;
    active_action = action;
    active_scope = host.scope_of(connection);
    active_user = host.user_of(connection);
    now = at;
}

}  // namespace palvorin::driver

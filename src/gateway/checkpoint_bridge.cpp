/*
 * Routes browser checkpoint actions to the part that carries them out, and the service's replies
 * back to the browser. request() applies the access gates and the one-operation rule, then calls a
 * part; the service later answers through result(), usually while tick() advances it. The parts
 * share one CheckpointCore, whose active action and connection decide which part hears a reply and
 * who receives it. A recovery spans two requests: it leaves a pending resume in the core, which a
 * later enter() takes up.
 */
#include "gateway/checkpoint_bridge.hpp"

#include "checkpoint/checkpoint_service.hpp"
#include "gateway/checkpoint_clearing.hpp"
#include "gateway/checkpoint_core.hpp"
#include "gateway/checkpoint_queries.hpp"
#include "gateway/checkpoint_recovery.hpp"
#include "gateway/checkpoint_resume.hpp"
#include "gateway/checkpoint_saves.hpp"
#include "gateway/envelope.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;

constexpr const char* kCodeCheckpointProgress = "23340002";

}  // namespace

// The bridge's parts over their shared core: the bridge lets a request
// through its gates and hands it to its part, and hands each reply of the
// service to the part of the operation in progress.
struct CheckpointBridge::Impl {
    // The callback reaches parts that are constructed after the core, so the core must not deliver
    // a reply before this constructor has finished.
    Impl(Host& host, MachineController& machine, VeskMachineControls& controls, std::filesystem::path path,
         std::filesystem::path tasks)
        : core(host, machine, controls, std::move(path), std::move(tasks),
               [this](const std::string& type, json body) { result(type, std::move(body)); }),
          queries(core),
          saves(core),
          clearing(core),
          recovery(core),
          resume(core) {}

    // Must stay declared before the parts: members are built in this order and destroyed in
    // reverse, so the core outlives everything built over it.
    CheckpointCore core;
    CheckpointQueries queries;
    CheckpointSaves saves;
    CheckpointClearing clearing;
    CheckpointRecovery recovery;
    CheckpointResume resume;

    // Every operation starts once its files are read and checked off the
    // loop, at the time of the pass that applies that work.
    void request(std::uint64_t connection, const std::string& action, const json& request) {
        // Checking and clearing need only a registered user; the other actions need the machine's
        // owner. The gates come first, so a refused request does not get as far as the service.
        if (action == "checkCheckpoint" || action == "clearCheckpoint") {
            core.require_registered_user(connection);
        } else {
            core.host.require_owner(connection);
        }
        CheckpointService& checkpoints = core.service();
        json data = json::object();
        // Missing or null data counts as an empty object, while an array or a string is refused.
        const auto given = request.find("data");
        if (given != request.end() && !given->is_null()) {
            if (!given->is_object()) throw std::invalid_argument(kCheckpointDataNotObject);
            data = *given;
        }
        // Only a check may run beside an active operation. A repeated save from the connection
        // already saving is dropped silently, as the reply to the first one answers it; the same
        // request from another connection is refused.
        if (checkpoints.active() && action != "checkCheckpoint") {
            if (action == "saveCheckpoint" && core.active_action == "saveCheckpoint" &&
                connection == core.active_connection) {
                return;
            }
            throw std::logic_error(kCheckpointAlreadyActive);
        }
        if (action == "checkCheckpoint") {
            queries.check(connection);
        } else if (action == "clearCheckpoint") {
            clearing.clear(connection);
        } else if (action == "saveCheckpoint") {
            saves.save(connection, std::move(data));
        } else {
            // "recoverCheckpoint" and "restoreCheckpointCoordinates".
            recovery.restore(connection, action, std::move(data));
        }
    }

    // A reply of the service to the operation in progress.
    void result(const std::string& type, json data) {
        const ActionSpec& reply_row = core.row();
        Host& host = core.host;
        if (type == "progress") {
            host.send_to(core.active_connection, response(kStatusEvent, reply_row.type, kCodeCheckpointProgress, data));
            return;
        }
        // The save part sees errors as well as successes, and before the browser is answered.
        if (core.active_action == "saveCheckpoint") saves.replied(type, data);
        if (type == "error") {
            // An error during "carve" means the entry failed, so the resume part learns of it
            // before the browser does.
            if (core.active_action == "carve") resume.entry_failed();
            host.send_to(core.active_connection,
                         response(kStatusError, reply_row.type, reply_row.error_code, data));
            return;
        }
        try {
            if (type == "coordinates_restored" && core.active_action == "recoverCheckpoint") {
                // With the browser gone there is nobody to deliver the recovered files to.
                if (!host.connection_open(core.active_connection)) return;
                // The reply follows the files, once they are read and checked.
                recovery.deliver(std::move(data));
                return;
            }
            // The success reply below is sent only if starting the remainder has not thrown.
            if (type == "entry_ready") {
                resume.stream_remainder(data);
            }
            host.send_to(core.active_connection,
                         response(kStatusSuccess, reply_row.type, reply_row.success_code, data));
        } catch (const std::exception& failure) {
            // The entry moves are already done at this point, so the failure goes to the resume
            // part instead of being answered as a plain error.
            if (type == "entry_ready") {
                resume.remainder_failed(failure.what());
                return;
            }
            host.send_to(core.active_connection, error_response(reply_row.type, reply_row.error_code, failure.what()));
        }
    }
};

CheckpointBridge::CheckpointBridge(Host& host, MachineController& machine, VeskMachineControls& controls,
                                   std::filesystem::path checkpoint_path, std::filesystem::path task_folder)
    : impl_(std::make_unique<Impl>(host, machine, controls, std::move(checkpoint_path), std::move(task_folder))) {}

// Defined here because unique_ptr needs the complete Impl to delete it; the header only declares
// that type.
CheckpointBridge::~CheckpointBridge() = default;

bool CheckpointBridge::busy() const { return impl_->core.busy(); }

// Callers should pass request() only names accepted here, since it treats every action other than
// check, clear and save as a restore.
bool CheckpointBridge::checkpoint_action(std::string_view action) {
    return action == "saveCheckpoint" || action == "checkCheckpoint" || action == "recoverCheckpoint" ||
           action == "clearCheckpoint" || action == "restoreCheckpointCoordinates";
}

void CheckpointBridge::request(std::uint64_t connection, const std::string& action, const nlohmann::json& request,
                               TimePoint) {
    impl_->request(connection, action, request);
}

// A pending recovery is simply an entry in the core's resumes under the connection's number.
bool CheckpointBridge::resume_pending(std::uint64_t connection) const {
    return impl_->core.resumes.contains(connection);
}

void CheckpointBridge::enter(std::uint64_t connection, TimePoint) { impl_->resume.enter(connection); }

std::vector<std::pair<std::uint64_t, std::string>> CheckpointBridge::withdraw_entries(
    const std::string& user_id, const std::function<bool(std::uint64_t)>& open) {
    return impl_->resume.withdraw(user_id, open);
}

void CheckpointBridge::forget(std::uint64_t connection) { impl_->core.drop_resume(connection); }

void CheckpointBridge::closed(std::uint64_t connection) {
    impl_->core.drop_resume(connection);
    impl_->resume.forget(connection);
}

void CheckpointBridge::tick(TimePoint now) {
    // Ticking does not create the service; until something has needed it there is nothing to
    // advance.
    CheckpointService* service = impl_->core.made_service();
    if (!service) return;
    // Set before the service advances, so that replies handled during the tick find the time of
    // this pass.
    impl_->core.now = now;
    service->tick(now);
}

void CheckpointBridge::job_ended(const std::string& job_id, bool completed) {
    impl_->resume.job_ended(job_id, completed);
}

void CheckpointBridge::stop_for_shutdown(TimePoint now) {
    // Without an operation in progress the machine is left alone here.
    if (!impl_->core.busy()) return;
    impl_->core.host.stop_machine(now);
}

}  // namespace palvorin::driver

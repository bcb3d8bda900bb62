#include "gateway/checkpoint_resume.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "controller/cnc_controller.hpp"
#include "gateway/checkpoint_core.hpp"
#include "gateway/envelope.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace palvorin::driver {

using nlohmann::json;

void CheckpointResume::enter(std::uint64_t connection) {
    const auto found = core_.resumes.find(connection);
    if (found == core_.resumes.end()) return;
    if (core_.service().active()) throw std::logic_error(kCheckpointAlreadyActive);
    // The checkpoint's files are read and checked, and the moves planned,
    // off the loop; the entry starts on the loop afterwards, when the
    // rules still allow it.
    // So is the job read for the controller: when the tool stands at the
    // resume line only the installation of the program is left.
    const std::uint64_t preparing = preparing_.add(connection, core_.host.user_of(connection), "carve");
    core_.prepare_off_loop<CheckpointService::PreparedEntry>(
        connection, "carve",
        [checkpoint = found->second.checkpoint, line = found->second.line, make = core_.store_maker(),
         core = core_.machine.native()](auto& preparation) {
            preparation.prepared = CheckpointService::prepare_entry(make(), *checkpoint, line);
            preparation.program = core->PrepareGCode(CheckpointService::checked_job(*preparation.prepared));
        },
        [this, connection, number = found->second.number, preparing](const auto& preparation) {
            // A withdrawn entry is already answered: it would move the
            // machine after its stop.
            if (!preparing_.take(connection, preparing)) return;
            begin_entry(connection, number, preparation);
        });
}

std::vector<std::pair<std::uint64_t, std::string>> CheckpointResume::withdraw(
    const std::string& user_id, const std::function<bool(std::uint64_t)>& open) {
    return preparing_.withdraw(user_id, open);
}

void CheckpointResume::begin_entry(std::uint64_t connection, std::uint64_t number,
                                   const Preparation<CheckpointService::PreparedEntry>& preparation) {
    core_.host.require_owner(connection);
    const auto found = core_.resumes.find(connection);
    // The checkpoint was cleared or replaced meanwhile.
    if (found == core_.resumes.end() || found->second.number != number) throw std::logic_error(kNoCheckpointFound);
    CheckpointService& checkpoints = core_.service();
    if (checkpoints.active()) throw std::logic_error(kCheckpointAlreadyActive);
    if (!preparation.failure.empty()) throw std::runtime_error(preparation.failure);
    const CheckpointCore::TimePoint at = core_.host.outcome_time();
    core_.start(connection, "carve", at);
    entering_ = preparation.prepared;
    entering_program_ = preparation.program;
    checkpoints.entry_prepared(preparation.prepared, at);
}

void CheckpointResume::entry_failed() {
    core_.drop_resume(core_.active_connection);
    entering_program_.reset();
}

void CheckpointResume::stream_remainder(json& data) {
    CheckpointBridge::Host& host = core_.host;
    const std::uint64_t connection = core_.active_connection;
    const auto found = core_.resumes.find(connection);
    if (!host.connection_open(connection) || found == core_.resumes.end()) {
        throw std::runtime_error(kResumeClientGone);
    }
    const CheckpointCore::Resume resume = found->second;
    if (!entering_ || !entering_program_) throw std::runtime_error(kCannotStartRemainder);
    // The tool waits at cutting depth with the spindle on: the files the
    // entry read and checked are not read again, only found unchanged
    // since (the same files, sizes and change times), so that the program
    // read for the controller after they were checked is what was
    // verified; only its installation is left.
    const std::filesystem::path path = core_.service().unchanged_job(*entering_);
    const std::shared_ptr<PreparedGCode> program = std::move(entering_program_);
    if (!core_.controls.load_prepared_program(path, *program) ||
        !core_.machine.start_loaded_program(core_.now, resume.line - 1)) {
        throw std::runtime_error(kCannotStartRemainder);
    }
    host.set_loaded_program(path);
    const std::string user = host.user_of(connection);
    const std::string type = active_file_type(*resume.checkpoint);
    const std::string name = path.filename().string();
    const std::string job_id = host.start_resumed_job(user, type, name, core_.now);
    if (resumed_job_) core_.let_go(std::move(resumed_job_->second));
    resumed_job_ = std::make_pair(job_id, resume.checkpoint);
    // (The resumed job holds the document now.)
    core_.resumes.erase(connection);
    data = json{{"taskId", job_id},
                {"userId", user},
                {"fileType", type},
                {"requestedFileType", type},
                {"fileName", name},
                {"videoRecordingStarted", false},
                {"realTimeMonitorStarted", false}};
}

void CheckpointResume::remainder_failed(std::string_view message) {
    // Spindle (or laser) and coolant run with the tool at cutting
    // depth: with no remainder to follow, everything goes off.
    entry_failed();
    core_.host.stop_machine(core_.now);
    const ActionSpec& row = core_.row();
    core_.host.publish_to(error_response(row.type, row.error_code, message), core_.active_user);
}

void CheckpointResume::job_ended(const std::string& job_id, bool completed) {
    // The stored checkpoint is read, compared and deleted off the loop, in
    // one job: a save writes its checkpoint on the same worker, so nothing
    // replaces the file between the comparison and the deletion. The job's
    // end is told meanwhile.
    if (!resumed_job_ || resumed_job_->first != job_id) return;
    Document checkpoint = std::move(resumed_job_->second);
    resumed_job_.reset();
    CheckpointService* service = core_.made_service();
    if (!completed || !service || service->active()) {
        core_.let_go(std::move(checkpoint));
        return;
    }
    core_.host.run_off_loop(0, [make = core_.store_maker(),
                                checkpoint = std::move(checkpoint)]() -> BackgroundWork::Apply {
        try {
            const CheckpointFileStore store = make();
            if (store.load() == *checkpoint) store.clear();
        } catch (const std::exception&) {
            // A checkpoint that cannot be read any more is not the job's.
        }
        return {};
    });
}

}  // namespace palvorin::driver

/*
 * Takes a save request through three stages. On the loop, save() collects the program path, the
 * scope's task files and the request's options, and hands copies to a worker for checking. Back on
 * the loop, begin_save() tests the owner, the service and the job again, since the job ran on
 * meanwhile, and then passes the result to the checkpoint service. The service's answer arrives in
 * replied(), which ends the job and the machine's checkpoint state and drops the recoveries a new
 * checkpoint has replaced.
 */
#include "gateway/checkpoint_saves.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "gateway/checkpoint_core.hpp"
#include "gateway/envelope.hpp"
#include "session/machine_controller.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace palvorin::driver {

namespace {

using nlohmann::json;

// Optional request members that go into the metadata under the same names; a member the request
// lacks is left out rather than stored as null.
constexpr std::array<const char*, 4> kHardwareMembers = {"hardwareReadCommand", "hardwareSaveCommand",
                                                         "hardwareCoordinateToleranceMm", "hardwareCommandTimeoutS"};

}  // namespace

void CheckpointSaves::save(std::uint64_t connection, json data) {
    CheckpointBridge::Host& host = core_.host;
    const std::optional<std::filesystem::path> program = host.loaded_program();
    if (!host.job_running() || !program) throw std::logic_error(kNoCarvingStream);
    const std::string scope = host.scope_of(connection);
    const std::string active_type = host.default_file_type(scope);
    json metadata{{"activeFileType", active_type}, {kSavedByMember, host.user_of(connection)}};
    json files = json::array();
    // Both standard types are looked up whatever the default is; another default adds a third
    // lookup, so no type is listed twice. A default of "finishing" gives two lookups, one of
    // "engraving" gives three.
    std::vector<std::string> types = {"roughing", "finishing"};
    if (active_type != "roughing" && active_type != "finishing") types.push_back(active_type);
    for (const std::string& type : types) {
        const std::optional<CheckpointBridge::TaskFile> file = host.task_file(scope, type);
        if (!file) continue;
        files.push_back(json{{"fileType", type}, {"path", file->path.string()}, {"fileSize", file->bytes}});
    }
    // An empty default type went through the loop as well, so it is refused here even when
    // roughing or finishing files were found.
    if (active_type.empty() || files.empty()) throw std::logic_error(kNoCarvingStream);
    metadata["recoveryFiles"] = std::move(files);
    for (const char* member : kHardwareMembers) {
        if (data.contains(member)) metadata[member] = data.at(member);
    }
    // The job and its files are read and checked off the loop while
    // the job runs on; the save starts on the loop afterwards, when
    // the rules still allow it.
    core_.prepare_off_loop<CheckpointService::PreparedSave>(
        connection, "saveCheckpoint",
        [program = *program, metadata = std::move(metadata), data = std::move(data), make = core_.store_maker(),
         loaded = CheckpointCore::loaded_program(core_.machine.native())](auto& preparation) mutable {
            // The worker has its own copies of the path, metadata and request, so nothing here
            // reads gateway state; the lambda is mutable because it moves two of them on.
            preparation.prepared =
                CheckpointService::prepare_save(make(), program, std::move(metadata), std::move(data), loaded);
        },
        [this, connection, program = *program](const auto& preparation) {
            begin_save(connection, program, preparation);
        });
}

void CheckpointSaves::begin_save(std::uint64_t connection, const std::filesystem::path& program,
                                 const Preparation<CheckpointService::PreparedSave>& preparation) {
    CheckpointBridge::Host& host = core_.host;
    host.require_owner(connection);
    CheckpointService& checkpoints = core_.service();
    if (checkpoints.active()) {
        // Asked twice by the tab whose save runs: nothing more to say.
        if (core_.active_action == "saveCheckpoint" && connection == core_.active_connection) return;
        throw std::logic_error(kCheckpointAlreadyActive);
    }
    // With no program loaded the optional is empty and differs from any path, so an unloaded
    // program is refused just like an exchanged one.
    if (!host.job_running() || host.loaded_program() != program) throw std::logic_error(kNoCarvingStream);
    // The worker's failure comes after the state checks: if the job has also ended, the browser
    // hears that there is no carving stream.
    if (!preparation.failure.empty()) throw std::runtime_error(preparation.failure);
    const CheckpointCore::TimePoint at = host.outcome_time();
    core_.start(connection, "saveCheckpoint", at);
    checkpoints.save_prepared(preparation.prepared, at);
}

void CheckpointSaves::replied(const std::string& type, const json& data) {
    // Returns before anything is touched, so the job keeps running.
    if (type == "checkpoint_not_required") return;
    CheckpointBridge::Host& host = core_.host;
    const std::string job_user = host.job_user();
    // Must be read before job_stopped_by_checkpoint(), which sets the job's running flag to false;
    // read later, the error branch would never tell the user.
    const bool had_job = host.job_running();
    if (had_job) host.job_stopped_by_checkpoint(core_.now);
    core_.machine.checkpoint_finished(core_.now);
    if (type == "checkpoint_saved") {
        // Recoveries prepared from the replaced checkpoint are void.
        core_.drop_resumes();
    } else if (type == "error" && had_job) {
        // The save stopped the job: its user must hear why it ended.
        const std::string message = data.value("message", std::string());
        host.publish_to(response(kStatusError, "CARVE_ERROR", "23330007",
                                 json{{"fileName", file_name_of(host.loaded_program().value_or("").string())},
                                      {"message", message}}),
                        job_user);
    }
}

}  // namespace palvorin::driver

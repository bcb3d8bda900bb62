/*
 * Turns a browser's control requests into calls on the machine controls and answers them.
 * control() picks a branch by action name; a refusal leaves as an exception, and actions without a
 * reply of their own end in one shared success reply. Frame and carve need a loaded program: a
 * ready one starts at once, otherwise load_off_loop() reads the file away from the service loop
 * and program_read() goes on with the request on the loop, where gates and file are checked again
 * before anything starts. Jobs, pending unlocks, cancels and the users of running operations are
 * kept in work_. loading_ ties each read to its request, so withdraw_loading() can drop and answer
 * a request before its read is done.
 */
#include "gateway/machine_actions.hpp"

#include "controller/cnc_controller.hpp"
#include "gateway/browser_request.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/driver_websocket_gateway.hpp"
#include "gateway/envelope.hpp"
#include "gateway/gateway_host.hpp"
#include "gateway/gcode_batches.hpp"
#include "gateway/machine_link.hpp"
#include "gateway/machine_publication.hpp"
#include "gateway/machine_status.hpp"
#include "gateway/request_values.hpp"
#include "gateway/screen_transfer_bridge.hpp"
#include "gateway/task_uploads.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

namespace palvorin::driver {

namespace {

constexpr const char* kNotConnected = "Machine is not connected";
constexpr const char* kCannotJog = "Machine cannot jog in its current state";
constexpr const char* kJogDirection = "Invalid jog direction";
constexpr const char* kJogSize = "Missing jog size";
// GRBL refuses a jog without a distance or a feed ("error:" after the line
// took its place in the buffer); it is refused here before it is written.
constexpr const char* kJogFeed = "Invalid feedRate";
constexpr const char* kJogNoDistance = "Jog distance must not be zero";
// GRBL's line buffer holds 128 bytes including the line end.
constexpr std::size_t kMaxManualCommandBytes = 128;
// The number is repeated in the error texts of configuration(), so a change here has to be made
// there too.
constexpr std::size_t kMaxConfigSettings = 256;
// The unlock_phase of the machine snapshot that unlock() turns into an error carrying the
// snapshot's own message.
constexpr int kUnlockFailed = 7;
// The touch-screen model, whose jobs go through the screen transfer.
constexpr const char* kScreenModel = "7150 Vane";
// Used twice on the way to a carve: when the request comes in, and again after an off-loop read,
// because another job may have started in between.
constexpr const char* kTaskActive = "A machining task is already active";
constexpr const char* kCannotStart = "Machine cannot load or start this program in its current state";
constexpr const char* kCannotFrame = "Machine cannot frame in its current state or no toolpath bounds exist";
constexpr const char* kNoFrameFile = "No uploaded G-code for frame bounds";

// The argument is evaluated before the call, so the machine has already been asked when this
// throws. The exception skips whatever follows in the caller, which is why state changes and
// success replies stand after it.
void accepted(bool ok, const char* refusal) {
    if (!ok) throw std::logic_error(refusal);
}

}  // namespace

MachineActions::MachineActions(const MachineContext& context, GatewayHost& host, MachineLink& link,
                               MachinePublication& publication, TaskUploads& uploads, GcodeBatches& batches)
    : host_(host),
      connections_(context.connections),
      machine_(context.machine),
      controls_(context.controls),
      work_(context.work),
      link_(link),
      publication_(publication),
      uploads_(uploads),
      batches_(batches),
      checkpoint_(context.checkpoint),
      screen_(context.screen) {}

// A name added here also needs a branch in control(): a name that matches no branch there falls
// through to the success reply. The set may hold views because they point at string literals,
// which live as long as the program.
bool MachineActions::control_action(std::string_view action) {
    static const std::set<std::string_view> kControls = {
        "home",      "unlock",       "jog",         "jogToPosition",   "resetXY",          "resetZ",
        "spindle",   "unSpindle",    "manualCommand", "softReset",     "hold",             "recover",
        "carve",     "pause",        "resume",      "cancel",          "jogXYZ",           "jogCancel",
        "realtimeCommand", "feedOverride", "spindleOverride", "setZero", "mdi",           "laser",
        "unLaser",   "zProbe",       "frame",       "machineConfigRead", "machineConfigWrite",
        "machineControlResult"};
    return kControls.contains(action);
}

void MachineActions::control(std::uint64_t connection, BrowserSession& session, const std::string& action,
                             const nlohmann::json& request, const ActionSpec& row, TimePoint now) {
    // The five actions handled first return early because they answer in their own way or at a
    // later time; they must not reach the shared reply at the end.
    if (action == "unlock") {
        unlock(connection, session, now);
        return;
    }
    if (action == "cancel") {
        cancel(connection, session, row, now);
        return;
    }
    if (action == "carve") {
        carve(connection, session, request, row, now);
        return;
    }
    if (action == "frame") {
        frame(connection, session, request, row, now);
        return;
    }
    if (action == "machineControlResult") {
        connections_.send(connection, response(kStatusSuccess, row.type, row.success_code, control_result()));
        return;
    }
    if (action == "pause" || action == "hold") {
        accepted(controls_.pause(), "Machine cannot pause in its current state");
    } else if (action == "resume" || action == "recover") {
        accepted(controls_.resume(now), "Machine cannot resume in its current state");
    } else if (action == "softReset") {
        // Progress is computed before the reset is requested, so that it describes the job as it
        // stood while running.
        if (work_.job && work_.job->running) work_.job->final_progress = std::make_shared<const nlohmann::json>(publication_.progress_data(now));
        accepted(controls_.soft_reset(now), kNotConnected);
        // Reached only when the reset was accepted, so a refused reset leaves the waiting commands
        // in place.
        work_.commands.clear();
    } else if (action == "jog" || action == "jogXYZ") {
        // Axes the request does not name stay at zero. A "jog" with direction "Y" and size 5
        // becomes the distances 0, 5, 0, while "jogXYZ" may move several axes in one line.
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
        if (action == "jog") {
            const auto direction = request.find("direction");
            if (direction == request.end() || !direction->is_string()) throw std::invalid_argument(kJogDirection);
            const std::string& axis = direction->get_ref<const std::string&>();
            if (axis != "X" && axis != "Y" && axis != "Z") throw std::invalid_argument(kJogDirection);
            const auto size = request.find("size");
            if (size == request.end() || size->is_null()) throw std::invalid_argument(kJogSize);
            // The size comes either as a plain number or as an object with a "value" member:
            // "size": 0.5 and "size": {"value": 0.5} give the same distance.
            const float distance = motion_float(size->is_object() ? motion_number(*size, "value", 0.0, false)
                                                                   : motion_number(request, "size", 0.0, false));
            (axis == "X" ? x : axis == "Y" ? y : z) = distance;
        } else {
            x = motion_float(motion_number(request, "x", 0.0, true));
            y = motion_float(motion_number(request, "y", 0.0, true));
            z = motion_float(motion_number(request, "z", 0.0, true));
        }
        const std::int32_t feed = motion_integer(motion_number(request, "feedRate", 0.0, false));
        jog(x, y, z, feed, now);
    } else if (action == "jogCancel") {
        accepted(controls_.jog_cancel(), kNotConnected);
    } else if (action == "jogToPosition") {
        const double x = motion_number(request, "x", 0.0, false);
        const double y = motion_number(request, "y", 0.0, false);
        const std::int32_t feed = motion_integer(motion_number(request, "feedRate", 2000.0, true));
        // The controls take distances, not targets, so the target is turned into the way from the
        // current work position. At work position X10 Y20 a target of X25 Y20 becomes a jog of 15,
        // 0, 0. Without a known position there is nothing to subtract from, and the request is
        // refused.
        const auto work = machine_.work_position();
        if (!work) throw std::logic_error("Machine work position is unavailable");
        // The difference is taken in double and only then narrowed to float, which keeps small
        // moves exact far from the origin. A target equal to the current position gives zero
        // distances and is refused by jog().
        jog(motion_float(x - (*work)[0]), motion_float(y - (*work)[1]), 0.0f, feed, now);
    } else if (action == "spindle") {
        const std::int32_t speed = motion_integer(motion_number(request, "speed", 10000.0, true));
        accepted(controls_.set_spindle(true, speed, now), "Machine cannot enable the spindle in its current state");
    } else if (action == "unSpindle") {
        accepted(controls_.set_spindle(false, 0, now), "Spindle is not enabled");
    } else if (action == "laser" || action == "unLaser") {
        const std::int32_t power = motion_integer(motion_number(request, "power", 10.0, true));
        accepted(controls_.set_laser(action == "laser", power, now),
                 "Machine cannot control the laser in its current state");
    } else if (action == "home") {
        accepted(controls_.home(now), "Machine cannot home in its current state");
    } else if (action == "resetXY" || action == "resetZ" || action == "setZero") {
        // Three actions share one call: "resetXY" and "resetZ" fix the axis text, "setZero" takes
        // it from the request. The text is not checked here; set_zero() refuses an invalid one,
        // hence the double meaning of the refusal message.
        const std::string axis = action == "resetXY" ? "XY" : action == "resetZ" ? "Z" : text(request, "axis");
        accepted(controls_.set_zero(axis, now), "Machine cannot set zero in its current state or axis is invalid");
    } else if (action == "manualCommand" || action == "mdi") {
        manual_command(text(request, "command"), now);
    } else if (action == "realtimeCommand" || action == "feedOverride" || action == "spindleOverride") {
        realtime_command(action, request, now);
    } else if (action == "zProbe") {
        const float plate = motion_float(motion_number(request, "plateThickness", 0.0, false));
        const float travel = motion_float(motion_number(request, "maxTravel", 0.0, false));
        accepted(controls_.z_probe(plate, travel, now), "Machine cannot probe or probe parameters are invalid");
        // Noted only after the probe was accepted, so a refused request does not take over the
        // record of the user who started an earlier one.
        operation_started("zProbe", session.user_id);
    } else if (action == "machineConfigRead" || action == "machineConfigWrite") {
        configuration(action, request, now);
        // Reading and writing share the one name "configuration", so the later of the two replaces
        // the user recorded for the earlier.
        operation_started("configuration", session.user_id);
    }
    // Reached only when no branch threw. It says that the request was accepted, not that the
    // motion or operation is finished; the results of probe, frame and configuration are read with
    // "machineControlResult".
    connections_.send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
}

// Common end of the three jog actions; the distances are relative. One non-zero axis is enough,
// and the feed is checked first, so a request with neither feed nor distance is answered with the
// feed message.
void MachineActions::jog(float x, float y, float z, std::int32_t feed, TimePoint now) {
    if (feed <= 0) throw std::invalid_argument(kJogFeed);
    if (x == 0.0f && y == 0.0f && z == 0.0f) throw std::invalid_argument(kJogNoDistance);
    accepted(controls_.jog(x, y, z, feed, now), kCannotJog);
}

void MachineActions::manual_command(const std::string& command, TimePoint now) {
    // These single bytes act at once in GRBL instead of waiting in its line buffer, so they go out
    // as real-time commands. They have to be picked out before the line check below, which refuses
    // each of them.
    if (command.size() == 1 &&
        (command[0] == 0x18 || command[0] == '!' || command[0] == '?' || command[0] == '~')) {
        accepted(controls_.realtime(static_cast<std::uint8_t>(command[0]), now),
                 "Machine cannot accept this real-time command");
        return;
    }
    // A line break or a real-time byte inside the line would reach GRBL
    // outside the character count; the core would drop the line while
    // the facade reports it accepted.
    const bool sendable = !command.empty() && command.size() < kMaxManualCommandBytes &&
                          std::none_of(command.begin(), command.end(), [](char c) {
                              // Plain char may be signed, and then bytes from 0x80 up would be
                              // negative; the cast makes the range comparisons mean the same on
                              // every platform.
                              const auto byte = static_cast<unsigned char>(c);
                              return byte < 0x20 || byte == 0x7F || byte >= 0x80 || c == '?' || c == '!' ||
                                     c == '~';
                          });
    // A command of 127 bytes passes, since with its line end it fills the 128 bytes exactly; one
    // of 128 is refused. For a line that is not sendable the && keeps mdi() from being called at
    // all.
    accepted(sendable && controls_.mdi(command, now), "Machine cannot accept this manual command");
}

void MachineActions::realtime_command(const std::string& action, const nlohmann::json& request, TimePoint now) {
    const std::int32_t byte = motion_integer(number(request, "byte", 0.0, false));
    // The two override actions replace this general check with their own range instead of adding
    // to it. Byte 0x91 (145) passes as "feedOverride" but not as "spindleOverride", and 0x99 (153)
    // the other way round.
    bool valid = realtime_command_byte(byte);
    if (action == "feedOverride") valid = byte >= 0x90 && byte <= 0x94;
    if (action == "spindleOverride") valid = byte >= 0x99 && byte <= 0x9E;
    if (!valid) throw std::invalid_argument("Invalid real-time command byte");
    // The narrowing to one byte comes after the range check; done earlier, a value such as 0x191
    // would wrap to 0x91 and pass as a feed override.
    accepted(controls_.realtime(static_cast<std::uint8_t>(byte), now),
             "Real-time command is unsupported by the connected firmware or machine state");
}

void MachineActions::configuration(const std::string& action, const nlohmann::json& request, TimePoint now) {
    constexpr const char* kRefused = "Machine cannot read/write configuration or a setting is invalid";
    if (action == "machineConfigRead") {
        accepted(controls_.read_configuration(now), kRefused);
        return;
    }
    const auto settings = request.find("settings");
    // A missing list, a value that is not an array and a list that is too long get the same
    // answer. An empty array passes here and is left to write_configuration() to judge.
    if (settings == request.end() || !settings->is_array() || settings->size() > kMaxConfigSettings) {
        throw std::invalid_argument("Expected an array of at most 256 GRBL settings");
    }
    // The whole list is converted before the single write call. A bad entry in last place
    // therefore refuses the request before any of the earlier settings is handed to the machine.
    std::vector<GrblMachineSetting> values;
    for (const nlohmann::json& entry : *settings) {
        if (!entry.is_object()) throw std::invalid_argument("Expected an array of at most 256 GRBL settings");
        values.push_back(
            GrblMachineSetting{motion_integer(number(entry, "number", 0.0, false)), text(entry, "value")});
    }
    accepted(controls_.write_configuration(values, now), kRefused);
}

// Records who started the operation and drops the text kept under the same name, so that text from
// an earlier run does not stand beside the new user.
void MachineActions::operation_started(const std::string& name, const std::string& user_id) {
    work_.operation_users[name] = user_id;
    work_.operation_texts.erase(name);
}

// Sends no success reply itself: the connection is added to the pending unlock, and
// update_unlock() is called to carry on from there.
void MachineActions::unlock(std::uint64_t connection, const BrowserSession& session, TimePoint now) {
    std::optional<MachineWork::PendingUnlock>& pending = work_.pending_unlock;
    // A second request by the same user while the machine is still unlocking joins the running
    // unlock instead of sending another one, for example from a second browser tab. If the machine
    // is no longer unlocking, or the user differs, the controls are asked again.
    const bool joining = pending && pending->user_id == session.user_id && machine_.unlocking();
    if (!joining) accepted(controls_.unlock(now), "Machine cannot unlock in its current state");
    // Checked after the call and for joining requests as well, and before the connection is added,
    // so a request that meets a failed unlock is refused and does not wait in the pending entry.
    if (machine_.snapshot().unlock_phase == kUnlockFailed) throw std::logic_error(machine_.snapshot().message);
    if (!pending) pending = MachineWork::PendingUnlock{session.user_id, {}, 0};
    pending->connections.insert(connection);
    // Cleared on every request, joined ones too, and before update_unlock() runs, because the
    // connection just added has not been told of any phase yet.
    pending->published_phase = 0;
    publication_.update_unlock();
}

void MachineActions::cancel(std::uint64_t connection, const BrowserSession& session, const ActionSpec& row,
                            TimePoint now) {
    // Asked separately from the stop itself so that "nothing to cancel" and "stop refused" give
    // different messages.
    if (!controls_.availability().stop) throw std::logic_error("No active task to cancel");
    // The job is touched only once the machine accepted the stop: a
    // refused stop leaves the job running and still reported.
    accepted(controls_.stop(now), "Machine cannot stop in its current state");
    // Emptied first, so that after a stop without a running job the ID of an earlier cancelled job
    // does not remain and match in the comparison below.
    work_.cancelled_job.clear();
    if (work_.job && work_.job->running) {
        work_.cancelled_job = work_.job->job_id;
        // Taken before the running flag is cleared, so the kept progress is that of the job while
        // it still counted as running.
        work_.job->final_progress = std::make_shared<const nlohmann::json>(publication_.progress_data(now));
        work_.job->running = false;
        work_.job->cancel_requested = true;
    }
    work_.commands.clear();
    // The sequence number from the host keeps cancels apart: number 12 gives "cancel-12".
    work_.cancel_id = "cancel-" + std::to_string(host_.next_sequence());
    work_.cancel_user = session.user_id;
    // The reply reports acceptance only, hence "terminal" is false: the machine is still on its
    // way to the idle state named as the target.
    const nlohmann::json envelope =
        response(kStatusSuccess, row.type, row.success_code,
                 nlohmann::json{{"cancelId", *work_.cancel_id}, {"connectionType", 1}, {"operation", "carve.cancel"},
                                {"phase", "accepted"}, {"targetMachineState", "IDLE"}, {"terminal", false}});
    // The job keeps a copy of the very envelope that is sent, so both carry the same cancel ID.
    // This happens only if this call ended the job; a stop without a running job leaves the job's
    // record as it was.
    if (work_.job && !work_.cancelled_job.empty() && work_.job->job_id == work_.cancelled_job) {
        work_.job->cancel_result = std::make_shared<const nlohmann::json>(envelope);
    }
    connections_.send(connection, envelope);
}

// Reads the present state and changes nothing, so it can be asked repeatedly while a probe, frame
// or configuration is under way.
nlohmann::json MachineActions::control_result() {
    return nlohmann::json{{"configuration", operation_result(controls_.configuration_result())},
                          {"controls", control_flags(controls_.availability())},
                          {"feedOverrideSupported", machine_.feed_override_supported()},
                          {"frame", operation_result(controls_.frame_result())},
                          {"laserEnabled", controls_.laser_enabled()},
                          {"probeCalibrated", controls_.probe_calibrated()},
                          {"spindleEnabled", controls_.spindle_enabled()},
                          {"spindleOverrideSupported", machine_.spindle_override_supported()},
                          {"zProbe", operation_result(controls_.probe_result())}};
}

// Frames the bounds of the login's file. The file must be the loaded program first, so the call
// either selects a ready program at once or has the file read off the loop and finishes in the
// callback below.
void MachineActions::frame(std::uint64_t connection, const BrowserSession& session, const nlohmann::json& request,
                           const ActionSpec& row, TimePoint now) {
    const TaskFile* file = uploads_.frame_file(session.scope, request);
    if (!file) throw std::logic_error(kNoFrameFile);
    // Ready, or refused at once (transport mode loads no files).
    if (uploads_.program_ready(*file) || !machine_.native()) {
        // The order in the && matters: framing is requested only after the program was selected,
        // otherwise the bounds could belong to another program.
        accepted(uploads_.select_program(*file) && controls_.frame(now), kCannotFrame);
        frame_started(connection, session, row);
        return;
    }
    // Refused at once when nothing can be loaded now.
    accepted(controls_.availability().load, kCannotFrame);
    // The callback runs later, so it captures copies of the request and path and none of the
    // references or the file pointer of this call. The session, the time and the file are supplied
    // or looked up anew when it runs.
    load_off_loop(connection, session, "frame", *file,
                  [this, connection, request, path = file->path](BrowserSession& again, PreparedGCode& program,
                                                                 TimePoint at) {
                      // Ownership, a screen transfer or a checkpoint may have changed while the
                      // file was being read, so the gates are passed again before the program is
                      // installed.
                      control_gates(again);
                      const TaskFile* current = uploads_.frame_file(again.scope, request);
                      if (!current) throw std::logic_error(kNoFrameFile);
                      // Replaced meanwhile: what was read is not the login's file.
                      if (current->path != path) throw std::logic_error(kCannotFrame);
                      accepted(uploads_.install_program(*current, program) && controls_.frame(at), kCannotFrame);
                      frame_started(connection, again, spec("frame"));
                  });
}

void MachineActions::frame_started(std::uint64_t connection, const BrowserSession& session, const ActionSpec& row) {
    operation_started("frame", session.user_id);
    connections_.send(connection, response(kStatusSuccess, row.type, row.success_code, nullptr));
}

// Starts a job in one of four ways: entering a pending checkpoint resume, handing the file to the
// screen transfer, starting a program that is ready, or reading the file off the loop first.
void MachineActions::carve(std::uint64_t connection, const BrowserSession& session, const nlohmann::json& request,
                           const ActionSpec& row, TimePoint now) {
    if (work_.job && work_.job->running) throw std::logic_error(kTaskActive);
    // A pending resume takes precedence over the request's own fields: fileType and data are not
    // looked at, and the checkpoint bridge takes over from here.
    if (checkpoint_.resume_pending(connection)) {
        if (link_.model_name() == kScreenModel) throw std::logic_error(kScreenCannotResume);
        checkpoint_.enter(connection, now);
        return;
    }
    uploads_.generation_gate(session.scope);
    const auto data = request.find("data");
    // The fields may stand inside a "data" object or directly in the request. If "data" is an
    // object, only its fields count, even when the same names also stand outside it.
    const nlohmann::json& source = data != request.end() && data->is_object() ? *data : request;
    const std::string file_type = source.contains("fileType") ? text(source, "fileType") : "gcode";
    const TaskFile& file = carve_file(session, file_type);
    if (link_.model_name() == kScreenModel) {
        const std::string compression =
            source.contains("screenCompression") ? text(source, "screenCompression") : "deflate";
        if (compression != "deflate" && compression != "none") {
            throw std::invalid_argument("screenCompression must be deflate or none");
        }
        // The screen model gets the file itself instead of having it loaded here. The lease goes
        // along with the path, and this branch neither creates a job in work_ nor sends a reply.
        screen_.begin({file.path, file.sent, file.sent_bytes, file.lease}, link_.port_name(), session.user_id,
                      "task-" + std::to_string(host_.next_sequence()), compression == "deflate", now);
        return;
    }
    // Ready, or refused at once (transport mode loads no files).
    if (uploads_.program_ready(file) || !machine_.native()) {
        accepted(uploads_.select_program(file) && controls_.start(now), kCannotStart);
        carve_started(connection, session, file_type, file, row, now);
        return;
    }
    // Refused at once when nothing can be loaded now.
    accepted(controls_.availability().load, kCannotStart);
    // Only the path is kept across the read, to compare with the file found afterwards. An upload
    // in the meantime that changes the path makes the carve fail instead of running a program read
    // from the old file.
    load_off_loop(connection, session, "carve", file,
                  [this, connection, file_type, path = file.path](BrowserSession& again, PreparedGCode& program,
                                                                   TimePoint at) {
                      control_gates(again);
                      // The checks of the first pass are repeated in the same order, since another
                      // connection may have started a job or a toolpath generation during the
                      // read.
                      if (work_.job && work_.job->running) throw std::logic_error(kTaskActive);
                      uploads_.generation_gate(again.scope);
                      const TaskFile& current = carve_file(again, file_type);
                      // Replaced meanwhile (what was read is not the login's
                      // file), or the machine is now the touch-screen model.
                      if (current.path != path || link_.model_name() == kScreenModel) {
                          throw std::logic_error(kCannotStart);
                      }
                      accepted(uploads_.install_program(current, program) && controls_.start(at), kCannotStart);
                      carve_started(connection, again, file_type, current, spec("carve"), at);
                  });
}

// The login's file a carve of `file_type` runs.
const TaskFile& MachineActions::carve_file(const BrowserSession& session, const std::string& file_type) const {
    // Checked before the lookup so that a missing merge gets its own message. After an off-loop
    // read this runs again, so a merge forgotten meanwhile is refused here.
    if (file_type == "batch" && !batches_.merged_available(session.scope)) {
        throw std::logic_error("Batch merged G-code file not available");
    }
    const TaskFile* file = uploads_.resolve(session.scope, file_type);
    if (!file) throw std::logic_error("No uploaded G-code for requested fileType");
    return *file;
}

void MachineActions::carve_started(std::uint64_t connection, const BrowserSession& session,
                                   const std::string& file_type, const TaskFile& file, const ActionSpec& row,
                                   TimePoint now) {
    // Called only once the machine has accepted the start, so a refused carve leaves no job
    // behind. The job gets the bare file name, without its directories: "/a/b/part.nc" is stored
    // as "part.nc".
    const MachineWork::Job& job = work_.start_job(session.user_id, "task-" + std::to_string(host_.next_sequence()),
                                                  file_type, file.path.filename().string(), now);
    connections_.send(connection, response(kStatusSuccess, row.type, row.success_code,
                                           nlohmann::json{{"fileName", job.file_name},
                                                          {"fileType", file_type},
                                                          {"realTimeMonitorStarted", false},
                                                          {"requestedFileType", file_type},
                                                          {"taskId", job.job_id},
                                                          {"userId", session.user_id},
                                                          {"videoRecordingStarted", false}}));
}

// Run before a program read off the loop is installed, for frame and carve alike. The first gate
// that fails decides the message, with a running screen transfer ahead of a busy checkpoint.
void MachineActions::control_gates(const BrowserSession& session) {
    if (screen_.running()) throw std::logic_error(kScreenControlsLocked);
    if (checkpoint_.busy()) throw std::logic_error(kCheckpointBusyControls);
    link_.require_owner(session);
    publication_.update_unlock();
}

// Callers come here only when machine_.native() is set, so the captured core can be used without a
// check. The callback passed as start must repeat the checks of its action, because other requests
// are served during the read.
void MachineActions::load_off_loop(std::uint64_t connection, const BrowserSession& session, const std::string& action,
                                   const TaskFile& file, LoadedStart start) {
    // The number tells this request from others of the same connection; program_read() needs it to
    // find out whether the request still stands.
    const std::uint64_t number = loading_.add(connection, session.user_id, action);
    // The file stays on disk (its lease) until the program is installed or
    // given up, whatever replaces it meanwhile.
    host_.run_off_loop(connection, [this, connection, number, core = machine_.native(), path = file.path,
                                    lease = file.lease, start = std::move(start)]() mutable -> BackgroundWork::Apply {
        // This part runs off the loop and works only on its captured core and path; members of
        // this object are left to the function it returns, which runs on the loop.
        std::shared_ptr<PreparedGCode> program;
        std::string failure;
        try {
            program = core->PrepareGCode(path.string());
        } catch (const std::exception& error) {
            // A failed read is carried back as text with the program left null, so that the error
            // reply is sent on the loop like any other.
            failure = error.what();
        }
        // The lease moves on into this function, so it is held through the install in
        // program_read() and not just during the read.
        return [this, connection, number, program = std::move(program), failure = std::move(failure),
                lease = std::move(lease), start = std::move(start)] {
            program_read(connection, number, program, failure, start);
        };
    });
}

// On the loop, for a connection that is still there: the request goes on
// as if it had come now, unless a stop withdrew it (already answered).
void MachineActions::program_read(std::uint64_t connection, std::uint64_t number,
                                  const std::shared_ptr<PreparedGCode>& program, const std::string& failure,
                                  const LoadedStart& start) {
    // Nothing is found when withdraw_loading() has taken the request out. It was answered then,
    // and a second reply must not follow, so the program that was read is dropped.
    const std::optional<std::string> action = loading_.take(connection, number);
    if (!action) return;
    // The time of the outcome, not of the request: a long read must not date the start of the job
    // back.
    const TimePoint now = host_.outcome_time();
    const ActionSpec& row = spec(*action);
    try {
        // What the machine did up to now is published before the reply.
        publication_.tick(now);
        // Thrown inside the try so that a failed read and a refusal by the start callback end in
        // the same error reply, with the type and code of the original action.
        if (!program) throw std::runtime_error(failure);
        start(connections_.at(connection), *program, now);
    } catch (const std::exception& refusal) {
        connections_.error(connection, row.type, row.error_code, refusal.what());
    }
}

// Withdraws what the user has waiting, going by user ID and not by connection, so a stop from one
// browser window also ends a carve still loading for another.
void MachineActions::withdraw_loading(const BrowserSession& session) {
    if (session.user_id.empty()) return;
    const auto open = [this](std::uint64_t connection) { return connections_.connection_open(connection); };
    // A recovery's entry whose moves are still being planned never starts either.
    for (const auto& [connection, action] : checkpoint_.withdraw_entries(session.user_id, open)) {
        const ActionSpec& row = spec(action);
        connections_.error(connection, row.type, row.error_code, kWithdrawnByStop);
    }
    // Taking the entries out here is what stops them: the read itself runs on, but program_read()
    // then finds no entry and starts nothing.
    for (const auto& [connection, action] : loading_.withdraw(session.user_id, open)) {
        const ActionSpec& row = spec(action);
        connections_.error(connection, row.type, row.error_code, kWithdrawnByStop);
    }
}

}  // namespace palvorin::driver

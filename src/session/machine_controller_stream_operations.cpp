// The operations of MachineController in transport mode: sessions, programs,
// manual, priority and realtime commands, pause, resume, stop and reset.
#include <stdexcept>
#include <string>
#include <utility>

#include "diagnostics/serial_flight.hpp"
#include "gcode/command_classification.hpp"
#include "gcode/program_normalization.hpp"
#include "session/machine_controller.hpp"
#include "session/native_vesk_controller.hpp"
#include "session/realtime_command.hpp"
#include "session/session_state.hpp"
#include "session/stream_engine.hpp"
#include "session/unlock_phase.hpp"

namespace palvorin::driver {
namespace {

constexpr const char* kProbeRecovery = "An interrupted probe requires explicit G21 G90 recovery first";
constexpr const char* kInvalidSendLimit = "Invalid program send limit";
constexpr const char* kOneManualCommand = "Manual command must contain exactly one command";
constexpr const char* kJogRefused = "Jog requires Idle or Jog with no pending operation";
constexpr const char* kManualRefused = "Manual command requires Idle, Alarm or Check and no pending operation";
constexpr const char* kNotConnected = "Device not connected";
constexpr const char* kHoldSequenceRefused = "Auxiliary operation requires Idle or Hold with no pending operation";
constexpr const char* kExpectedJog = "Expected one $J jog command";
constexpr const char* kUnlockRefused =
    "Unlock requires Idle or Alarm with no pending operation; reset separately after a stream fault";

// The poll interval and the reserve timeout must be above zero, while the status and
// acknowledgement timeouts may be zero. A reserve timeout of 0 is refused, an acknowledgement
// timeout of 0 passes.
bool valid_policy(const ControllerPolicy& policy) {
    return policy.status_poll_interval.count() > 0 && policy.status_timeout.count() >= 0 &&
           policy.ack_timeout.count() >= 0 && policy.reserve_timeout.count() > 0;
}

// Hands the same reference back so that the check can run inside the constructor's initializer
// list. A bad policy throws there, and no controller comes into being with it.
const ControllerPolicy& checked(const ControllerPolicy& policy) {
    if (!valid_policy(policy)) throw std::invalid_argument(MachineController::kInvalidPolicy);
    return policy;
}

}  // namespace

// The clock lambda captures this and reads step_time_ only when it is called, so it follows later
// changes of that member. It also ties the clock to this object's address.
MachineController::MachineController(Transport& transport, ControllerPolicy policy, TimePoint now)
    : clock_([this] { return step_time_; }),
      policy_(checked(policy)),
      transport_(transport),
      step_time_(now),
      engine_(std::make_unique<StreamEngine>(transport, policy_, now)) {}

// True only when nothing is written, queued or faulted on a Ready session. It does not look at the
// machine state: callers add their own test, such as Idle or Alarm, because the accepted states
// differ by command.
bool MachineController::ready_for_manual() const {
    const StreamEngine& e = engine();
    return e.transport_connected && snapshot_.session == session_state::Ready && !e.window.halted() &&
           !e.session_fault && !job_active() && !manual_outstanding() && e.window.empty() && !e.adapter.active() &&
           !tool_change_reported();
}

// ---- Sessions ----------------------------------------------------------------------

void MachineController::stream_begin_session(TimePoint now) {
    StreamEngine& e = engine();
    new_session_number();
    // A start time earlier than the last poll would make the time since that poll negative, so
    // last_poll is pulled back to now.
    if (e.last_poll > now) e.last_poll = now;
    e.window.reset_for_new_session();
    e.framer.reset();
    e.reset_tool_change();
    e.probe.abort("Machine session changed during probing");
    end_probe_operation();
    // Offsets, the level map and recorded boundary positions describe the machine of the old
    // session and must not be applied to a new one. stream_reset keeps the level map and the
    // loaded program, this method drops both.
    e.level_map.reset();
    e.work_offset.reset();
    e.probe_start_work_offset.reset();
    e.boundary_reached = false;
    e.boundary_work.reset();
    e.boundary_machine.reset();
    e.boundary_aux.clear();
    e.program_copy.clear();
    e.gc_reply.clear();
    e.gc_received = false;
    e.end_checkpoint_run();
    e.idle.reset();
    e.program.clear();
    clear_queues();
    e.program_end_sent = false;
    e.session_fault = false;
    e.job_fault = false;
    e.auxiliary = false;
    e.motion_auxiliary = false;
    // Capabilities belong to the connected board. Clearing build_info_queried along with them lets
    // the query be made again for this session.
    capabilities_ = GrblCapabilities{};
    e.build_info_queried = false;
    e.cached = GrblState{};
    e.cached.state = "Connecting";
    // Replacing the whole snapshot returns the job state, counters, message and status to their
    // defaults. The session must therefore be set afterwards, or it would be overwritten.
    snapshot_ = MachineSnapshot{};
    snapshot_.session = session_state::Connecting;
    e.has_status = false;
    e.session_start = now;
    e.transport_connected = true;
    e.hold_requested = false;
    e.fault_was_tool_change = false;
    e.unlock_written = false;
    event("session", "Connecting; waiting for a fresh machine status", -1);
}

void MachineController::stream_disconnected(const std::string& reason, bool transport_lost) {
    StreamEngine& e = engine();
    new_session_number();
    // Cleared before fail() and the rest of the cleanup, so whatever they call already sees the
    // link as down.
    e.transport_connected = false;
    fail(reason, false);
    e.window.reset_for_new_session();
    e.framer.reset();
    clear_queues();
    e.reset_tool_change();
    e.idle.reset();
    e.probe.abort("Machine session changed during probing");
    end_probe_operation();
    snapshot_.unlock_phase = unlock_phase::None;
    e.unlock_written = false;
    // Assigned after fail(), so the latch ends up telling only whether the transport was lost.
    // With transport_lost false the fault is clear, whatever happened earlier in this method.
    e.session_fault = transport_lost;
    e.job_fault = false;
    e.auxiliary = false;
    e.program_end_sent = false;
    capabilities_ = GrblCapabilities{};
    e.build_info_queried = false;
    snapshot_.session = session_state::Disconnected;
    // The snapshot gets a report whose state is "Disconnected" instead of an empty status. After
    // stream_reset the status is empty, so a test for its presence gives different answers in the
    // two cases.
    StatusReport report;
    report.state = "Disconnected";
    snapshot_.status = report;
    e.cached = GrblState{};
    e.cached.state = "Disconnected";
    snapshot_.raw_status.clear();
    update_counters();
    event("session", "Disconnected; automatic job resume is disabled", -1);
}

// ---- Programs ------------------------------------------------------------------------

void MachineController::stream_execute(std::vector<std::string> lines, TimePoint now) {
    // Both checks can throw, so they stand before the first change: a program they refuse leaves
    // boundary_reached and program_copy as they were.
    validate_program(lines, policy_.receive_window);
    require_available(now, false);
    StreamEngine& e = engine();
    e.boundary_reached = false;
    e.program_copy.clear();
    // The two zeros ask for an ordinary run: start_job turns a send limit of 0 into the full
    // program length and does not mark a checkpoint run.
    start_job(std::move(lines), now, false, 0, 0);
}

void MachineController::start_job(std::vector<std::string> lines, TimePoint now, bool allow_alarm,
                                  std::uint64_t send_limit, std::uint64_t restoration) {
    StreamEngine& e = engine();
    // Everything is checked before anything changes: a refused start keeps
    // the previous program and every fault latch.
    require_available(now, allow_alarm);
    // While the probe demands recovery, only a program of one line is accepted, and the text must
    // match exactly. {"G21 G90"} starts, but {"G21", "G90"} is refused because it has two lines.
    if (e.probe.absolute_recovery_required()) {
        const bool recovery = lines.size() == 1 && (lines[0] == "G90" || lines[0] == "G21 G90" || lines[0] == "$G");
        if (!recovery) throw std::logic_error(kProbeRecovery);
    }
    // Both counts may equal the program length but not exceed it: for 10 lines, 10 passes and 11
    // throws. The test must stay above the move of lines, after which their size can no longer be
    // relied on.
    if (send_limit > lines.size() || restoration > lines.size()) throw std::invalid_argument(kInvalidSendLimit);
    end_probe_operation();
    snapshot_.unlock_phase = unlock_phase::None;
    e.program = std::move(lines);
    e.program_end_sent = false;
    e.session_fault = false;
    e.job_fault = false;
    // For 120 lines, a send limit of 0 becomes 120 and checkpoint_run stays false; a limit of 40
    // is kept and checkpoint_run becomes true. The total shown in the snapshot is 120 in both
    // cases.
    e.send_limit = send_limit == 0 ? e.program.size() : send_limit;
    e.checkpoint_run = send_limit != 0;
    e.restoration_count = restoration;
    e.single_step_restoration = restoration != 0;
    e.stream_held = false;
    e.gc_received = false;
    e.gc_reply.clear();
    e.flights.clear();
    e.reset_tool_change();
    e.idle.reset();
    begin_running(e.program.size());
    event("job", "Started " + std::to_string(e.program.size()) + " commands", -1);
    // Pumping comes last because it may write at once: the program, limits, cleared latches and
    // Running state must all be in place, and the "job" event is raised ahead of anything the pump
    // reports.
    pump(now);
}

// Puts the snapshot into a fresh Running state; a probe or scan has a total of 0 program lines.
// Clearing hold_requested keeps a pause of the previous job from carrying over to this one.
void MachineController::begin_running(std::uint64_t total_lines) {
    snapshot_.job = JobState::Running;
    snapshot_.total_lines = total_lines;
    snapshot_.sent_lines = 0;
    snapshot_.acknowledged_lines = 0;
    snapshot_.probe_points = 0;
    snapshot_.probed_points = 0;
    snapshot_.message.clear();
    engine().hold_requested = false;
}

void MachineController::stream_clear_loaded_program_fault() {
    StreamEngine& e = engine();
    const std::string state = base_state();
    // These states count only while the link is up: Hold refuses the call when connected and is
    // ignored when not. Alarm is not among them and does not refuse it.
    const bool moving = state == "Hold" || state == "Door" || state == "Home" || state == "Run" || state == "Jog";
    // A latched session_fault does not refuse the call, since clearing it is the purpose. A job
    // fault, a failed adapter, a reported tool change or any command still waiting does, and then
    // nothing is changed.
    const bool allowed = !job_active() && !e.job_fault && !manual_outstanding() && e.window.empty() &&
                         !e.adapter.active() && !e.adapter.failed() && !tool_change_reported() &&
                         (!e.transport_connected || !moving);
    if (!allowed) throw std::logic_error(StreamEngine::kOwned);
    e.session_fault = false;
    e.job_fault = false;
    snapshot_.job = JobState::Idle;
    snapshot_.total_lines = 0;
    snapshot_.sent_lines = 0;
    snapshot_.acknowledged_lines = 0;
    snapshot_.message.clear();
    e.program_end_sent = false;
    e.idle.reset();
}

// ---- Manual commands ------------------------------------------------------------------------

void MachineController::stream_send_manual(const std::string& command, TimePoint now) {
    // Normalizing may yield several commands or none from one text. Only exactly one is accepted,
    // so a single call cannot queue a hidden sequence.
    const std::vector<std::string> commands = normalize_gcode(command, policy_.receive_window);
    if (commands.size() != 1) throw std::invalid_argument(kOneManualCommand);
    const std::string& text = commands.front();
    // Unlock and jog leave here before the general checks because each has its own: unlock is
    // tracked by a phase, and a jog goes to the priority queue and may also start in the Jog
    // state.
    if (text == "$X") {
        stream_unlock(now);
        return;
    }
    if (text.rfind("$J=", 0) == 0) {
        // stream_send_jog reports a refusal as false, and callers of this method expect an
        // exception. False also comes back when the window halted during pumping.
        if (!stream_send_jog(text, now)) throw std::logic_error(kJogRefused);
        return;
    }
    const std::string state = base_state();
    const bool home = text == "$H";
    // Check mode takes ordinary commands but not homing: "G0 X1" passes there and "$H" does not.
    // Tool commands then override the result and need Idle, so they are refused in both Alarm and
    // Check.
    bool state_ok = state == "Idle" || state == "Alarm" || (state == "Check" && !home);
    if (classify_tool_command(text) != ToolCommandKind::none) state_ok = state == "Idle";
    // "$H" needs a clear fault latch like every other command: after a
    // stream fault the pump writes nothing until a reset.
    if (!ready_for_manual() || !state_ok) {
        // Homing after a latched fault gets the more exact message, since waiting for another
        // machine state would not help.
        if (home && engine().session_fault && engine().transport_connected) {
            throw std::logic_error(StreamEngine::kNotReady);
        }
        throw std::logic_error(kManualRefused);
    }
    StreamEngine& e = engine();
    // "$G" only asks for the parser state and moves nothing, so it alone leaves boundary_reached
    // standing.
    if (text != "$G") e.boundary_reached = false;
    e.manual.push_back(StreamEngine::ManualCommand{text, false});
    // The state text is set ahead of the machine's own report, so a command that may move the
    // machine shows at once. Other "$" commands leave it alone: after "$G" an Idle machine still
    // reads Idle.
    if (snapshot_.status) {
        if (home) {
            set_state_text("Home");
        } else if (text.front() != '$') {
            set_state_text("Run");
        }
    }
    pump(now);
}

void MachineController::stream_send_manual_sequence(const std::vector<std::string>& lines, TimePoint now,
                                                    bool allow_hold, bool connected_only, bool auxiliary) {
    validate_program(lines, policy_.receive_window);
    StreamEngine& e = engine();
    // There are three levels of admission. connected_only asks just for a link, even with a job
    // active; allow_hold in Hold asks for a quiet stream; every other case must pass
    // require_available. They are tested in this order, so connected_only wins over allow_hold.
    if (connected_only) {
        if (!e.transport_connected || snapshot_.session == session_state::Disconnected) {
            throw std::logic_error(kNotConnected);
        }
    } else if (allow_hold && base_state() == "Hold") {
        if (!ready_for_manual()) throw std::logic_error(kHoldSequenceRefused);
    } else {
        require_available(now, false);
    }
    e.boundary_reached = false;
    // The auxiliary flag travels with each queued command instead of being a mode of the
    // controller, so it cannot spill over to commands queued later.
    for (const std::string& line : lines) e.manual.push_back(StreamEngine::ManualCommand{line, auxiliary});
    pump(now);
}

void MachineController::stream_send_priority_sequence(const std::vector<std::string>& lines, TimePoint now) {
    validate_program(lines, policy_.receive_window);
    require_available(now, false);
    StreamEngine& e = engine();
    e.boundary_reached = false;
    for (const std::string& line : lines) e.priority.push_back(line);
    if (snapshot_.status) set_state_text("Run");
    pump(now);
}

bool MachineController::stream_send_jog(const std::string& line, TimePoint now) {
    const std::vector<std::string> commands = normalize_gcode(line, policy_.receive_window);
    // A malformed jog throws, while a jog that merely comes at the wrong moment returns false, so
    // a caller can simply try again.
    if (commands.size() != 1 || commands.front().rfind("$J=", 0) != 0) throw std::invalid_argument(kExpectedJog);
    const std::string state = base_state();
    // The Jog state is accepted so that jogs can follow one another, but ready_for_manual() still
    // requires an empty window: the previous jog must have been answered.
    if (!ready_for_manual() || (state != "Jog" && state != "Idle")) return false;
    StreamEngine& e = engine();
    e.priority.push_back(commands.front());
    set_state_text("Jog");
    e.boundary_reached = false;
    pump(now);
    // True means the window did not halt while pumping. It does not mean that the controller has
    // acknowledged the jog.
    return !e.window.halted();
}

void MachineController::stream_unlock(TimePoint now) {
    StreamEngine& e = engine();
    // A repeated request during an unlock is ignored without an error, so it neither restarts the
    // timer nor queues a second one.
    if (unlock_phase::in_progress(snapshot_.unlock_phase)) return;
    // A latched fault means the pump writes nothing until a reset: refuse
    // instead of queueing an unlock that would never be written.
    if (e.session_fault && e.transport_connected) throw std::logic_error(StreamEngine::kNotReady);
    // Looks for manual and priority commands both in the queues and among those already written
    // and waiting for an answer. Job lines are covered by job_active().
    bool queued_or_flying = !e.manual.empty() || !e.priority.empty();
    for (const StreamEngine::Flight& flight : e.flights) queued_or_flying = queued_or_flying || flight.manual || flight.priority;
    const std::string state = base_state();
    const bool allowed = e.transport_connected && snapshot_.session == session_state::Ready && !e.window.halted() &&
                         !job_active() && !queued_or_flying && e.window.empty() && !e.adapter.active() &&
                         snapshot_.status && !tool_change_reported() && (state == "Idle" || state == "Alarm");
    if (!allowed) throw std::logic_error(kUnlockRefused);
    // No "$X" is pushed to a queue here. The Queued phase itself carries the request, and
    // unlock_written stays false until it has gone out.
    snapshot_.unlock_phase = unlock_phase::Queued;
    snapshot_.message.clear();
    e.unlock_start = now;
    e.unlock_written = false;
    e.boundary_reached = false;
    pump(now);
}

// ---- Realtime and job control ----------------------------------------------------------------------

bool MachineController::stream_send_realtime(std::uint8_t command, TimePoint now) {
    StreamEngine& e = engine();
    if (!e.transport_connected) return false;
    if (command == realtime_command::SoftReset) {
        stream_reset(now);
        // stream_reset returns nothing, so the outcome is read from the session, which it sets to
        // Resetting only after the reset byte was written.
        return snapshot_.session == session_state::Resetting;
    }
    if (command == realtime_command::StatusQuery) return request_status(now);
    if (command == realtime_command::JogCancel) return cancel_jog();
    if (command == realtime_command::FeedHold && pause_blocked_by_tool_change()) return false;
    // Cycle start would set a held machine moving again, so it is withheld while the stream is
    // halted or faulted, or while a tool change still has to be settled.
    if (command == realtime_command::CycleStart &&
        (e.window.halted() || e.session_fault || e.adapter.awaiting_completion() || e.adapter.failed() ||
         tool_change_reported())) {
        return false;
    }
    if (realtime_command::is_feed_override(command) && !feed_override_supported()) return false;
    if (realtime_command::is_spindle_override(command) && !spindle_override_supported()) return false;
    return write_realtime(command);
}

void MachineController::stream_reset(TimePoint now) {
    StreamEngine& e = engine();
    snapshot_.unlock_phase = unlock_phase::None;
    e.unlock_written = false;
    if (!e.transport_connected) return;
    // The byte is written before anything is dropped. If that fails, the queues and the window
    // stay as they were and the window's halt reason becomes the fault text.
    if (!e.window.send_realtime(realtime_command::SoftReset)) {
        fail(e.window.halt_reason(), false);
        return;
    }
    new_session_number();
    // A soft reset discards what the controller had buffered, so no answers will come for commands
    // already written. Their bytes must stop counting and partial input must go.
    e.window.reset_for_new_session();
    e.framer.reset();
    clear_queues();
    e.program_end_sent = false;
    e.session_fault = false;
    e.job_fault = false;
    e.reset_tool_change();
    e.probe.abort("Reset interrupted probing");
    end_probe_operation();
    e.work_offset.reset();
    e.boundary_reached = false;
    e.boundary_work.reset();
    e.boundary_machine.reset();
    e.gc_received = false;
    e.gc_reply.clear();
    e.end_checkpoint_run();
    e.idle.reset();
    e.has_status = false;
    snapshot_.session = session_state::Resetting;
    snapshot_.job = JobState::Stopped;
    snapshot_.message.clear();
    // With the old status gone, unlock and resume are refused until a new report arrives, since
    // both require one.
    snapshot_.status.reset();
    snapshot_.raw_status.clear();
    e.cached.state = "Connecting";
    e.auxiliary = false;
    e.motion_auxiliary = false;
    e.hold_requested = false;
    update_counters();
    e.fault_was_tool_change = false;
    e.session_start = now;
    event("session", "Reset requested; waiting for startup banner and new status", -1);
}

bool MachineController::stream_pause() {
    StreamEngine& e = engine();
    // A machine in Run can be held even without a job, for instance during a manual move. In that
    // case the job state below stays unchanged.
    const bool allowed = snapshot_.job == JobState::Running || snapshot_.job == JobState::Draining ||
                         base_state() == "Run";
    if (!allowed || snapshot_.session != session_state::Ready || e.adapter.active() || tool_change_reported()) {
        return false;
    }
    if (!write_realtime(realtime_command::FeedHold)) return false;
    e.hold_requested = true;
    if (snapshot_.job == JobState::Running || snapshot_.job == JobState::Draining) {
        // Remembers which phase was interrupted. A job paused while Draining returns to Draining
        // on resume, not to Running.
        e.paused_job_state = snapshot_.job;
        snapshot_.job = JobState::Paused;
    }
    if (snapshot_.status) set_state_text("Hold");
    event("job", "Pause requested", -1);
    return true;
}

bool MachineController::stream_resume(TimePoint now) {
    StreamEngine& e = engine();
    if (snapshot_.session != session_state::Ready || !snapshot_.status || e.adapter.awaiting_completion() ||
        e.adapter.failed() || e.window.halted() || e.session_fault || tool_change_reported() || e.probe_active) {
        return false;
    }
    const std::string state = base_state();
    // Held motion needs the cycle start byte, and nothing changes if writing it fails. An Idle
    // machine has no motion to release, so a paused job continues there just by restoring its
    // state and pumping.
    if (state == "Hold" || state == "Door") {
        if (!write_realtime(realtime_command::CycleStart)) return false;
        if (snapshot_.job == JobState::Paused) snapshot_.job = e.paused_job_state;
        set_state_text("Run");
    } else if (state == "Idle" && snapshot_.job == JobState::Paused) {
        snapshot_.job = e.paused_job_state;
    } else {
        return false;
    }
    e.hold_requested = false;
    // The acknowledgement clock starts again: the time spent held is not
    // the controller's silence.
    for (StreamEngine::Flight& flight : e.flights) flight.sent = now;
    e.idle.reset();
    event("job", "Resume requested", -1);
    pump(now);
    return true;
}

void MachineController::stream_stop(TimePoint now) {
    if (!engine().transport_connected) return;
    stream_reset(now);
    // stream_reset leaves another session state when its write fails. The "Stopped" event is then
    // withheld, and the fault raised there is what gets reported.
    if (snapshot_.session == session_state::Resetting) {
        snapshot_.job = JobState::Stopped;
        event("job", "Stopped; controller reset requested and old job abandoned", -1);
    }
}

}  // namespace palvorin::driver

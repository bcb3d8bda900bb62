// The session's own GRBL stream engine: framing, replies, status reports,
// the send pump, time-outs and faults (transport mode of MachineController).
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "controller/grbl_status_parser.hpp"
#include "gcode/command_classification.hpp"
#include "session/machine_controller.hpp"
#include "session/realtime_command.hpp"
#include "session/session_state.hpp"
#include "session/status_report_parser.hpp"
#include "session/stream_engine.hpp"
#include "session/unlock_phase.hpp"

namespace palvorin::driver {
namespace {

// All of these except kAlarmBeforeNext are raised through fail(), which compares message texts to
// recognise a tool change fault it has already reported. Two different faults therefore need
// different wording.
constexpr const char* kSessionTimeout = "Timed out establishing machine session";
constexpr const char* kStatusTimeout = "Machine status feedback timed out";
constexpr const char* kAckTimeout = "Ordinary command acknowledgement timed out";
constexpr const char* kUnlockMismatch = "Unlock acknowledgement ownership mismatch";
constexpr const char* kAckMismatch = "Ordinary ACK ownership mismatch";
constexpr const char* kUnlockWindowBusy = "Unlock command window is not empty";
constexpr const char* kAlarmDuringOperation = "Machine reported Alarm during operation";
constexpr const char* kUnexpectedToolChange = "Unexpected tool change during an operation";
constexpr const char* kResetDuringToolChange = "Controller reset during tool change";
constexpr const char* kAlarmBeforeNext = "Machine reported Alarm before next command";
constexpr const char* kProbeWindow = "Probe command could not enter the exclusive receive window";
constexpr const char* kNoGridContact = "Completed grid probe did not return a contact";

// These two are thrown by require_available() as std::logic_error. They refuse a request and leave
// the session as it was, unlike the fault texts above.
constexpr const char* kUnlocking = "Alarm recovery is in progress; wait for unlock completion";
constexpr const char* kNeedsIdle = "Operation requires a fresh Idle status and no active tool change";

// Length of both "error:" and "ALARM:". A line of exactly six characters, with no code after the
// colon, still counts as such a reply.
constexpr std::size_t kMinReplyPrefix = 6;

// substr() clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Drops the substate: "Hold:0" becomes "Hold". Without a colon, find() returns npos and the whole
// text is kept.
std::string base_of(const std::string& state) { return state.substr(0, state.find(':')); }

// Matches substrings, not whole words, so "G5" is also found in "G54" or "G59". pump_job() depends
// on this to catch the work coordinate selections.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

}  // namespace

// Skips leading bytes outside 0x21 to 0x7E, meaning spaces, control characters and bytes with the
// high bit set, so line noise ahead of the greeting does not hide it. An empty or all-noise line
// gives false.
bool is_startup_banner(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size()) {
        const auto byte = static_cast<unsigned char>(line[start]);
        if (byte >= 0x21 && byte <= 0x7E) break;
        ++start;
    }
    const std::string_view rest = line.substr(start);
    return starts_with(rest, "Grbl") || starts_with(rest, "GRBL");
}

// The engine's own idle check and the one inside the probe cycle start with the same settings.
// last_poll starts at now, so the first status poll comes one full interval later.
StreamEngine::StreamEngine(Transport& transport, const ControllerPolicy& policy, TimePoint now)
    : window(transport, policy.receive_window),
      framer(kMaxLineBytes),
      idle(StableIdlePolicy{3, std::chrono::milliseconds(600), 0.01, false}),
      last_poll(now),
      probe(ProbePolicy{30000, StableIdlePolicy{3, std::chrono::milliseconds(600), 0.01, false}}) {
    cached.state = "Disconnected";
}

// Dereferences engine_ without a check, so it must already exist. receive() tests for it first;
// the other methods here rely on their callers.
StreamEngine& MachineController::engine() const { return *engine_; }

// ---- Small helpers ---------------------------------------------------------------

bool MachineController::job_active() const { return job_state_active(snapshot_.job); }

// Gives an empty string before the first status, so comparisons with "Idle" or "Alarm" fail
// without a separate check.
std::string MachineController::base_state() const {
    return snapshot_.status ? base_of(snapshot_.status->state) : std::string();
}

// Writes both copies of the state. Outside exclusive mode process_status() rebuilds the snapshot
// from cached, so a text set only in the snapshot could be replaced by an outdated one.
void MachineController::set_state_text(const std::string& text) {
    if (!snapshot_.status) snapshot_.status = StatusReport{};
    snapshot_.status->state = text;
    engine().cached.state = text;
}

// A command leaves its queue when it is sent but stays in flights until its reply, so both places
// are searched. Job and probe flights do not count here.
bool MachineController::manual_outstanding() const {
    const StreamEngine& e = engine();
    if (unlock_phase::in_progress(snapshot_.unlock_phase) || !e.manual.empty() || !e.priority.empty()) return true;
    for (const StreamEngine::Flight& flight : e.flights) {
        if (flight.manual || flight.priority) return true;
    }
    return false;
}

// Exclusive mode has two effects: process_status() accepts only reports that pass the strict
// parser, and pump() sends nothing while a partly received line is buffered.
bool MachineController::exclusive_mode() const {
    const StreamEngine& e = engine();
    return e.probe_active || e.checkpoint_run || e.restoration_count != 0;
}

void MachineController::update_counters() { snapshot_.pending_bytes = engine().window.in_flight_bytes(); }

// receive() compares this number before and after each line, so raising it also makes the rest of
// the current chunk be dropped.
void MachineController::new_session_number() { ++engine().session_number; }

// flights mirrors the window's outstanding commands in send order, apart from $X, which has no
// flight. Callers reset the window in the same step; clearing only one side would make later
// replies match the wrong command.
void MachineController::clear_queues() {
    StreamEngine& e = engine();
    e.flights.clear();
    e.manual.clear();
    e.priority.clear();
}

// A refused write faults the session. hold is false because the feed hold would have to go out
// through the same window that has just refused.
bool MachineController::write_realtime(std::uint8_t command) {
    StreamEngine& e = engine();
    if (e.window.send_realtime(command)) return true;
    fail(e.window.halt_reason(), false);
    return false;
}

// Clears only the engine's flags. The probe cycle keeps its own state, which process_banner() and
// fail() end with probe.abort() beforehand.
void MachineController::end_probe_operation() {
    StreamEngine& e = engine();
    e.probe_active = false;
    e.scan_running = false;
}

// A paused job stays Paused and Draining is only noted in paused_job_state, so the pause is not
// silently lifted when the last reply arrives. Resetting idle discards samples taken before the
// program was fully acknowledged.
void MachineController::become_draining() {
    StreamEngine& e = engine();
    if (snapshot_.job == JobState::Paused) {
        e.paused_job_state = JobState::Draining;
    } else {
        snapshot_.job = JobState::Draining;
    }
    e.idle.reset();
}

// ---- Gate ----------------------------------------------------------------------------

void MachineController::require_available(TimePoint, bool allow_alarm) const {
    // The checks run in a fixed order, so a caller hears about an unlock first, then an unready
    // session, then other work holding the machine, and last the missing Idle. Nothing is changed
    // before a throw.
    const StreamEngine& e = engine();
    if (unlock_phase::in_progress(snapshot_.unlock_phase)) throw std::logic_error(kUnlocking);
    if (!e.transport_connected || snapshot_.session != session_state::Ready || e.window.halted() || e.session_fault) {
        throw std::logic_error(StreamEngine::kNotReady);
    }
    if (job_active() || manual_outstanding() || !e.window.empty() || e.adapter.active()) {
        throw std::logic_error(StreamEngine::kOwned);
    }
    const std::string state = base_state();
    // Only the part before the colon counts. A reported tool change refuses the request even when
    // the state reads Idle.
    const bool state_ok = state == "Idle" || (allow_alarm && state == "Alarm");
    if (!snapshot_.status || !state_ok || tool_change_reported()) throw std::logic_error(kNeedsIdle);
}

// ---- Receiving --------------------------------------------------------------------------

void MachineController::receive(std::string_view bytes, TimePoint now) {
    step_time_ = now;
    if (!engine_) return;
    StreamEngine& e = engine();
    if (!e.transport_connected) return;
    const std::uint64_t session = e.session_number;
    // While this is set pump() returns at once, so nothing is sent between two lines of one chunk.
    // It is cleared after the catch, and the single pump() below then acts on the state left by
    // the complete chunk.
    e.receiving = true;
    try {
        LineFramer::FeedResult fed = e.framer.feed(bytes);
        for (const std::string& line : fed.lines) {
            process_line(line, now);
            // A banner, or an alarm during an auxiliary command, has started a new session. With a
            // chunk holding a banner and then "ok", the "ok" is dropped, as are the framer's
            // partial line and the overflow flag, so none of it can be credited to a new command.
            if (e.session_number != session) {
                e.framer.reset();
                fed.overflowed = false;
                break;
            }
        }
        if (fed.overflowed) fail(LineFramer::kOverflowMessage, true);
    } catch (const std::exception& error) {
        // Standard exceptions from parsing or handling become a fault with a feed hold instead of
        // reaching the caller, which also guarantees that receiving is cleared afterwards.
        fail(error.what(), true);
    }
    e.receiving = false;
    pump(now);
    update_counters();
}

// Sorts a line by kind, and the first match wins: alarm, reply, banner, status, then anything
// else. Only the exact text "ok" is a positive reply; "ok" with extra characters falls through to
// a plain message.
void MachineController::process_line(const std::string& line, TimePoint now) {
    StreamEngine& e = engine();
    observe_capabilities(line);
    const bool error_reply = line.size() >= kMinReplyPrefix && starts_with(line, "error:");
    const bool alarm = line.size() >= kMinReplyPrefix && starts_with(line, "ALARM:");
    if (alarm) {
        process_alarm(line);
        return;
    }
    if (error_reply || line == "ok") {
        process_reply(line, now);
        return;
    }
    if (is_startup_banner(line)) {
        process_banner(line, now);
        return;
    }
    if (starts_with(line, "<")) {
        process_status(line, now);
        return;
    }
    // Kept only while $G is the oldest unanswered command. The report comes before its "ok", so $G
    // is still at the front; a [GC: line that nobody asked for does not replace the stored one.
    if (starts_with(line, "[GC:") && line.back() == ']' && !e.window.outstanding().empty() &&
        e.window.outstanding().front().text == "$G") {
        e.gc_reply = line;
        e.gc_time = now;
        e.gc_received = true;
    }
    // Status lines reach the probe from process_status() and acknowledgements from
    // process_reply(), so only the remaining lines are passed on here.
    if (e.probe_active) {
        e.probe.on_response(line, now);
        if (e.probe.failed()) {
            fail(e.probe.message(), true);
        }
    }
    event("message", line, -1);
}

// A greeting means the controller restarted and will not answer what was sent before. Window,
// queues, job, probe and status are therefore dropped together, and the session waits in
// Connecting for a first status or alarm.
void MachineController::process_banner(const std::string& line, TimePoint now) {
    StreamEngine& e = engine();
    event("startup", line, -1);
    if (snapshot_.session == session_state::Disconnected) return;
    // Read before reset_tool_change() below, because the fault at the end depends on whether a
    // change was running when the banner came.
    const bool adapter_was_active = e.adapter.active();
    new_session_number();
    e.window.reset_for_new_session();
    clear_queues();
    e.program_end_sent = false;
    e.session_fault = false;
    e.job_fault = false;
    e.auxiliary = false;
    e.motion_auxiliary = false;
    e.reset_tool_change();
    e.idle.reset();
    e.work_offset.reset();
    e.gc_received = false;
    e.gc_reply.clear();
    e.has_status = false;
    e.boundary_reached = false;
    e.probe.abort("Machine session changed during probing");
    end_probe_operation();
    e.end_checkpoint_run();
    snapshot_.status.reset();
    snapshot_.raw_status.clear();
    e.cached = GrblState{};
    e.cached.state = "Connecting";
    snapshot_.session = session_state::Connecting;
    snapshot_.job = JobState::Stopped;
    snapshot_.message.clear();
    snapshot_.unlock_phase = unlock_phase::None;
    e.unlock_written = false;
    e.hold_requested = false;
    // Starts the session time-out: stream_tick() raises a fault if the session is still Connecting
    // after status_timeout.
    e.session_start = now;
    update_counters();
    // Reported last because the steps above clear message and session_fault and set the job to
    // Stopped. Raised any earlier, the fault would be wiped out again.
    if (adapter_was_active) {
        e.adapter.fail(kResetDuringToolChange);
        fail(kResetDuringToolChange, false, false);
    }
}

// An alarm during a tool change or probe goes through fail(). Any other alarm fails the job and
// sets session_fault, which stops pump(), but leaves the session state and the window as they are.
void MachineController::process_alarm(const std::string& line) {
    StreamEngine& e = engine();
    if (!snapshot_.status) snapshot_.status = StatusReport{};
    snapshot_.status->state = "Alarm";
    e.cached.state = "Alarm";
    // An alarm line proves that the controller is talking, so it ends the connecting phase just as
    // a first status does.
    if (snapshot_.session == session_state::Connecting || snapshot_.session == session_state::Resetting) {
        snapshot_.session = session_state::Ready;
        event("session", "Machine status received; session ready", -1);
    }
    // Replies still owed to the auxiliary command are given up: window and queues are emptied
    // together, and the new session number makes receive() skip the rest of the chunk.
    if (e.auxiliary) {
        new_session_number();
        e.window.reset_for_new_session();
        clear_queues();
        e.reset_tool_change();
        e.auxiliary = false;
        e.motion_auxiliary = false;
    }
    const std::string message = "Firmware " + line;
    if (e.adapter.active() || e.probe_active) {
        fail(message, true, e.adapter.active());
        return;
    }
    e.session_fault = true;
    e.job_fault = true;
    snapshot_.job = JobState::Failed;
    snapshot_.message = message;
    e.boundary_reached = false;
    update_counters();
    event("fault", message, -1);
}

void MachineController::process_status(const std::string& line, TimePoint now) {
    StreamEngine& e = engine();
    if (e.probe_active) {
        e.probe.on_response(line, now);
        if (e.probe.failed()) {
            fail(e.probe.message(), true);
            return;
        }
    }
    const bool exclusive = exclusive_mode();
    // The strict result is needed even outside exclusive mode, since the work offset is taken only
    // from it. In exclusive mode a line that fails it never reaches cached.
    const std::optional<StatusReport> strict = parse_status_report(line);
    bool applied = false;
    if (!exclusive || strict) applied = GrblStatusParser::Apply(line, e.cached);
    // A rejected line breaks the run of idle samples and does not renew last_status_time. During a
    // job, a series of bad reports therefore ends in the status time-out.
    if ((exclusive && !strict) || !applied) {
        e.idle.reset();
        e.adapter.observe_status(line, now);
        event("invalid-status", line, -1);
        return;
    }
    if (exclusive) {
        snapshot_.status = *strict;
    } else {
        // Built from cached rather than from this line alone. tool_change is set only if the
        // controller reported the field, which keeps "not reported" distinct from "not active".
        StatusReport report;
        report.state = e.cached.state;
        if (e.cached.tool_change_reported) report.tool_change = e.cached.tool_change_active;
        if (!e.cached.reported_axes.empty()) {
            report.position = PositionReport{
                e.cached.position_source == "MPos" ? CoordinateBasis::Machine : CoordinateBasis::Work,
                e.cached.reported_axes};
        }
        if (strict && strict->work_offset) report.work_offset = strict->work_offset;
        snapshot_.status = std::move(report);
    }
    // Grbl sends the work offset only in some reports, so the last one received is kept until a
    // newer one arrives or a command that may change it is sent.
    if (strict && strict->work_offset) e.work_offset = strict->work_offset;
    snapshot_.raw_status = line;
    e.has_status = true;
    e.last_status_time = now;
    event("status", line, -1);

    const std::string state = base_of(snapshot_.status->state);
    // An acknowledged motion may still be running, so a motion auxiliary ends at a reported Idle
    // with nothing queued or in flight. Auxiliaries without motion end in
    // update_auxiliary_after_reply().
    if (e.auxiliary && e.motion_auxiliary && state == "Idle" && e.flights.empty() && e.manual.empty() &&
        e.priority.empty()) {
        e.auxiliary = false;
        e.motion_auxiliary = false;
    }
    if (snapshot_.session == session_state::Connecting || snapshot_.session == session_state::Resetting) {
        snapshot_.session = session_state::Ready;
        event("session", "Machine status received; session ready", -1);
    }
    // A faulted session still gets its snapshot updated above, but a status report does not bring
    // it back to Ready.
    if (snapshot_.session != session_state::Ready) return;

    const bool tc = tool_change_reported();
    if (!job_active() && e.window.empty() && !e.adapter.active()) e.idle.observe(line, now);
    if (state != "Idle" || tc) e.boundary_reached = false;
    // Only a tool change or probe faults at this point. For an ordinary running job, pump_job()
    // notices the Alarm before it sends the next line.
    if (job_active() && state == "Alarm") {
        if (e.adapter.active() || e.probe_active) {
            fail(kAlarmDuringOperation, true, e.adapter.active());
            return;
        }
    }
    // While probing, a reported tool change is accepted only if the adapter is in one of these
    // three phases; otherwise the probe would go on with a tool it did not expect.
    if (job_active() && tc && e.probe_active) {
        const ToolChangePhase phase = e.adapter.phase();
        if (phase != ToolChangePhase::WaitingStart && phase != ToolChangePhase::InProgress &&
            phase != ToolChangePhase::Confirming) {
            fail(kUnexpectedToolChange, true);
            return;
        }
    }
    e.adapter.observe_status(line, now);
    if (e.adapter.failed()) {
        fail(e.adapter.failure(), true);
        return;
    }
    // process_job_reply() sets this after a restoration line, and only a settled Idle releases it.
    // With restoration_count 3, single stepping continues at 1 and 2 acknowledged lines; at 3 the
    // test is false and normal streaming begins.
    if (e.stream_held) {
        if (e.window.empty() && !e.adapter.active()) {
            if (e.idle.observe(line, now)) {
                e.stream_held = false;
                e.single_step_restoration = snapshot_.acknowledged_lines < e.restoration_count;
            }
        }
        return;
    }
    if (snapshot_.job == JobState::Draining && e.window.empty() && !e.adapter.active()) {
        bool complete = false;
        // A checkpoint run needs the idle check to be satisfied, because reach_boundary() follows.
        // Any other job completes on one Idle report, or on Check, the state Grbl shows in check
        // mode, where nothing moves.
        if (e.checkpoint_run) {
            complete = e.idle.observe(line, now);
        } else {
            complete = state == "Idle" || state == "Check";
        }
        if (complete) {
            snapshot_.job = JobState::Complete;
            event("complete", "All commands acknowledged and fresh physical Idle confirmed", -1);
            if (e.checkpoint_run) reach_boundary(now);
        }
    }
}

// ---- Replies ---------------------------------------------------------------------------------

void MachineController::notify_ack(const std::string& command, const std::string& reply, bool is_error,
                                   TimePoint now, int value) {
    // Counters are refreshed before the event goes out, so a listener sees the bytes still pending
    // after this reply. value is the zero-based job line, or -1 for commands outside the program.
    step_time_ = now;
    update_counters();
    event(is_error ? "error-reply" : "ack", join_acknowledgement(command, reply, AcknowledgementOrder::CommandFirst),
          value);
}

// Callers take the answered flight off the list first, so an empty list means this was the last
// reply. A motion auxiliary ends here only on an error; after "ok" it lasts until process_status()
// sees Idle.
void MachineController::update_auxiliary_after_reply(bool error) {
    StreamEngine& e = engine();
    if (!e.auxiliary) return;
    if (error && e.motion_auxiliary) {
        e.auxiliary = false;
        e.motion_auxiliary = false;
    } else if (!e.motion_auxiliary && e.flights.empty() && e.manual.empty() && e.priority.empty()) {
        e.auxiliary = false;
        e.motion_auxiliary = false;
    }
}

void MachineController::process_reply(const std::string& line, TimePoint now) {
    StreamEngine& e = engine();
    const bool error = line != "ok";
    if (snapshot_.session != session_state::Ready || e.window.halted()) {
        event("ignored-reply", line, -1);
        return;
    }
    // $X has no entry in flights, so its reply is matched by id and text against what pump()
    // recorded. An error reply marks the unlock as Failed without faulting the session; a reply
    // owned by another command does fault it.
    if (snapshot_.unlock_phase == unlock_phase::AwaitingAck) {
        const std::optional<PendingCommand> owner = e.window.acknowledge();
        if (!owner || !e.unlock_written || owner->id != e.unlock_id || owner->text != "$X") {
            fail(kUnlockMismatch, true);
            return;
        }
        e.unlock_written = false;
        if (error) {
            snapshot_.unlock_phase = unlock_phase::Failed;
            snapshot_.message = line + " for $X";
        } else {
            snapshot_.unlock_phase = unlock_phase::Acknowledged;
            event("unlock", "Unlock acknowledged", -1);
        }
        notify_ack("$X", line, error, now, -1);
        return;
    }
    // Replies carry no id, so ownership rests on order: the window's oldest command and the first
    // flight are removed together and must have the same id. A mismatch means the two lists have
    // drifted apart, and later replies could not be assigned.
    const std::optional<PendingCommand> owner = e.window.acknowledge();
    if (!owner || e.flights.empty()) {
        event("unsolicited-reply", line, -1);
        return;
    }
    const StreamEngine::Flight flight = e.flights.front();
    e.flights.pop_front();
    if (flight.id != owner->id) {
        fail(kAckMismatch, true);
        return;
    }
    if (flight.manual) {
        // Line number 0 marks a manual command for the adapter. Job lines are passed as index + 1,
        // so the two cannot collide.
        if (classify_tool_command(owner->text) != ToolCommandKind::none) e.adapter.command_processed(0, !error, now);
        // A rejected manual command discards those queued behind it, so they do not run as if it
        // had succeeded. An auxiliary command leaves the queue alone.
        if (error && !flight.auxiliary) e.manual.clear();
        update_auxiliary_after_reply(error);
        notify_ack(owner->text, line, error, now, -1);
        if (error && e.adapter.active()) fail(line, true);
        return;
    }
    if (flight.priority) {
        if (error) e.priority.clear();
        update_auxiliary_after_reply(error);
        notify_ack(owner->text, line, error, now, -1);
        if (error && e.adapter.active()) fail(line, true);
        return;
    }
    // A probe flight's line is only a running count, not an index into the program, so it has to
    // be handled before process_job_reply() looks up a program line.
    if (flight.probe) {
        e.probe.on_ack(!error, now);
        if (error || e.probe.failed()) {
            notify_ack(owner->text, line, error, now, -1);
            fail(e.probe.failed() ? e.probe.message() : line, true);
            return;
        }
        ++snapshot_.acknowledged_lines;
        notify_ack(owner->text, line, error, now, -1);
        return;
    }
    process_job_reply(line, error, flight.line, now);
    (void)owner;
}

void MachineController::process_job_reply(const std::string& line, bool error, std::uint64_t index, TimePoint now) {
    StreamEngine& e = engine();
    const std::string& command = e.program[index];
    // Confirmed only when the controller accepts one of these two exact texts. A line that merely
    // contains G90 does not count, and neither does one that was rejected.
    if (!error && (command == "G90" || command == "G21 G90") && !e.probe.active()) e.probe.confirm_absolute_mode();
    snapshot_.acknowledged_lines = index + 1;
    notify_ack(command, line, error, now, static_cast<int>(index));
    e.adapter.command_processed(index + 1, !error, now);
    if (e.adapter.failed()) {
        fail(e.adapter.failure(), true);
        return;
    }
    // Lines already sent may still be in the controller's buffer, so a feed hold is sent to stop
    // motion, while session_fault keeps pump() from adding more. hold_requested prevents a second
    // hold. The session itself stays Ready unless the hold cannot be written.
    if (error) {
        e.session_fault = true;
        snapshot_.job = JobState::Failed;
        snapshot_.message = line + " for " + command;
        e.boundary_reached = false;
        if (!e.hold_requested) {
            e.hold_requested = true;
            if (!e.window.send_realtime(realtime_command::FeedHold)) {
                fail(e.window.halt_reason(), false);
                return;
            }
        }
        update_counters();
        event("fault", snapshot_.message, static_cast<int>(index));
        return;
    }
    // Holds the stream until process_status() sees a settled Idle. After the last line there is
    // nothing left to hold back, so the job goes straight on to the draining test.
    if (e.single_step_restoration && !e.adapter.active() && snapshot_.sent_lines < e.send_limit) {
        e.stream_held = true;
        e.idle.reset();
    }
    // Paused is included because the last replies can arrive during a pause. If a tool change is
    // still active here, the matching test in pump_job() can start the draining later.
    if (!e.session_fault && (e.program_end_sent || snapshot_.sent_lines >= e.send_limit) && e.window.empty() &&
        !e.adapter.active() && (snapshot_.job == JobState::Running || snapshot_.job == JobState::Paused)) {
        become_draining();
    }
}

// ---- Pump ---------------------------------------------------------------------------------------

bool MachineController::send_flight(const std::string& command, StreamEngineFlight flight, TimePoint now) {
    // Returns true only if the command was handed to the window. Callers remove it from their
    // queue after that, so a command that did not fit stays first in line for the next pump.
    StreamEngine& e = engine();
    const std::optional<std::uint64_t> id = e.window.try_send(command);
    if (!id) {
        // A command that merely does not fit waits; a halted window is a fault.
        if (e.window.halted()) fail(e.window.halt_reason(), true);
        return false;
    }
    flight.id = *id;
    flight.sent = now;
    e.flights.push_back(flight);
    event("tx", command, -1);
    return true;
}

// Decides what may be sent next: unlock, then probe, then priority commands, then job lines.
// Manual commands get their turn only when no job is active. Each early return leaves its work
// queued for a later call.
void MachineController::pump(TimePoint now) {
    StreamEngine& e = engine();
    if (e.receiving || e.session_fault) return;
    // A partly received line may change what should be sent next, so exclusive operations wait
    // until it is complete.
    if (exclusive_mode() && e.framer.buffered() != 0) return;
    // $X travels alone. It needs an empty window, and being unable to send it is a fault rather
    // than a reason to wait.
    if (snapshot_.unlock_phase == unlock_phase::Queued && snapshot_.session == session_state::Ready) {
        const std::optional<std::uint64_t> id = e.window.empty() ? e.window.try_send("$X") : std::nullopt;
        if (id) {
            e.unlock_id = *id;
            e.unlock_written = true;
            snapshot_.unlock_phase = unlock_phase::AwaitingAck;
            update_counters();
            event("tx", "$X", -1);
            event("unlock", "Unlock sent; waiting for acknowledgement", -1);
        } else {
            fail(e.window.halted() ? e.window.halt_reason() : std::string(kUnlockWindowBusy), true);
        }
        return;
    }
    if (unlock_phase::in_progress(snapshot_.unlock_phase)) return;
    if (e.probe_active) {
        probe_pump(now);
        return;
    }
    if (snapshot_.session != session_state::Ready || e.window.halted() || e.adapter.failed()) return;
    // A single-step command must be answered before anything else follows it, whichever queue it
    // came from.
    for (const PendingCommand& command : e.window.outstanding()) {
        if (requires_single_step(command.text)) return;
    }
    // A finished change leaves the adapter Confirming with nothing tracked.
    const ToolChangePhase phase = e.adapter.phase();
    if (e.adapter.active() && (phase == ToolChangePhase::WaitingStart || phase == ToolChangePhase::InProgress ||
                               phase == ToolChangePhase::Confirming)) {
        return;
    }
    // The controller reports a tool change that the adapter is not handling, so nothing is sent
    // into it.
    if (tool_change_reported() && !e.adapter.active()) return;

    // A manual command queued during a job waits for the job's end; the job
    // keeps streaming meanwhile.
    if (e.manual.empty() || job_active()) {
        for (const StreamEngine::Flight& flight : e.flights) {
            if (flight.manual) return;
        }
        while (!e.priority.empty()) {
            const std::string command = e.priority.front();
            // A single-step command waits for an empty window and then ends this round, so neither
            // another priority command nor a job line shares the window with it.
            const bool single = requires_single_step(command);
            if (single && !e.window.empty()) return;
            StreamEngine::Flight flight;
            flight.priority = true;
            if (!send_flight(command, flight, now)) return;
            e.priority.pop_front();
            update_counters();
            if (single) return;
        }
        pump_job(now);
        return;
    }
    // The window must be empty, and sending fills it, so manual commands go one per reply. This is
    // what lets an error drop the rest before they are sent.
    if (job_active() || !e.window.empty()) return;
    const StreamEngine::ManualCommand command = e.manual.front();
    const SendDecision decision = e.adapter.before_send(0, command.text, false, now);
    if (e.adapter.failed()) {
        fail(e.adapter.failure(), true);
        return;
    }
    if (decision == SendDecision::Hold) return;
    StreamEngine::Flight flight;
    flight.manual = true;
    flight.auxiliary = command.auxiliary;
    if (!send_flight(command.text, flight, now)) return;
    e.adapter.command_sent(0, now);
    e.manual.pop_front();
    update_counters();
}

// Sends lines until the window is full or a line demands a stop. sent_lines is the zero-based
// index of the next line, while the adapter counts from 1 and gets n + 1.
void MachineController::pump_job(TimePoint now) {
    StreamEngine& e = engine();
    while (snapshot_.job == JobState::Running && !e.stream_held && !e.program_end_sent &&
           snapshot_.sent_lines < e.send_limit) {
        if (base_state() == "Alarm") {
            snapshot_.job = JobState::Failed;
            e.session_fault = true;
            e.job_fault = true;
            snapshot_.message = kAlarmBeforeNext;
            update_counters();
            event("fault", kAlarmBeforeNext, -1);
            return;
        }
        // Restoration lines go one at a time: the next waits for the last
        // one's acknowledgement and a settled Idle.
        if (e.single_step_restoration && !e.window.empty()) break;
        const std::uint64_t n = snapshot_.sent_lines;
        const std::string& line = e.program[n];
        const bool single = requires_single_step(line);
        if (single && !e.window.empty()) break;
        const SendDecision decision = e.adapter.before_send(n + 1, line, !e.window.empty(), now);
        if (e.adapter.failed()) {
            fail(e.adapter.failure(), true);
            return;
        }
        if (decision == SendDecision::Hold) break;
        const std::optional<std::uint64_t> id = e.window.try_send(line);
        // Without a halt, the line simply does not fit. It keeps its index and is tried again once
        // a reply frees space.
        if (!id) {
            if (e.window.halted()) {
                fail(e.window.halt_reason(), true);
                return;
            }
            break;
        }
        StreamEngine::Flight flight;
        flight.id = *id;
        flight.line = n;
        flight.sent = now;
        e.flights.push_back(flight);
        // These commands can move the work origin, so the stored offset is no longer valid. "G55
        // X0" matches through "G5". A needless match costs little, because the next strict report
        // with an offset fills it in again.
        if (contains_any(line, {"G10", "G92", "G5"})) e.work_offset.reset();
        ++snapshot_.sent_lines;
        e.idle.reset();
        e.adapter.command_sent(n + 1, now);
        event("tx", line, static_cast<int>(n));
        const bool end = is_program_end_command(line);
        // Lines after a program end are not sent, even if send_limit has not been reached; the
        // draining tests accept either condition.
        if (end) e.program_end_sent = true;
        if (decision == SendDecision::Send || e.single_step_restoration || single || end) break;
    }
    // Also covers a run with nothing to send: with send_limit 0 the loop is skipped and the job
    // goes directly to Draining.
    if (snapshot_.job == JobState::Running &&
        (e.program_end_sent || snapshot_.sent_lines == e.send_limit) && e.window.empty() && !e.adapter.active()) {
        become_draining();
    }
    update_counters();
}

// ---- Probe pump -------------------------------------------------------------------------------------

void MachineController::probe_pump(TimePoint now) {
    StreamEngine& e = engine();
    if (snapshot_.session != session_state::Ready || snapshot_.job != JobState::Running || e.window.halted()) return;
    e.probe.tick(now);
    if (e.probe.failed()) {
        fail(e.probe.message(), true);
        return;
    }
    if (e.probe.finished()) {
        if (!e.window.empty()) return;
        const std::optional<ProbeResult>& result = e.probe.result();
        if (e.scan_running) {
            if (!result) {
                fail(kNoGridContact, true);
                return;
            }
            const LevelScanPlan& plan = e.scan_plan;
            const std::uint64_t i = e.point_index;
            // Points are visited in a serpentine, with odd rows running backwards, but stored row
            // by row. With 4 columns, point 5 is row 1, offset 1, so column 4 - 1 - 1 = 2 and its
            // height goes to index 6.
            const std::uint64_t row = i / plan.columns;
            const std::uint64_t offset = i % plan.columns;
            const std::uint64_t column = row % 2 == 0 ? offset : plan.columns - 1 - offset;
            e.heights[row * plan.columns + column] = result->work_z;
            // The first contact becomes work zero, so its machine height is the new Z offset. A
            // G92 cleared work_offset when it was sent; the offset saved at the start restores the
            // other axes before Z is replaced.
            if (i == 0 && plan.first_contact) {
                e.scan_work_offset_z = result->machine_z;
                if (!e.work_offset && e.probe_start_work_offset) e.work_offset = e.probe_start_work_offset;
                if (e.work_offset && e.work_offset->size() >= 3) (*e.work_offset)[2] = result->machine_z;
            }
            e.point_index = i + 1;
            snapshot_.probed_points = e.point_index;
            const std::uint64_t count = plan.rows * plan.columns;
            event("probe-point",
                  std::to_string(e.point_index) + "/" + std::to_string(count) + " Z=" + fixed6(result->work_z), -1);
            if (e.point_index < count) {
                // Uses the same serpentine rule for the next point. With 4 columns, point 6 is row
                // 1, offset 2, so column 1, and target_x is min_x plus one x_step.
                const std::uint64_t next_row = e.point_index / plan.columns;
                const std::uint64_t next_offset = e.point_index % plan.columns;
                const std::uint64_t next_column =
                    next_row % 2 == 0 ? next_offset : plan.columns - 1 - next_offset;
                ProbeRequest request;
                request.current_x = result->target_x;
                request.current_y = result->target_y;
                request.current_z = plan.safe_height;
                request.target_x = plan.min_x + static_cast<double>(next_column) * plan.x_step;
                request.target_y = plan.min_y + static_cast<double>(next_row) * plan.y_step;
                request.safe_z = plan.safe_height;
                request.depth = plan.depth;
                request.feed = plan.feed;
                // Only the first point may set the zero. Later points measure against it, using
                // the stored scan_work_offset_z.
                request.first_contact = false;
                request.work_offset_z = e.scan_work_offset_z;
                try {
                    e.probe.start_probe(request, now);
                } catch (const std::exception& error) {
                    fail(error.what(), true);
                }
                return;
            }
            e.level_map.emplace(plan.rows, plan.columns, plan.min_x, plan.min_y, plan.x_step, plan.y_step,
                                e.heights);
            // Reached only after the last point, when heights is completely filled and the level
            // map has been built from it.
            e.scan_running = false;
        } else if (result) {
            if (e.probe.operation() == ProbeCycle::Operation::Probe && e.probe.request().first_contact) {
                if (!e.work_offset && e.probe_start_work_offset) e.work_offset = e.probe_start_work_offset;
                if (e.work_offset && e.work_offset->size() >= 3) (*e.work_offset)[2] = result->machine_z;
            }
            snapshot_.probed_points = 1;
            event("probe-result", "Work contact Z=" + fixed6(result->work_z), -1);
        }
        e.probe_active = false;
        snapshot_.job = JobState::Complete;
        event("complete", "Probe operation completed with physical interlocks confirmed", -1);
        return;
    }
    if (!e.window.empty()) return;
    try {
        const std::optional<std::string> command = e.probe.take_command(now);
        if (!command) return;
        const std::optional<std::uint64_t> id = e.window.try_send(*command);
        // The window was empty just above, so a refusal cannot mean waiting for space and is
        // treated as a fault.
        if (!id) {
            fail(e.window.halted() ? e.window.halt_reason() : std::string(kProbeWindow), true);
            return;
        }
        StreamEngine::Flight flight;
        flight.id = *id;
        flight.line = snapshot_.sent_lines;
        flight.sent = now;
        flight.probe = true;
        // Grbl answers a G38 move only when the move ends, so its travel time is added to the
        // acknowledgement time-out.
        if (starts_with(*command, "G38")) flight.extra = ProbeCycle::travel_time(e.probe.request());
        e.flights.push_back(flight);
        if (command->find("G92") != std::string::npos) e.work_offset.reset();
        ++snapshot_.sent_lines;
        // The total follows the number sent, because probe commands are taken from the cycle one
        // by one instead of from a loaded program.
        snapshot_.total_lines = snapshot_.sent_lines;
        event("tx", *command, -1);
        update_counters();
    } catch (const std::exception& error) {
        fail(error.what(), true);
    }
}

// ---- Tick ---------------------------------------------------------------------------------------------

void MachineController::stream_tick(TimePoint now) {
    StreamEngine& e = engine();
    if (!e.transport_connected) return;
    if (now >= e.last_poll &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - e.last_poll) > policy_.status_poll_interval) {
        request_status(now);
        e.last_poll = now;
    }
    const int session = snapshot_.session;
    if (session == session_state::Connecting || session == session_state::Resetting) {
        if (policy_.status_timeout.count() >= 1 && now > e.session_start + policy_.status_timeout) {
            fail(kSessionTimeout, true);
        }
        return;
    }
    if (session != session_state::Ready) return;
    // Asks for build info once, and only while the machine is idle and its version or options are
    // unknown. It goes through the manual queue, so pump() applies the usual sending rules.
    if (policy_.query_build_info && !e.build_info_queried && !job_active() && !e.job_fault &&
        !has_manual_operation() && e.window.empty() && !e.adapter.active() && snapshot_.status &&
        base_state() == "Idle" && (capabilities_.version_major < 0 || !capabilities_.options_reported)) {
        e.build_info_queried = true;
        e.manual.push_back(StreamEngine::ManualCommand{"$I", false});
    }
    // A job needs recent feedback; having received no status at all counts as timed out.
    if (job_active() && policy_.status_timeout.count() >= 1 &&
        (!e.has_status || (now >= e.last_status_time && now - e.last_status_time > policy_.status_timeout))) {
        fail(kStatusTimeout, true);
        return;
    }
    e.adapter.tick(now, e.transport_connected);
    if (e.adapter.failed()) {
        fail(e.adapter.failure(), true);
        return;
    }
    if (e.probe_active && e.probe.active()) {
        e.probe.tick(now);
        if (e.probe.failed()) {
            fail(e.probe.message(), true);
            return;
        }
    }
    // The acknowledgement clock stands still while the job is held.
    const bool held = snapshot_.job == JobState::Paused || e.hold_requested;
    if (policy_.ack_timeout.count() >= 1 && !e.flights.empty() && !held) {
        // Replies come in send order, so the first flight has waited longest and checking it
        // covers the rest.
        const StreamEngine::Flight& oldest = e.flights.front();
        const ToolChangePhase phase = e.adapter.phase();
        // A tool command may stay unanswered for as long as the change takes, so its wait is not
        // timed except in the Draining and WaitingIdle phases. The size test comes before the
        // lookup in program because && stops at the first false term.
        const bool tool_change_wait = !e.probe_active && !oldest.manual && !oldest.priority && !oldest.probe &&
                                      oldest.line < e.program.size() &&
                                      classify_tool_command(e.program[oldest.line]) != ToolCommandKind::none &&
                                      e.adapter.active() && phase != ToolChangePhase::Draining &&
                                      phase != ToolChangePhase::WaitingIdle;
        if (!tool_change_wait && now >= oldest.sent && now - oldest.sent > policy_.ack_timeout + oldest.extra) {
            fail(kAckTimeout, true);
            return;
        }
    }
    pump(now);
}

// ---- Faults -----------------------------------------------------------------------------------------------

void MachineController::fail(const std::string& message, bool hold, bool tool_change_related) {
    StreamEngine& e = engine();
    // The first fault stands: once the session is Faulted, later calls change nothing, so the
    // original message is kept.
    if (snapshot_.session == session_state::Disconnected || snapshot_.session == session_state::Faulted) return;
    bool recover = false;
    bool repeated = false;
    // A tool change fault can leave the session usable, provided the window is certain about what
    // was delivered. recover is set for the first such fault only; a different one afterwards
    // faults the session.
    if (!e.window.delivery_uncertain() && (e.adapter.failed() || (tool_change_related && e.adapter.active()))) {
        if (e.tool_change_fault_latch) {
            // The adapter keeps its failure until a reset: the same failure
            // seen again is not a new fault. Any other fault is reported.
            if (message == e.tool_change_fault_text) return;
            repeated = true;
        } else {
            e.tool_change_fault_latch = true;
            e.tool_change_fault_text = message;
            recover = true;
        }
    }
    snapshot_.message = message;
    e.session_fault = true;
    e.fault_was_tool_change = tool_change_related;
    if (snapshot_.unlock_phase >= 1 && snapshot_.unlock_phase <= 6) snapshot_.unlock_phase = unlock_phase::Failed;
    snapshot_.session = session_state::Faulted;
    snapshot_.job = JobState::Failed;
    e.boundary_reached = false;
    // The window is halted even when recovery follows; the reset below then starts it afresh,
    // along with empty queues.
    e.window.halt(message);
    if (e.adapter.active()) e.adapter.fail(message);
    if (recover) {
        // The session becomes Ready again, or Connecting if no status has arrived yet.
        // session_fault stays set, so pump() still sends nothing.
        e.window.reset_for_new_session();
        clear_queues();
        snapshot_.session = e.has_status ? session_state::Ready : session_state::Connecting;
        if (tool_change_related) e.job_fault = true;
    }
    e.idle.reset();
    e.probe.abort(message);
    end_probe_operation();
    // One hold is sent per fault situation, tracked by hold_requested. A second, different tool
    // change fault sends another one even though the first is still noted.
    if (hold && e.transport_connected && (!e.hold_requested || repeated)) {
        e.hold_requested = true;
        e.window.send_realtime(realtime_command::FeedHold);
    }
    update_counters();
    // Announced last, so a listener sees the final session, job and counter values.
    event("fault", message, -1);
}

}  // namespace palvorin::driver

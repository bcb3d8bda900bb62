// The operation facade over a controller in transport mode: gates from the
// session snapshot, commands through the controller's queues, results from
// its events.
#include <cmath>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "controller/cnc_command_builder.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/gcode_parser.hpp"
#include "controller/grbl_settings.hpp"
#include "controller/grbl_status_parser.hpp"
#include "gcode/program_normalization.hpp"
#include "session/acknowledgement_text.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

namespace palvorin::driver {
namespace {

// Counted on the prepared text without a line end; a command of exactly this length is still
// accepted.
constexpr std::size_t kMaxMdiLength = 126;
constexpr const char* kInvalidProbeSettings = "Invalid probe settings";
constexpr const char* kNoSettings = "No GRBL settings returned";

// A paused job is not active; stream_availability treats it separately as held.
bool is_active(JobState state) { return state == JobState::Running || state == JobState::Draining; }

}  // namespace

// Probe and frame use these lines both as what is sent and as the queue of expected replies. A
// blank entry would raise the total and wait for an acknowledgement that matches it.
std::vector<std::string> VeskMachineControls::builder_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    std::string line;
    while (std::getline(input, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

namespace {

void fail_operation(VeskOperationResult& result, const std::string& reason) {
    // Only a Running operation can fail, so a finished result keeps its outcome and a second call
    // changes nothing: the first reason stays.
    if (result.state != OperationState::Running) return;
    result.state = OperationState::Failed;
    result.message = reason;
    // A read that did not finish must not leave text that could be taken for a full export.
    if (result.operation == "read") result.content.clear();
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The formatted time takes 19 characters plus the terminator for a four-digit year, so it
    // fits.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Starts from a default GrblState, so values applied from earlier status reports do not carry over
// into the new state.
GrblState fresh_state(const char* text) {
    GrblState state;
    state.state = text;
    return state;
}

}  // namespace

// A failed tool change keeps the machine busy even with nothing left in the window, which closes
// the gates for new work until the failure is cleared.
bool VeskMachineControls::stream_busy() const {
    return controller_.has_manual_operation() || controller_.window_busy() || controller_.tool_change_active() ||
           controller_.tool_change_failed();
}

bool VeskMachineControls::pending() const {
    if (!controller_.transport_mode()) return false;
    // Wider than stream_busy: a tool change that the controller reports counts too, even when none
    // is tracked here.
    return stream_busy() || controller_.tool_change_reported();
}

ControlAvailability VeskMachineControls::stream_availability() const {
    const std::string s = base_state();
    const bool connected = controller_.connected();
    const bool busy = stream_busy();
    // Includes everything in `busy`, so a gate that tests `tc` needs no separate busy test.
    const bool tc = busy || controller_.tool_change_reported();
    const JobState job = controller_.snapshot().job;
    const bool held = job == JobState::Paused || controller_.job_fault_latched();
    const bool faulted = controller_.session_fault_latched();
    const bool running = is_active(job);
    // The common condition for new manual work: a connection, nothing outstanding, no fault, and
    // no job running or paused.
    const bool ready = connected && !busy && !faulted && !held && !tc && !running;
    // Hold and Door count as moving because the machine is in the middle of something, even if it
    // stands still.
    const bool moving = s == "Run" || s == "Hold" || s == "Door" || s == "Home" || s == "Jog";
    const bool have_program = program_ && !program_->empty();

    ControlAvailability flags;
    // A program may be loaded with no connection at all. While connected, the state must not be
    // one of the moving ones, but Alarm, for example, does not prevent it.
    flags.load = !busy && !tc && !held && !running && (!connected || !moving);
    // Jog is accepted beside Idle so that another jog can be sent while the last one still moves,
    // once nothing is outstanding.
    flags.jog = ready && (s == "Idle" || s == "Jog");
    flags.jog_cancel = connected && s == "Jog";
    // A latched fault blocks homing and unlocking until a reset.
    flags.home = connected && !faulted && !tc && !running && (s == "Idle" || s == "Alarm");
    flags.unlock = flags.home;
    // Needs only the connection, because a reset is the way out of a fault that blocks homing and
    // unlocking.
    flags.reset = connected;
    flags.set_zero = ready && s == "Idle";
    flags.probe = flags.set_zero;
    flags.config = flags.set_zero;
    flags.mdi = ready && (s == "Idle" || s == "Alarm" || s == "Check");
    // Laser and spindle exclude each other: this gate wants the spindle off, and the next one
    // additionally wants the laser off.
    flags.laser = ready && !spindle_on_ && (s == "Idle" || s == "Hold");
    flags.spindle = flags.laser && !laser_on_;
    // The laser may still be on here; start() then sends "M5" first and defers the program.
    flags.start = connected && !held && !faulted && !tc && !running && have_program && s == "Idle";
    flags.pause = connected && (running || s == "Run") && !controller_.pause_blocked_by_tool_change();
    // A held job can be resumed from Idle as well, as a pause may leave the machine there. Idle
    // with no held job offers no resume.
    flags.resume = connected && !faulted && !controller_.tool_change_awaiting_completion() &&
                   !controller_.tool_change_failed() && !controller_.tool_change_reported() &&
                   (s == "Hold" || s == "Door" || (held && s == "Idle"));
    // Open whenever there is something to end: an idle machine with nothing outstanding is ready
    // and gives false, while a jog gives true through `moving` even when everything has been
    // acknowledged.
    flags.stop = connected && (!ready || moving);
    // bounds_ is part of the gate because stream_frame dereferences it without another test.
    flags.frame = connected && !running && bounds_ && !held && !faulted && !tc && s == "Idle";
    return flags;
}

// ---- Program and connection ------------------------------------------------------------

bool VeskMachineControls::stream_load_program(std::shared_ptr<const std::vector<std::string>> program,
                                              const std::string& raw_text) {
    if (!stream_availability().load || !program) return false;
    // Runs before any member changes, so an exception leaves the former program and its bounds in
    // place.
    if (!program->empty()) validate_program(*program, controller_.receive_window());
    // This text serves only to find the bounds; what gets streamed later is the line vector.
    std::string text = raw_text;
    if (text.empty()) {
        for (std::size_t i = 0; i < program->size(); ++i) {
            if (i != 0) text += '\n';
            text += (*program)[i];
        }
    }
    std::istringstream input(text);
    const GCodeParser::ParseResult parsed = GCodeParser::Parse(input, true, true);
    program_ = std::move(program);
    // Without the reset, a program that yields no bounds would be framed with the box of the one
    // before it.
    if (parsed.has_bounds) {
        bounds_ = std::array<float, 4>{parsed.min_x, parsed.max_x, parsed.min_y, parsed.max_y};
    } else {
        bounds_.reset();
    }
    // An earlier frame result belongs to the old bounds, and its queue must not match replies for
    // the new program.
    frame_result_ = VeskOperationResult{};
    frame_queue_.clear();
    frame_acknowledged_ = false;
    controller_.clear_loaded_program_fault();
    return true;
}

void VeskMachineControls::stream_disconnected() {
    fail_operation(probe_result_, "Disconnected");
    fail_operation(frame_result_, "Disconnected");
    fail_operation(configuration_result_, "Disconnected");
    clear_auxiliary("Disconnected");
    laser_on_ = false;
    // The frame record ends up blank, whereas a probe or configuration operation that was running
    // stays Failed with "Disconnected".
    frame_result_ = VeskOperationResult{};
    cached_ = fresh_state("Disconnected");
}

// Ends every auxiliary operation at once. Emptying the queues keeps late replies from matching,
// and dropping the deferred start keeps a late "M5" reply from launching the program. It also
// clears the probe calibration, so a caller that wants to keep that must save it beforehand.
void VeskMachineControls::clear_auxiliary(const std::string& reason) {
    fail_operation(probe_result_, reason);
    fail_operation(frame_result_, reason);
    fail_operation(configuration_result_, reason);
    probe_queue_.clear();
    frame_queue_.clear();
    configuration_queue_.clear();
    collected_lines_.clear();
    probe_calibrated_ = false;
    start_deferred_ = false;
    probe_acknowledged_ = false;
    frame_acknowledged_ = false;
    controller_.set_auxiliary_flags(false, false);
}

// The first flag says that some operation runs, the second that it moves the machine: a probe or
// frame gives (true, true), a configuration read or write (true, false).
void VeskMachineControls::sync_auxiliary_flags() {
    const bool motion = probe_result_.state == OperationState::Running || frame_result_.state == OperationState::Running;
    controller_.set_auxiliary_flags(motion || configuration_result_.state == OperationState::Running, motion);
}

// Dereferences program_, so the caller must have checked it: start() does so through its gate,
// process_ack directly.
void VeskMachineControls::start_program(TimePoint now) {
    controller_.execute(*program_, now);
}

// ---- Operations --------------------------------------------------------------------------------

bool VeskMachineControls::stream_stop(TimePoint now, bool reset) {
    // Both values are read now because clear_auxiliary fails a running probe and clears the
    // calibration.
    const bool calibrated = probe_calibrated_;
    const bool probe_running = probe_result_.state == OperationState::Running;
    if (reset) {
        controller_.reset(now);
    } else {
        controller_.stop(now);
    }
    cached_ = fresh_state("Connecting");
    clear_auxiliary(reset ? "Reset" : "Stopped");
    laser_on_ = false;
    // The reset stops the spindle.
    spindle_on_ = false;
    spindle_off_pending_ = false;
    // A probe that was cut short leaves no valid calibration; with no probe running, a stop or
    // reset keeps the one there was.
    probe_calibrated_ = probe_running ? false : calibrated;
    return true;
}

bool VeskMachineControls::stream_set_spindle(bool on, int speed, TimePoint now) {
    if (on) {
        if (!stream_availability().spindle) return false;
        controller_.send_manual_sequence(builder_lines(CncCommandBuilder::BuildSpindleOnCommand(speed)), now, true,
                                         false, false);
        // Set when the command is handed over, not when it is acknowledged, so the laser gate
        // closes at once.
        spindle_on_ = true;
        spindle_off_pending_ = false;
        return true;
    }
    // The spindle counts as off only once its "M5" is acknowledged (or a
    // reset, stop or alarm stopped it): nothing queued, nothing reported.
    if (!spindle_on_ || !controller_.connected()) return false;
    controller_.send_manual_sequence({"M5"}, now, true, true, false);
    // Tells process_ack that the coming "M5" reply concerns the spindle and not just the laser. It
    // is set only while spindle_on_ is true and is cleared whenever that flag is.
    spindle_off_pending_ = true;
    return true;
}

bool VeskMachineControls::stream_mdi(const std::string& text, TimePoint now) {
    if (!stream_availability().mdi) return false;
    // The checks below apply to the prepared text, since that is what gets sent.
    const std::string prepared = GCodeParser::PrepareCommand(text);
    // A line break inside the text would put several commands on the wire while only one is
    // tracked.
    if (prepared.empty() || prepared.find_first_of("\r\n") != std::string::npos || prepared.size() > kMaxMdiLength) {
        return false;
    }
    // The gate also admits Alarm and Check, but a tool change may begin only from Idle.
    if (CncStreamingPolicy::IsToolChangeCommand(prepared) && base_state() != "Idle") return false;
    controller_.send_manual(prepared, now);
    return true;
}

bool VeskMachineControls::stream_z_probe(float plate_thickness, float max_travel, TimePoint now) {
    if (!stream_availability().probe) return false;
    // Bad values replace the record with a failure, so a caller that polls sees the reason. A
    // closed gate, by contrast, returned above without touching the record.
    if (!std::isfinite(plate_thickness) || plate_thickness <= 0.0f || !std::isfinite(max_travel) ||
        max_travel <= 0.0f) {
        probe_result_ = VeskOperationResult{};
        probe_result_.operation = "probe";
        probe_result_.state = OperationState::Failed;
        probe_result_.message = kInvalidProbeSettings;
        return false;
    }
    const std::vector<std::string> lines =
        builder_lines(CncCommandBuilder::BuildZProbeCommand(plate_thickness, max_travel));
    // Sent before the record changes: if this throws, no probe is shown as Running.
    controller_.send_manual_sequence(lines, now, false, false, false);
    probe_result_ = VeskOperationResult{};
    probe_result_.operation = "probe";
    probe_result_.state = OperationState::Running;
    probe_result_.total = lines.size();
    probe_queue_.assign(lines.begin(), lines.end());
    // Completion takes two steps: the last acknowledgement sets this flag, and only an Idle status
    // after that completes the probe.
    probe_acknowledged_ = false;
    probe_calibrated_ = false;
    controller_.set_auxiliary_flags(true, true);
    // The last status may still say Idle, although motion has now been requested.
    controller_.hint_machine_state("Run");
    return true;
}

bool VeskMachineControls::stream_frame(TimePoint now) {
    if (!stream_availability().frame) return false;
    const std::array<float, 4> box = *bounds_;
    std::string joined;
    // Parts are joined and then split again, so a part that holds several lines or brings its own
    // newline still yields one entry per command.
    for (const std::string& part : CncCommandBuilder::BuildFrameCommands(box[0], box[1], box[2], box[3])) {
        joined += part;
        joined += '\n';
    }
    const std::vector<std::string> lines = builder_lines(joined);
    controller_.send_priority_sequence(lines, now);
    frame_result_ = VeskOperationResult{};
    frame_result_.operation = "frame";
    frame_result_.state = OperationState::Running;
    frame_result_.total = lines.size();
    frame_queue_.assign(lines.begin(), lines.end());
    frame_acknowledged_ = false;
    controller_.set_auxiliary_flags(true, true);
    controller_.hint_machine_state("Run");
    return true;
}

bool VeskMachineControls::stream_read_configuration(TimePoint now) {
    if (!stream_availability().config) return false;
    controller_.send_manual_sequence({"$$"}, now, false, false, false);
    configuration_result_ = VeskOperationResult{};
    configuration_result_.operation = "read";
    configuration_result_.state = OperationState::Running;
    // The whole read is one command: the settings arrive as message events and are gathered until
    // "$$" is acknowledged.
    configuration_result_.total = 1;
    configuration_queue_ = {"$$"};
    collected_lines_.clear();
    controller_.set_auxiliary_flags(true, false);
    return true;
}

bool VeskMachineControls::stream_write_configuration(const std::vector<GrblMachineSetting>& settings, TimePoint now) {
    if (!stream_availability().config || settings.empty()) return false;
    // Every value is checked before anything is sent. If $100 is fine and $110 is not, neither is
    // written, and the failure message begins with "$110: ".
    for (const GrblMachineSetting& setting : settings) {
        std::string error;
        if (!ValidateGrblSettingValue(setting.number, setting.value, error)) {
            configuration_result_ = VeskOperationResult{};
            configuration_result_.operation = "write";
            configuration_result_.state = OperationState::Failed;
            configuration_result_.message = "$" + std::to_string(setting.number) + ": " + error;
            return false;
        }
    }
    std::vector<std::string> commands;
    for (const GrblMachineSetting& setting : settings) {
        commands.push_back("$" + std::to_string(setting.number) + "=" + setting.value);
    }
    controller_.send_manual_sequence(commands, now, false, false, true);
    configuration_result_ = VeskOperationResult{};
    configuration_result_.operation = "write";
    configuration_result_.state = OperationState::Running;
    configuration_result_.total = commands.size();
    // Holds the exact command texts, because process_ack compares each reply's command with the
    // front entry.
    configuration_queue_.assign(commands.begin(), commands.end());
    collected_lines_.clear();
    controller_.set_auxiliary_flags(true, false);
    return true;
}

// ---- Events -----------------------------------------------------------------------------------------

void VeskMachineControls::stream_observe(const MachineEvent& event, TimePoint now) {
    // Numbered events must rise: after 7, another 7 or a 5 is dropped as already handled. Sequence
    // 0 marks an unnumbered event, which is always processed.
    if (event.sequence != 0) {
        if (event.sequence <= last_sequence_) return;
        last_sequence_ = event.sequence;
    }
    if (event.kind == "tx") {
        // The calibration was measured with the old tool, so it ends as soon as the change command
        // is written, whatever the reply.
        if (CncStreamingPolicy::IsToolChangeCommand(event.text)) probe_calibrated_ = false;
    } else if (event.kind == "ack" || event.kind == "error-reply") {
        // Only the stream engine's events reach here: command first.
        if (event.text.find(kAcknowledgementJoint) != std::string::npos) {
            const AcknowledgementParts parts = split_acknowledgement(event.text, AcknowledgementOrder::CommandFirst);
            process_ack(parts.command, parts.reply, event.kind == "error-reply", now);
        }
    } else if (event.kind == "state-hint") {
        cached_.state = base_state();
    } else if (event.kind == "status") {
        if (!GrblStatusParser::Apply(event.text, cached_)) return;
        // Idle alone proves nothing, since it may have been reported before the motion began. It
        // completes an operation only after all of its commands were acknowledged.
        if (cached_.state.substr(0, cached_.state.find(':')) == "Idle") {
            if (probe_result_.state == OperationState::Running && probe_acknowledged_) {
                probe_result_.state = OperationState::Completed;
                probe_acknowledged_ = false;
                // The one place where a calibration becomes valid: the probe was acknowledged in
                // full and the machine has come to rest.
                probe_calibrated_ = true;
            }
            if (frame_result_.state == OperationState::Running && frame_acknowledged_) {
                frame_result_.state = OperationState::Completed;
                frame_acknowledged_ = false;
            }
        }
    } else if (event.kind == "startup") {
        // The controller has restarted, so replies to earlier commands will not come, and laser
        // and spindle no longer have the state they were given.
        clear_auxiliary("Controller reset");
        laser_on_ = false;
        spindle_on_ = false;
        spindle_off_pending_ = false;
        cached_ = fresh_state("Connecting");
    } else if (event.kind == "fault") {
        // When it is unknown whether a command arrived, later replies could no longer be paired
        // with commands, so the session is ended as a lost connection. Returning early is fine for
        // the auxiliary flags, as clear_auxiliary has already set both to false.
        if (controller_.delivery_uncertain() && controller_.connected()) {
            controller_.disconnected(event.text, true);
            stream_disconnected();
            return;
        }
        const bool alarm = event.text.find("ALARM:") != std::string::npos;
        // Another kind of fault on a live connection leaves running operations to be settled by
        // their own replies.
        if (alarm || !controller_.connected()) {
            // Saved for the same reason as in stream_stop: clear_auxiliary overwrites both.
            const bool probe_running = probe_result_.state == OperationState::Running;
            const bool calibrated = probe_calibrated_;
            clear_auxiliary(event.text);
            laser_on_ = false;
            if (alarm) {
                cached_.state = "Alarm";
                probe_calibrated_ = probe_running ? false : calibrated;
                // An alarm stops the spindle.
                spindle_on_ = false;
                spindle_off_pending_ = false;
            }
        }
    } else if (event.kind == "message") {
        // Lines are collected only during a read; those that are not settings are sorted out when
        // "$$" is acknowledged.
        if (configuration_result_.state == OperationState::Running && configuration_result_.operation == "read") {
            collected_lines_.push_back(event.text);
        }
    }
    // An event may have started or ended an operation, so the controller's flags are derived again
    // from the records.
    sync_auxiliary_flags();
}

void VeskMachineControls::process_ack(const std::string& command, const std::string& reply, bool is_error,
                                      TimePoint now) {
    if (CncCommandBuilder::IsLaserOnCommand(command) && !is_error) laser_on_ = true;
    // "M5" serves laser and spindle alike, and the pending flag tells whether the spindle was
    // meant. After an error reply the spindle still counts as on, so it can be switched off again.
    if (command == "M5" && spindle_off_pending_) {
        spindle_off_pending_ = false;
        if (!is_error) spindle_on_ = false;
    }
    if (CncCommandBuilder::IsLaserOffCommand(command)) {
        if (is_error) {
            // The laser may still be burning, so the waiting program is dropped.
            start_deferred_ = false;
        } else {
            laser_on_ = false;
            if (start_deferred_) {
                // Cleared before the tests, so one request leads to at most one start. The
                // conditions are checked again because the machine may have changed since start()
                // was called; if they no longer hold, the start is given up, not postponed.
                start_deferred_ = false;
                if (!controller_.has_manual_operation() && !controller_.window_busy() &&
                    !controller_.tool_change_active() && !controller_.tool_change_failed() &&
                    !controller_.tool_change_reported() && base_state() == "Idle" && program_) {
                    start_program(now);
                }
            }
        }
    }
    // Replies are expected in sending order, so only the front entry is compared; a command that
    // differs from it belongs to something else.
    if (!probe_queue_.empty() && probe_queue_.front() == command) {
        probe_queue_.pop_front();
        if (is_error) {
            fail_operation(probe_result_, reply);
            // The first error ends the probe. With the queue empty, replies to its remaining lines
            // match nothing.
            probe_queue_.clear();
            probe_calibrated_ = false;
        } else {
            ++probe_result_.completed;
            // With three lines, `completed` goes 1, 2, 3, and the third reply sets this flag; the
            // record stays Running until Idle is reported.
            if (probe_queue_.empty()) probe_acknowledged_ = true;
        }
    }
    if (!frame_queue_.empty() && frame_queue_.front() == command) {
        frame_queue_.pop_front();
        if (is_error) {
            fail_operation(frame_result_, reply);
            // As with the probe, one error ends the frame and later replies to its lines are
            // ignored.
            frame_queue_.clear();
            frame_acknowledged_ = false;
        } else {
            ++frame_result_.completed;
            if (frame_queue_.empty()) frame_acknowledged_ = true;
        }
    }
    if (!configuration_queue_.empty() && configuration_queue_.front() == command) {
        configuration_queue_.pop_front();
        VeskOperationResult& result = configuration_result_;
        // A write carries on past errors. With three settings of which the second is rejected,
        // `completed` still reaches 3, the message holds that one command and its reply, and the
        // last reply turns the state to Failed.
        if (result.operation == "write") {
            ++result.completed;
            if (is_error) {
                if (!result.message.empty()) result.message += "\n";
                result.message += command + ": " + reply;
            }
            // The message doubles as the error record: if it is still empty after the last reply,
            // every setting was accepted.
            if (configuration_queue_.empty()) result.state = result.message.empty() ? OperationState::Completed : OperationState::Failed;
        } else if (is_error) {
            result.state = OperationState::Failed;
            result.content.clear();
            result.message = reply;
        } else {
            std::vector<GrblMachineSetting> read;
            for (const std::string& line : collected_lines_) {
                GrblMachineSetting setting;
                // Collected lines that do not parse as a setting are skipped, so unrelated
                // messages do not spoil the read.
                if (ParseGrblSettingLine(line, setting)) read.push_back(setting);
            }
            // An acknowledged read without a single setting counts as a failure, not as an empty
            // configuration.
            if (read.empty()) {
                fail_operation(result, kNoSettings);
                return;
            }
            // The header lines start with "#", and each setting follows on its own line, such as
            // "$110=500".
            std::string content = "# Brenvia Control GRBL machine configuration\n# Exported: " + local_time_text() +
                                  "\n# Port: " + port_ + "\n# Baudrate: " + std::to_string(baud_) + "\n\n";
            for (const GrblMachineSetting& setting : read) {
                content += "$" + std::to_string(setting.number) + "=" + setting.value + "\n";
            }
            result.content = content;
            std::string error;
            std::vector<GrblMachineSetting> settings;
            // The finished text is parsed back, so the settings handed out are the ones the
            // exported text really yields; if it does not parse, the read fails with the parser's
            // message.
            if (ParseGrblConfigurationText(content, settings, error)) {
                result.settings = std::move(settings);
                result.state = OperationState::Completed;
                result.completed = 1;
                result.message.clear();
            } else {
                result.state = OperationState::Failed;
                result.message = error;
            }
        }
    }
}

}  // namespace palvorin::driver

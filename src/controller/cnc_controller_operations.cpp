// Single machine operations of the controller and the gates that admit them.

#include <cmath>
#include <stdexcept>

#include "controller/cnc_command_builder.hpp"
#include "controller/cnc_controller.hpp"
#include "controller/cnc_streaming_policy.hpp"
#include "controller/gcode_parser.hpp"
#include "controller/grbl_realtime_byte.hpp"
#include "controller/grbl_settings.hpp"
#include "controller/i18n.hpp"

namespace {

using grbl_realtime::kCycleStart;
using grbl_realtime::kFeedHold;
using grbl_realtime::kJogCancel;
using grbl_realtime::kSoftReset;
using grbl_realtime::kStatusQuery;

bool InRange(std::uint8_t byte, std::uint8_t first, std::uint8_t last) { return byte >= first && byte <= last; }

}  // namespace

// ---- Realtime bytes and reset ------------------------------------------------------

bool CncController::SendRealtimeCmdLocked(std::uint8_t byte) {
    // A closed port with the connected flag still set means the link was lost, so the failure
    // handling runs here. With the flag already clear there is nothing left to tear down.
    if (!serial.isOpen()) {
        if (connected) HandleSerialFailureLocked(Tf("log.serial_no_longer_open"));
        return false;
    }
    try {
        // A status request's answer time counts from before it goes out:
        // the board may answer as soon as it is written.
        const TimePoint written_at = byte == kStatusQuery ? Now() : TimePoint{};
        // A write that takes no byte is turned into an exception, so it ends in the same failure
        // handling as an error thrown by the port.
        if (serial.write(&byte, 1) < 1) throw std::runtime_error("Incomplete realtime serial write");
        // These four bytes can start, stop or cut short motion. A report asked for earlier may
        // still describe the machine before the byte acted, so the mark moves to reports requested
        // from here on.
        if (byte == kSoftReset || byte == kFeedHold || byte == kCycleStart || byte == kJogCancel) {
            written_report = status_requests.ReportAskedFromNow();
        }
        switch (byte) {
        case kSoftReset:
            AddLog("Ctrl+X", true, -1);
            break;
        case kFeedHold:
            AddLog("!", true, -1);
            HoldOrCycleStartWrittenLocked(byte);
            break;
        case kCycleStart:
            AddLog("~", true, -1);
            HoldOrCycleStartWrittenLocked(byte);
            break;
        case kStatusQuery:
            status_requests.Asked(written_at);
            if (log.IsDetailedLoggingEnabled()) AddLog("?", true, -1);
            break;
        case kJogCancel:
            AddLog(Tf("log.jog_cancel"), true, -1, "log.jog_cancel");
            break;
        default:
            break;
        }
        return true;
    } catch (const std::exception& error) {
        HandleSerialFailureLocked(error.what());
    } catch (...) {
        HandleSerialFailureLocked(Tf("log.serial_write_unknown"));
    }
    // Reached only after a failed write. The exception ends here and callers see false, whereas
    // SendCheckpointCommand passes its exception on.
    return false;
}

bool CncController::SendRealtimeCmd(std::uint8_t byte) {
    // Handed over before the lock is taken: SoftReset locks the same mutex, and a std::mutex
    // cannot be locked twice by one thread.
    if (byte == kSoftReset) return SoftReset();
    std::lock_guard<std::mutex> lock(mutex);
    if (byte == kCycleStart) {
        if (StopRunningLocked()) {
            // A cycle start would set the held machine moving again.
            NoteLocked("log.stop_resume_blocked");
            return false;
        }
        // The same conditions close CanResumeJobLocked. A cycle start sent here directly must not
        // get past a halted job or an unfinished tool change.
        if (IsStreamHalted(job_phase) || barrier.IsAwaitingCompletion() || barrier.state == ToolChangeBarrier::Failed ||
            IsToolChangeInForce(grbl_state)) {
            NoteLocked("log.tool_change_resume_blocked");
            return false;
        }
    } else if (byte == kFeedHold) {
        // True then means the request was dealt with through the tool change's failure; the write
        // at the end of this method is not reached.
        if (barrier.IsAwaitingCompletion()) {
            // The tool change fails, and its failure holds the machine.
            FailToolChangeLocked(kFeedHoldToolChangeMessage);
            return true;
        }
    } else if (byte == kStatusQuery) {
        // A report is on its way already (or follows our reset's banner):
        // one request at a time, so that each report answers a known one.
        if (!MayAskStatusLocked(Now())) return true;
    } else if (InRange(byte, 0x90, 0x94)) {
        // 0x90 to 0x94 are GRBL's feed override bytes; 0x91, for example, asks for 10% more. Any
        // capability value other than Supported refuses them.
        if (capabilities.FeedOverride() != CapabilitySupport::Supported) {
            NoteLocked("log.override_unsupported");
            return false;
        }
    } else if (InRange(byte, 0x99, 0x9E)) {
        // 0x99 to 0x9E are the spindle counterparts, the last one toggling the spindle stop during
        // a hold. They depend on a capability of their own.
        if (capabilities.SpindleOverride() != CapabilitySupport::Supported) {
            NoteLocked("log.override_unsupported");
            return false;
        }
    }
    return SendRealtimeCmdLocked(byte);
}

bool CncController::SoftReset() {
    std::lock_guard<std::mutex> lock(mutex);
    // The byte goes out first. If the write fails, ResetLocked is not run, and the link failure
    // has already been handled by SendRealtimeCmdLocked.
    if (!PortConnectedLocked() || !SendRealtimeCmdLocked(kSoftReset)) return false;
    ResetLocked(ResetCause::SoftReset);
    return true;
}

// ---- Motion and manual commands --------------------------------------------------

void CncController::Jog(float x, float y, float z, int feed) {
    const std::string command = CncCommandBuilder::BuildJogCommand(x, y, z, feed);
    std::lock_guard<std::mutex> lock(mutex);
    // An empty string from the builder counts as a refusal, just like a closed gate, and nothing
    // is queued.
    if (command.empty() || !CanJogLocked()) {
        NoteLocked("log.jog_skipped");
        return;
    }
    stream_queue.push_back(command);
    // Set ahead of the board's own report, so gates that need Idle close at once. CanJogLocked
    // also accepts Jog, which lets the next jog follow as soon as nothing is pending.
    grbl_state.state = "Jog";
}

void CncController::JogCancel() {
    std::lock_guard<std::mutex> lock(mutex);
    // Goes out directly, past the queues, because it has to overtake the jog. No Jog state is
    // required: GRBL ignores this byte when it is not jogging.
    if (PortConnectedLocked()) SendRealtimeCmdLocked(kJogCancel);
}

void CncController::Home() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanHomeLocked()) {
        NoteLocked("log.home_skipped");
        return;
    }
    blocking_queue.push_back("$H\n");
    // Replaces Idle or Alarm while "$H" is still queued, so that loading and stopping already
    // treat the machine as busy.
    grbl_state.state = "Home";
}

void CncController::Unlock() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanUnlockLocked()) {
        NoteLocked("log.unlock_skipped");
        return;
    }
    // No new state is assumed here: an Alarm stays visible in grbl_state until something else
    // updates it.
    blocking_queue.push_back("$X\n");
}

void CncController::SetZero(const std::string& axes) {
    const std::string command = CncCommandBuilder::BuildSetZeroCommand(axes);
    std::lock_guard<std::mutex> lock(mutex);
    if (command.empty() || !CanSetZeroLocked()) {
        NoteLocked("log.set_zero_skipped");
        return;
    }
    blocking_queue.push_back(command);
    // A new Z zero overrides the one found by the probe, so the calibration no longer holds.
    // Zeroing "X", for instance, keeps it.
    if (axes == "Z" || axes == "ALL") probe_calibrated = false;
}

void CncController::ZProbe(float plate_thickness, float max_travel) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanZProbeLocked()) {
        NoteLocked("log.z_probe_skipped");
        return;
    }
    // The isfinite test is what stops infinity, which would pass the comparison with zero. Bad
    // values give an empty string, which takes the same failure path as a builder that returns
    // nothing.
    const std::string commands = std::isfinite(plate_thickness) && std::isfinite(max_travel) &&
                                         plate_thickness > 0.0f && max_travel > 0.0f
                                     ? CncCommandBuilder::BuildZProbeCommand(plate_thickness, max_travel)
                                     : std::string();
    if (commands.empty()) {
        // Unlike a closed gate, which leaves the last result alone, bad settings are recorded as a
        // failed probe, so a caller reading the result learns the reason.
        probe.state = OperationState::Failed;
        probe.message = Tf("log.invalid_probe_settings");
        AddLog(probe.message, false, -1, "log.invalid_probe_settings");
        return;
    }
    // Splits the text into single lines and counts those queued. Blank lines are skipped, as they
    // would upset the count: "A\n\nB" queues "A\n" and "B\n" and gives 2. A last line without a
    // newline still gets one.
    int count = 0;
    std::size_t begin = 0;
    while (begin < commands.size()) {
        std::size_t end = commands.find('\n', begin);
        if (end == std::string::npos) end = commands.size();
        if (end > begin) {
            blocking_queue.push_back(commands.substr(begin, end - begin) + "\n");
            ++count;
        }
        begin = end + 1;
    }
    probe.state = OperationState::Running;
    probe.message.clear();
    probe.plate_thickness = plate_thickness;
    probe.max_travel = max_travel;
    // One acknowledgement is expected per queued line. The old calibration is dropped at the
    // start, so a probe that fails midway does not leave it standing.
    probe_acks_remaining = count;
    probe_waiting_idle = false;
    probe_calibrated = false;
    grbl_state.state = "Run";
}

ZProbeResult CncController::GetZProbeResult() const {
    std::lock_guard<std::mutex> lock(mutex);
    return probe;
}

void CncController::ResetZProbeResult() {
    std::lock_guard<std::mutex> lock(mutex);
    // A running probe keeps its result, since the progress of the operation is recorded there.
    if (probe.state != OperationState::Running) probe = ZProbeResult{};
}

bool CncController::HasZProbeCalibration() const {
    std::lock_guard<std::mutex> lock(mutex);
    return probe_calibrated;
}

void CncController::SendMDICommand(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanSendMDICommandLocked()) {
        NoteLocked("log.mdi_skipped");
        return;
    }
    const std::string command = GCodeParser::PrepareCommand(text);
    // Checked on the prepared text, which is what gets sent. A line break would smuggle in a
    // second command, and the length limit does not count the newline added below. The gate also
    // admits Alarm and Check, but a tool change needs Idle.
    if (command.empty() || command.find_first_of("\r\n") != std::string::npos || command.size() > kMaxCommandChars ||
        CncStreamingPolicy::HasRealtimeByte(command) || (CncStreamingPolicy::IsToolChangeCommand(command) && !IdleLocked())) {
        NoteLocked("log.mdi_skipped");
        return;
    }
    blocking_queue.push_back(command + "\n");
    const std::size_t first = command.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;
    // A "$" command leaves the shown state alone, as with "$$", unless it starts with "$H" or
    // "$h", which begins homing.
    if (command[first] == '$') {
        if (first + 1 < command.size() && (command[first + 1] == 'H' || command[first + 1] == 'h')) {
            grbl_state.state = "Home";
        }
        return;
    }
    // Any other text is shown as Run whether or not it moves an axis, so gates that need Idle stay
    // closed until the state is updated.
    grbl_state.state = "Run";
}

// ---- Laser and spindle ---------------------------------------------------------------

void CncController::SetLaserEnabled(bool on, int power) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanLaserControlLocked()) {
        NoteLocked("log.laser_control_skipped");
        return;
    }
    // Queuing does not change laser_on. The gate does not look at that flag either, so the power
    // can be set again while the laser is on.
    blocking_queue.push_back(on ? CncCommandBuilder::BuildLaserOnCommand(power) : std::string("M5\n"));
}

bool CncController::IsLaserEnabled() const {
    std::lock_guard<std::mutex> lock(mutex);
    return laser_on;
}

bool CncController::SetSpindleEnabled(bool on, int rpm) {
    std::lock_guard<std::mutex> lock(mutex);
    if (on) {
        // The gate also demands that the spindle is off, so a second "on" with another rpm is
        // refused; it has to be switched off first.
        if (!CanSpindleControlLocked()) {
            NoteLocked("log.spindle_control_skipped");
            return false;
        }
        blocking_queue.push_back(CncCommandBuilder::BuildSpindleOnCommand(rpm));
        // Set when the command is queued, before it is written, which closes the laser gate
        // straight away.
        spindle_on = true;
        return true;
    }
    if (!spindle_on) return false;
    // Tested before the gate, which would refuse without a port and leave the flag set. No command
    // can be sent now, so just the flag is cleared and the call returns false.
    if (!PortConnectedLocked()) {
        spindle_on = false;
        return false;
    }
    // A refusal leaves spindle_on set, so the caller can try again once the machine is free.
    if (!CanSpindleOffLocked()) {
        NoteLocked("log.spindle_control_skipped");
        return false;
    }
    spindle_on = false;
    spindle_off_pending = true;
    blocking_queue.push_back(CncCommandBuilder::BuildSpindleOffCommand());
    return true;
}

bool CncController::IsSpindleEnabled() const {
    std::lock_guard<std::mutex> lock(mutex);
    return spindle_on;
}

// ---- Framing --------------------------------------------------------------------------

bool CncController::Frame() {
    std::lock_guard<std::mutex> lock(mutex);
    // A closed gate and bounds that yield no commands both end as an empty list, so one check
    // covers the two refusals.
    const std::vector<std::string> commands =
        CanFrameLocked() ? CncCommandBuilder::BuildFrameCommands(min_x, max_x, min_y, max_y)
                         : std::vector<std::string>{};
    if (commands.empty()) {
        NoteLocked("log.frame_skipped");
        return false;
    }
    frame_state = OperationState::Running;
    // One acknowledgement per command. The count is set under the lock that also covers the
    // queuing, so it is complete before another thread can take the lock.
    frame_acks_remaining = static_cast<int>(commands.size());
    frame_waiting_idle = false;
    for (const std::string& command : commands) stream_queue.push_back(command);
    grbl_state.state = "Run";
    return true;
}

OperationState::Value CncController::GetFrameResult() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frame_state;
}

void CncController::ResetFrameResult() {
    std::lock_guard<std::mutex> lock(mutex);
    if (frame_state == OperationState::Running) return;
    ForgetFrameLocked();
}

// ---- Machine configuration ---------------------------------------------------------------

void CncController::RequestMachineConfiguration() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanMachineConfigurationLocked()) {
        NoteLocked("log.config_export_skipped");
        return;
    }
    configuration = MachineConfigurationResult{};
    configuration.state = OperationState::Running;
    configuration.operation = ConfigurationOperation::Read;
    // Reading takes a single "$$", however many settings the board lists in answer.
    configuration.total = 1;
    config_export_requested = true;
    blocking_queue.push_back("$$\n");
}

void CncController::WriteMachineConfiguration(const std::vector<GrblMachineSetting>& settings) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!CanMachineConfigurationLocked() || settings.empty()) {
        NoteLocked("log.config_export_skipped");
        return;
    }
    // Every setting is checked before any is queued. If the third of five is invalid, the first
    // two are not written either, and the board's configuration is not left half changed.
    for (const GrblMachineSetting& setting : settings) {
        std::string error;
        if (!ValidateGrblSettingValue(setting.number, setting.value, error)) {
            configuration.state = OperationState::Failed;
            configuration.operation = ConfigurationOperation::Write;
            // The message names the setting: a bad value for number 110 gives "$110: " followed by
            // the validator's text.
            configuration.error = std::string(1, '$').append(std::to_string(setting.number)).append(": ").append(error);
            return;
        }
    }
    configuration = MachineConfigurationResult{};
    configuration.state = OperationState::Running;
    configuration.operation = ConfigurationOperation::Write;
    configuration.total = static_cast<int>(settings.size());
    for (const GrblMachineSetting& setting : settings) {
        // Number 110 with the value "500" becomes "$110=500\n". One command is queued per setting,
        // matching the total above.
        blocking_queue.push_back(
            std::string(1, '$').append(std::to_string(setting.number)).append("=").append(setting.value).append("\n"));
    }
}

MachineConfigurationResult CncController::GetMachineConfigurationResult() const {
    std::lock_guard<std::mutex> lock(mutex);
    return configuration;
}

void CncController::ResetMachineConfigurationResult() {
    std::lock_guard<std::mutex> lock(mutex);
    if (configuration.state != OperationState::Running) configuration = MachineConfigurationResult{};
}

// ---- State getters -------------------------------------------------------------------------

GrblState CncController::GetState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return grbl_state;
}

GrblCapabilities CncController::GetGrblCapabilities() const {
    std::lock_guard<std::mutex> lock(mutex);
    return capabilities;
}

ToolChangeStatus CncController::GetToolChangeStatus() const {
    std::lock_guard<std::mutex> lock(mutex);
    ToolChangeStatus status;
    // A barrier value outside the range from None to Failed is reported as 0, so callers do not
    // receive a state they cannot interpret.
    status.state = barrier.state >= ToolChangeBarrier::None && barrier.state <= ToolChangeBarrier::Failed
                       ? barrier.state
                       : 0;
    status.command = tool_change_command;
    status.failure = barrier.failure;
    return status;
}

// ---- Gates -------------------------------------------------------------------------------------

bool CncController::PortConnectedLocked() const { return connected && serial.isOpen(); }

bool CncController::PendingCommandsLocked() const {
    // Wider than the queues: an open tool change or a stop still under way also counts as pending.
    // Gates built on this stay closed until those end.
    return !blocking_queue.empty() || !stream_queue.empty() || !in_flight.empty() || rx_fill != 0 ||
           barrier.IsActive() || IsToolChangeInForce(grbl_state) || StopRunningLocked();
}

// GRBL may add a sub-state to the word, as in "Hold:0" or "Door:1". The gates compare the base
// word, so pass it without a suffix.
bool CncController::BaseStateIs(const char* word) const { return GrblBaseState(grbl_state) == word; }

bool CncController::IdleLocked() const { return BaseStateIs("Idle"); }

bool CncController::ChannelInactiveLocked() const { return !checkpoint.active; }

// Connected, the channel free, no job running, paused or halted, nothing pending.
bool CncController::JobIdleLocked() const {
    return PortConnectedLocked() && ChannelInactiveLocked() && !IsJobStreaming(job_phase) && !IsJobPaused(job_phase) &&
           !IsStreamHalted(job_phase) && !PendingCommandsLocked();
}

bool CncController::CanJogLocked() const { return JobIdleLocked() && (IdleLocked() || BaseStateIs("Jog")); }

bool CncController::CanJogCancelLocked() const { return PortConnectedLocked() && BaseStateIs("Jog"); }

bool CncController::CanHomeLocked() const {
    // Unlike JobIdleLocked this lets a paused or halted job through. Homing and unlocking are how
    // GRBL leaves an alarm, so a job halted by one must not block them.
    return PortConnectedLocked() && ChannelInactiveLocked() && !IsJobStreaming(job_phase) && !PendingCommandsLocked() &&
           (IdleLocked() || BaseStateIs("Alarm"));
}

bool CncController::CanUnlockLocked() const { return CanHomeLocked(); }

bool CncController::CanSoftResetLocked() const { return PortConnectedLocked(); }

bool CncController::CanSetZeroLocked() const { return JobIdleLocked() && IdleLocked(); }

bool CncController::CanZProbeLocked() const { return JobIdleLocked() && IdleLocked(); }

bool CncController::CanSendMDICommandLocked() const {
    // Alarm is admitted so that commands such as "$X" can be typed, and Check so that lines can be
    // tried without motion.
    return JobIdleLocked() && (IdleLocked() || BaseStateIs("Alarm") || BaseStateIs("Check"));
}

bool CncController::CanLaserControlLocked() const {
    return JobIdleLocked() && !spindle_on && (IdleLocked() || BaseStateIs("Hold"));
}

bool CncController::CanSpindleControlLocked() const {
    // Both outputs must be off here, while the laser gate asks only about the spindle. Either may
    // be switched during a Hold.
    return JobIdleLocked() && !laser_on && !spindle_on && (IdleLocked() || BaseStateIs("Hold"));
}

// An "M5" goes out at once and takes effect at once: nothing else queued or
// in flight, no job, channel or tool change holding the stream, and not in a
// hold, where the firmware would keep it until the motion resumes.
bool CncController::CanSpindleOffLocked() const {
    // A halted job does not block this, unlike the gate for switching on, so the spindle can still
    // be stopped after an alarm or a fault.
    return PortConnectedLocked() && ChannelInactiveLocked() && !IsJobStreaming(job_phase) && !IsJobPaused(job_phase) &&
           !PendingCommandsLocked() && !BaseStateIs("Hold") && !BaseStateIs("Door");
}

bool CncController::CanMachineConfigurationLocked() const { return JobIdleLocked() && IdleLocked(); }

bool CncController::CanFrameLocked() const { return JobIdleLocked() && has_bounds && IdleLocked(); }

bool CncController::CanStartJobLocked() const {
    // A refused program stays in job_lines with its faulty line marked, so a non-empty list alone
    // does not prove it can be run.
    return JobIdleLocked() && !job_lines.empty() && !program_refused && IdleLocked();
}

// A job held by the caller keeps its program until it is resumed or stopped;
// a halted one (an alarm or a fault) ends with the next load.
bool CncController::CanLoadGCodeLocked() const {
    const bool held = IsJobPaused(job_phase) && !IsStreamHalted(job_phase);
    if (!ChannelInactiveLocked() || IsJobStreaming(job_phase) || held || PendingCommandsLocked()) return false;
    // Without a connection grbl_state says nothing about a live machine, so a program can be
    // loaded offline whatever word it holds.
    if (!PortConnectedLocked()) return true;
    for (const char* busy : {"Run", "Hold", "Door", "Home", "Jog"}) {
        if (BaseStateIs(busy)) return false;
    }
    return true;
}

bool CncController::CanPauseJobLocked() const {
    // Run is enough without a job, so motion from a frame or a typed command can be paused too.
    return PortConnectedLocked() && ChannelInactiveLocked() && !StopRunningLocked() &&
           (IsJobStreaming(job_phase) || BaseStateIs("Run"));
}

bool CncController::CanResumeJobLocked() const {
    if (!PortConnectedLocked() || !ChannelInactiveLocked() || IsStreamHalted(job_phase) || StopRunningLocked()) {
        return false;
    }
    if (barrier.IsAwaitingCompletion() || barrier.state == ToolChangeBarrier::Failed ||
        IsToolChangeInForce(grbl_state)) {
        return false;
    }
    // A job paused on a board that did not hold (Idle, or in check mode,
    // where GRBL ignores a hold) just goes on.
    return BaseStateIs("Hold") || BaseStateIs("Door") ||
           ((IdleLocked() || BaseStateIs("Check")) && IsJobPaused(job_phase));
}

bool CncController::CanStopJobLocked() const {
    if (!PortConnectedLocked() || StopRunningLocked()) return false;
    // Motion may have begun although the last report still says Idle, so this is tested before the
    // reported state is consulted.
    if (motion_unconfirmed) return true;
    if (IsJobStreaming(job_phase) || IsJobPaused(job_phase) || IsStreamHalted(job_phase)) return true;
    // A stop is offered for anything queued, unanswered or moving, and an active checkpoint
    // channel does not prevent it.
    if (!blocking_queue.empty() || !stream_queue.empty() || !in_flight.empty() || rx_fill != 0) return true;
    if (barrier.IsActive() || IsToolChangeInForce(grbl_state)) return true;
    for (const char* moving : {"Run", "Hold", "Door", "Home", "Jog"}) {
        if (BaseStateIs(moving)) return true;
    }
    return false;
}

// Defines the public form of a gate: CanJog takes the mutex and returns CanJogLocked(). Code that
// already holds the mutex must call the Locked form, since locking it again on the same thread is
// undefined and typically deadlocks.
#define PALVORIN_PUBLIC_GATE(Name)                   \
    bool CncController::Name() const {              \
        std::lock_guard<std::mutex> lock(mutex);     \
        return Name##Locked();                       \
    }

PALVORIN_PUBLIC_GATE(CanJog)
PALVORIN_PUBLIC_GATE(CanJogCancel)
PALVORIN_PUBLIC_GATE(CanHome)
PALVORIN_PUBLIC_GATE(CanUnlock)
PALVORIN_PUBLIC_GATE(CanSoftReset)
PALVORIN_PUBLIC_GATE(CanSetZero)
PALVORIN_PUBLIC_GATE(CanZProbe)
PALVORIN_PUBLIC_GATE(CanSendMDICommand)
PALVORIN_PUBLIC_GATE(CanLaserControl)
PALVORIN_PUBLIC_GATE(CanSpindleControl)
PALVORIN_PUBLIC_GATE(CanMachineConfiguration)
PALVORIN_PUBLIC_GATE(CanFrame)
PALVORIN_PUBLIC_GATE(CanStartJob)
PALVORIN_PUBLIC_GATE(CanLoadGCode)
PALVORIN_PUBLIC_GATE(CanPauseJob)
PALVORIN_PUBLIC_GATE(CanResumeJob)
PALVORIN_PUBLIC_GATE(CanStopJob)

#undef PALVORIN_PUBLIC_GATE

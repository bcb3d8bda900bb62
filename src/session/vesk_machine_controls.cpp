/*
 * Runs the machine operations along one of two paths, chosen on each call by the controller's
 * transport mode. Over the controller core, an operation usually asks a Can... predicate, hands
 * the request to the core or the controller, and ticks the controller after a direct core call. In
 * transport mode it goes through gates computed from the session snapshot, and the controller's
 * events, received through the observer installed at construction, later settle its outcome. The
 * three result records serve both paths: copied afresh from the core when read, or kept up to date
 * by those events.
 */
#include "session/vesk_machine_controls.hpp"

#include <cmath>
#include <utility>

#include "controller/cnc_command_builder.hpp"
#include "controller/cnc_controller.hpp"
#include "diagnostics/serial_flight.hpp"
#include "session/machine_controller.hpp"
#include "session/realtime_command.hpp"
#include "session/temporary_program_file.hpp"

namespace palvorin::driver {
namespace {

// Relies on the core using the same numbers as OperationState, with the accepted ones lying in one
// run from Running to Failed. A number outside that run becomes None, so callers that compare
// states never meet an unknown one.
int result_state(int state) {
    return state >= OperationState::Running && state <= OperationState::Failed ? state : OperationState::None;
}

// A negative count becomes 0, because the plain cast would wrap: -1 would turn into
// 18446744073709551615.
std::uint64_t clipped(int count) { return count < 0 ? 0 : static_cast<std::uint64_t>(count); }

// The sign is ignored and the limit itself is still accepted; NaN and both infinities are refused.
bool valid_jog_distance(float value) {
    return std::isfinite(value) && std::fabs(value) <= CncCommandBuilder::kMaxJogDistance;
}

}  // namespace

// The observer captures `this`, which is why the object cannot be copied and why the destructor
// has to take the observer out again. The event's own time is passed on as `now`, so a program
// start triggered by an acknowledgement carries the time of that event.
VeskMachineControls::VeskMachineControls(MachineController& controller) : controller_(controller) {
    controller_.set_event_observer([this](const MachineEvent& event) { observe(event, event.time); });
}

VeskMachineControls::~VeskMachineControls() {
    // Detached first: an event arriving after this object is gone would otherwise call into
    // destroyed members.
    controller_.set_event_observer({});
    remove_temporary_program(temporary_program_);
}

// Dereferences native() without a test, so callers must rule out transport mode first, as the
// methods here do before they reach for the core.
CncController& VeskMachineControls::core() const { return *controller_.native(); }

// ---- Queries -------------------------------------------------------------------

std::string VeskMachineControls::base_state() const {
    // With a state such as "Hold:0" this yields "Hold". Without a colon find returns npos, and
    // substr then takes the whole text.
    const auto& status = controller_.snapshot().status;
    if (status) return status->state.substr(0, status->state.find(':'));
    return controller_.connected() ? "Connecting" : "Disconnected";
}

ControlAvailability VeskMachineControls::availability() {
    // Asked with every status the gateway publishes (five times a second).
    serial_flight::Scope scope("VeskMachineControls::availability", serial_flight::every_pass);
    // Both modes fill the same record, so the caller need not know which one is in use. The flags
    // describe this moment only; operations such as jog, home and frame ask their gate again when
    // they are called.
    if (controller_.transport_mode()) return stream_availability();
    const CncController& c = core();
    ControlAvailability flags;
    flags.load = c.CanLoadGCode();
    flags.jog = c.CanJog();
    flags.jog_cancel = c.CanJogCancel();
    flags.home = c.CanHome();
    flags.unlock = c.CanUnlock();
    flags.reset = c.CanSoftReset();
    flags.set_zero = c.CanSetZero();
    flags.probe = c.CanZProbe();
    flags.mdi = c.CanSendMDICommand();
    flags.laser = c.CanLaserControl();
    flags.spindle = c.CanSpindleControl();
    flags.config = c.CanMachineConfiguration();
    flags.start = c.CanStartJob();
    flags.pause = c.CanPauseJob();
    flags.resume = c.CanResumeJob();
    flags.stop = c.CanStopJob();
    flags.frame = c.CanFrame();
    return flags;
}

// In transport mode the laser flag follows acknowledgements: handing over the command that
// switches it on does not change the answer yet.
bool VeskMachineControls::laser_enabled() const {
    return controller_.transport_mode() ? laser_on_ : core().IsLaserEnabled();
}
// In transport mode this turns true as soon as the switch-on command is handed over, earlier than
// the laser flag would.
bool VeskMachineControls::spindle_enabled() const {
    return controller_.transport_mode() ? spindle_on_ : core().IsSpindleEnabled();
}
bool VeskMachineControls::probe_calibrated() const {
    return controller_.transport_mode() ? probe_calibrated_ : core().HasZProbeCalibration();
}

// The reference points at a member that the next refresh overwrites, so a caller that wants to
// keep a result must copy it. In transport mode the refresh returns at once, and the record shows
// what the events have left in it.
const VeskOperationResult& VeskMachineControls::probe_result() {
    refresh_native_outputs();
    return probe_result_;
}

const VeskOperationResult& VeskMachineControls::frame_result() {
    refresh_native_outputs();
    return frame_result_;
}

const VeskOperationResult& VeskMachineControls::configuration_result() {
    refresh_native_outputs();
    return configuration_result_;
}

std::optional<std::array<float, 4>> VeskMachineControls::bounds() const {
    if (controller_.transport_mode()) return bounds_;
    std::array<float, 4> box{};
    // A refusal by the core becomes nullopt, so the zeros that `box` starts with are not handed
    // out as real bounds.
    if (!core().GetBoundingBox(box[0], box[1], box[2], box[3])) return std::nullopt;
    return box;
}

// ---- Program and connection ---------------------------------------------------------

bool VeskMachineControls::load_program(std::shared_ptr<const std::vector<std::string>> program,
                                       std::string raw_text) {
    serial_flight::Scope scope("VeskMachineControls::load_program");
    if (controller_.transport_mode()) return stream_load_program(std::move(program), raw_text);
    // A null program is refused even when raw text was given.
    if (!program || !core().CanLoadGCode()) return false;
    std::string content = std::move(raw_text);
    // The raw text wins when there is any. Otherwise each line gets its own newline: the lines "G0
    // X1" and "M5" become "G0 X1\nM5\n".
    if (content.empty()) {
        for (const std::string& line : *program) {
            content += line;
            content += '\n';
        }
    }
    // If this throws, temporary_program_ still names the previous file.
    const std::filesystem::path file = write_temporary_program(kProgramFilePrefix, content, kSaveProgramError);
    // Swapping with an empty temporary gives the buffer back; clear() could keep the capacity
    // allocated during the load.
    std::string().swap(content);
    bool loaded = false;
    // The new file is not recorded in temporary_program_ yet, so if the load or the refresh throws
    // it must be deleted here, or nothing would delete it.
    try {
        serial_flight::Scope load_scope("VeskMachineControls::load_program_file");
        loaded = controller_.load_program_file(file);
        refresh_native_outputs();
    } catch (...) {
        remove_temporary_program(file);
        throw;
    }
    if (!loaded) {
        remove_temporary_program(file);
        return false;
    }
    // The previous file goes only after the new one has loaded, and before its path is
    // overwritten, since that path is the only record of it.
    remove_temporary_program(temporary_program_);
    temporary_program_ = file;
    return true;
}

// The path stays the caller's: it is not stored in temporary_program_, so neither a later load nor
// the destructor deletes it. In transport mode programs come in through load_program alone.
bool VeskMachineControls::load_program_file(const std::filesystem::path& path) {
    serial_flight::Scope scope("VeskMachineControls::load_program_file");
    if (controller_.transport_mode()) return false;
    const bool loaded = controller_.load_program_file(path);
    refresh_native_outputs();
    return loaded;
}

// The program is passed on by non-const reference, so the caller should not count on its contents
// being unchanged afterwards.
bool VeskMachineControls::load_prepared_program(const std::filesystem::path& path,
                                                PreparedGCode& program) {
    serial_flight::Scope scope("VeskMachineControls::load_prepared_program");
    if (controller_.transport_mode()) return false;
    const bool loaded = controller_.load_prepared_program(path, program);
    refresh_native_outputs();
    return loaded;
}

void VeskMachineControls::set_connection_info(const std::string& port, int baud) {
    serial_flight::Scope scope("VeskMachineControls::set_connection_info");
    // Besides being reported, the port and baud rate are written into the header of a
    // configuration read in transport mode.
    port_ = port;
    baud_ = baud;
    if (controller_.transport_mode()) {
        // Has to come first: it ends what was running on the old connection and sets the state to
        // "Disconnected", which the next lines replace with "Connecting". It also blanks the frame
        // record, so only the probe and configuration records are reset below.
        stream_disconnected();
        cached_ = GrblState{};
        cached_.state = "Connecting";
        probe_result_ = VeskOperationResult{};
        configuration_result_ = VeskOperationResult{};
        return;
    }
    refresh_native_outputs();
}

void VeskMachineControls::disconnected() {
    if (controller_.transport_mode()) {
        stream_disconnected();
        return;
    }
    refresh_native_outputs();
}

// ---- Machine operations -----------------------------------------------------------------

bool VeskMachineControls::start(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::start");
    if (controller_.transport_mode()) {
        if (!stream_availability().start) return false;
        // The program must not start with the manual laser still on. "M5" goes out first, and
        // process_ack starts the program once that is acknowledged, provided the machine is still
        // free and Idle. The answer is already true here, although an error reply to "M5" drops
        // the start.
        if (laser_on_) {
            start_deferred_ = true;
            controller_.send_manual_sequence({"M5"}, now, false, false, false);
        } else {
            start_program(now);
        }
        return true;
    }
    return controller_.start_loaded_program(now, 0);
}

bool VeskMachineControls::pause() {
    serial_flight::Scope scope("VeskMachineControls::pause");
    // The gate is tested first, so a closed one keeps the request from reaching the controller.
    if (controller_.transport_mode()) return stream_availability().pause && controller_.pause();
    if (!core().CanPauseJob()) return false;
    return controller_.pause();
}

bool VeskMachineControls::resume(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::resume");
    if (controller_.transport_mode()) return stream_availability().resume && controller_.resume(now);
    if (!core().CanResumeJob()) return false;
    return controller_.resume(now);
}

bool VeskMachineControls::stop(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::stop");
    // The last argument selects a plain stop; soft_reset passes true for the same cleanup after a
    // controller reset.
    if (controller_.transport_mode()) return stream_availability().stop && stream_stop(now, false);
    if (!core().CanStopJob()) return false;
    controller_.stop(now);
    return true;
}

bool VeskMachineControls::soft_reset(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::soft_reset");
    if (controller_.transport_mode()) return stream_availability().reset && stream_stop(now, true);
    if (!core().CanSoftReset()) return false;
    controller_.reset(now);
    return true;
}

bool VeskMachineControls::home(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::home");
    if (controller_.transport_mode()) {
        if (!stream_availability().home) return false;
        controller_.send_manual("$H", now);
        return true;
    }
    if (!core().CanHome()) return false;
    core().Home();
    // The tick comes after the core call, so the controller makes a pass with the request already
    // placed. The other direct core operations keep the same order.
    controller_.tick(now);
    return true;
}

bool VeskMachineControls::unlock(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::unlock");
    if (controller_.transport_mode()) {
        if (!stream_availability().unlock) return false;
        controller_.unlock(now);
        return true;
    }
    if (!core().CanUnlock()) return false;
    controller_.unlock(now);
    return true;
}

bool VeskMachineControls::jog(float x, float y, float z, int feed, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::jog");
    // The core skips a move it cannot write; refuse it here instead of
    // reporting it accepted.
    if (!valid_jog_distance(x) || !valid_jog_distance(y) || !valid_jog_distance(z)) return false;
    if (controller_.transport_mode()) {
        if (!stream_availability().jog) return false;
        const std::string command = CncCommandBuilder::BuildJogCommand(x, y, z, feed);
        // send_jog is given one line without its terminator. If the built text holds no newline,
        // find returns npos and the whole text is passed.
        return controller_.send_jog(command.substr(0, command.find('\n')), now);
    }
    if (!core().CanJog()) return false;
    core().Jog(x, y, z, feed);
    controller_.tick(now);
    return true;
}

bool VeskMachineControls::jog_cancel() {
    serial_flight::Scope scope("VeskMachineControls::jog_cancel");
    // Looser than the jog_cancel flag, which in transport mode also wants the reported state to be
    // Jog. A cancel requested before a status shows the jog therefore still reaches the
    // controller.
    if (!controller_.connected()) return false;
    return controller_.cancel_jog();
}

bool VeskMachineControls::realtime(std::uint8_t byte, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::realtime");
    // A feed hold is a pause under another name, so it obeys the same tool-change block as the
    // pause flag.
    if (byte == realtime_command::FeedHold) {
        if (controller_.pause_blocked_by_tool_change()) return false;
        return controller_.send_realtime(byte, now);
    }
    // Routed through soft_reset rather than written as a bare byte, so that the gate is asked and,
    // in transport mode, the queues, results and laser and spindle flags are cleared too.
    if (byte == realtime_command::SoftReset) return soft_reset(now);
    return controller_.send_realtime(byte, now);
}

bool VeskMachineControls::set_zero(const std::string& axes, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::set_zero");
    // The match is exact and case-sensitive: "x" and "YX" are refused before a command is built
    // from the text.
    if (axes != "X" && axes != "Y" && axes != "Z" && axes != "XY" && axes != "ALL") return false;
    if (controller_.transport_mode()) {
        if (!stream_availability().set_zero) return false;
        controller_.send_manual_sequence(builder_lines(CncCommandBuilder::BuildSetZeroCommand(axes)), now, false,
                                         false, false);
        // A new Z zero replaces the reference the probe calibration stands for; "X", "Y" and "XY"
        // leave it alone. The flag drops when the command is handed over, without waiting for the
        // reply.
        if (axes == "Z" || axes == "ALL") probe_calibrated_ = false;
        return true;
    }
    if (!core().CanSetZero()) return false;
    core().SetZero(axes);
    controller_.tick(now);
    return true;
}

bool VeskMachineControls::mdi(const std::string& text, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::mdi");
    if (controller_.transport_mode()) return stream_mdi(text, now);
    if (!core().CanSendMDICommand()) return false;
    core().SendMDICommand(text);
    controller_.tick(now);
    return true;
}

bool VeskMachineControls::set_laser(bool on, int power, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::set_laser");
    if (controller_.transport_mode()) {
        // On and off share this gate, which is closed while the spindle is on because "M5" would
        // stop the spindle as well. `power` matters only when switching on, and laser_on_ changes
        // only when the reply arrives.
        if (!stream_availability().laser) return false;
        controller_.send_manual_sequence(builder_lines(on ? CncCommandBuilder::BuildLaserOnCommand(power) : "M5"),
                                         now, true, false, false);
        return true;
    }
    if (!core().CanLaserControl()) return false;
    core().SetLaserEnabled(on, power);
    controller_.tick(now);
    return true;
}

bool VeskMachineControls::set_spindle(bool on, int speed, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::set_spindle");
    if (controller_.transport_mode()) return stream_set_spindle(on, speed, now);
    // Switching on needs the spindle gate; switching off needs a spindle
    // that runs (the gate itself refuses while the spindle is on).
    if (on ? !core().CanSpindleControl() : !(core().IsConnected() && core().IsSpindleEnabled())) return false;
    const bool queued = core().SetSpindleEnabled(on, speed);
    controller_.tick(now);
    return queued;
}

bool VeskMachineControls::z_probe(float plate_thickness, float max_travel, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::z_probe");
    if (controller_.transport_mode()) return stream_z_probe(plate_thickness, max_travel, now);
    if (!core().CanZProbe()) return false;
    core().ZProbe(plate_thickness, max_travel);
    controller_.tick(now);
    // The answer below is read from the record, so it must be rebuilt first: a Failed left from an
    // earlier probe would otherwise turn an accepted one into a refusal.
    refresh_native_outputs();
    return probe_result_.state != OperationState::Failed;
}

bool VeskMachineControls::frame(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::frame");
    if (controller_.transport_mode()) return stream_frame(now);
    if (!core().CanFrame()) return false;
    // The core answers directly whether the frame started, so no result record is needed for the
    // return value.
    const bool started = core().Frame();
    controller_.tick(now);
    return started;
}

bool VeskMachineControls::read_configuration(TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::read_configuration");
    if (controller_.transport_mode()) return stream_read_configuration(now);
    if (!core().CanMachineConfiguration()) return false;
    core().RequestMachineConfiguration();
    controller_.tick(now);
    // Needed before the state is tested, for the same reason as in z_probe.
    refresh_native_outputs();
    return configuration_result_.state != OperationState::Failed;
}

bool VeskMachineControls::write_configuration(const std::vector<GrblMachineSetting>& settings, TimePoint now) {
    serial_flight::Scope scope("VeskMachineControls::write_configuration");
    if (controller_.transport_mode()) return stream_write_configuration(settings, now);
    if (settings.empty() || !core().CanMachineConfiguration()) return false;
    core().WriteMachineConfiguration(settings);
    controller_.tick(now);
    refresh_native_outputs();
    return configuration_result_.state != OperationState::Failed;
}

void VeskMachineControls::reset_probe_result() {
    if (!controller_.transport_mode()) {
        // The core decides for itself what a reset does. In transport mode a Running record is
        // kept, because the acknowledgement and status handlers recognise the probe by that state
        // and could not complete it once it was wiped.
        core().ResetZProbeResult();
    } else if (probe_result_.state != OperationState::Running) {
        probe_result_ = VeskOperationResult{};
    }
}
void VeskMachineControls::reset_frame_result() {
    if (!controller_.transport_mode()) {
        core().ResetFrameResult();
    } else if (frame_result_.state != OperationState::Running) {
        frame_result_ = VeskOperationResult{};
    }
}
void VeskMachineControls::reset_configuration_result() {
    if (!controller_.transport_mode()) {
        core().ResetMachineConfigurationResult();
    } else if (configuration_result_.state != OperationState::Running) {
        // Skipped while Running, since process_ack also reads the record's operation name to tell
        // a read from a write.
        configuration_result_ = VeskOperationResult{};
    }
}

void VeskMachineControls::refresh_native_outputs() {
    serial_flight::Scope scope("VeskMachineControls::refresh_native_outputs");
    // In transport mode the records are the working state of running operations, not copies, so
    // rebuilding them here would destroy progress.
    if (controller_.transport_mode()) return;
    const CncController& c = core();

    const ZProbeResult probe = c.GetZProbeResult();
    // Each record starts empty, so a field that the core does not supply cannot survive from an
    // earlier operation.
    probe_result_ = VeskOperationResult{};
    probe_result_.operation = "probe";
    probe_result_.message = probe.message;
    probe_result_.state = result_state(probe.state);

    frame_result_ = VeskOperationResult{};
    frame_result_.operation = "frame";
    // The core supplies only a state for the frame, so its message and counts keep their defaults.
    frame_result_.state = result_state(c.GetFrameResult());

    MachineConfigurationResult configuration = c.GetMachineConfigurationResult();
    configuration_result_ = VeskOperationResult{};
    configuration_result_.operation = configuration.operation == ConfigurationOperation::Read    ? "read"
                                      : configuration.operation == ConfigurationOperation::Write ? "write"
                                                                                                 : "";
    // `configuration` is a local copy, so its strings and settings can be moved out; the counts
    // and the state read below are untouched by these moves.
    configuration_result_.content = std::move(configuration.text);
    configuration_result_.message = std::move(configuration.error);
    configuration_result_.settings = std::move(configuration.settings);
    configuration_result_.completed = clipped(configuration.processed);
    configuration_result_.total = clipped(configuration.total);
    configuration_result_.state = result_state(configuration.state);
}

// Over the controller core the result records are rebuilt whenever a caller
// reads them, so an event has nothing to update here: refreshing per event
// would take the core's lock three times and copy the configuration result
// for every line written and acknowledged.
void VeskMachineControls::observe(const MachineEvent& event, TimePoint now) {
    if (controller_.transport_mode()) stream_observe(event, now);
}

}  // namespace palvorin::driver

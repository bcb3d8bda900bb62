/*
 * Puts one set of machine operations in front of two ways of driving the controller. While engine_
 * is set, calls go to the session's own stream engine through the stream_ methods; otherwise they
 * go through the bridge to the controller core. On the core's path an operation usually asks the
 * core whether it may act, acts, tells the bridge what became of the job, and then calls
 * sample_native, which refreshes snapshot_ and raises events. Getters such as active() read that
 * snapshot, so they are as recent as the last sample. Events wait in events_ until drain_events
 * and also go to the observer at once.
 */
#include "session/machine_controller.hpp"

#include <stdexcept>
#include <utility>

#include "controller/cnc_controller.hpp"
#include "controller/grbl_capability_parser.hpp"
#include "diagnostics/serial_flight.hpp"
#include "session/jog_line.hpp"
#include "session/job_state.hpp"
#include "session/native_vesk_controller.hpp"
#include "session/realtime_command.hpp"
#include "session/session_state.hpp"
#include "session/stream_engine.hpp"
#include "session/unlock_phase.hpp"

namespace palvorin::driver {
namespace {

// The transport that native_stream_transport hands to the constructor: a write through it throws
// instead of sending bytes past the controller core.
class RefusingTransport final : public Transport {
public:
    std::size_t write(std::string_view) override {
        throw std::logic_error(MachineController::kStreamWindowRefusal);
    }
};

}  // namespace

Transport& native_stream_transport() {
    // Allocated once and never deleted, so the reference stays valid even for objects destroyed
    // late in program exit.
    static RefusingTransport* transport = new RefusingTransport();
    return *transport;
}

MachineController::MachineController() : MachineController(ClockSource{}) {}

MachineController::MachineController(ClockSource clock)
    : clock_(clock ? std::move(clock) : ClockSource([] { return Clock::now(); })),
      policy_(),
      transport_(native_stream_transport()) {
    bridge_ = std::make_unique<NativeVeskController>(clock_);
}

MachineController::~MachineController() {
    // The engine ends first, while the observer, the queue and the other members still exist.
    engine_.reset();
    observer_ = nullptr;
    events_.clear();
}

// Gives null without a bridge, whereas bridge() dereferences the pointer unchecked.
CncController* MachineController::native() { return bridge_ ? &bridge_->native() : nullptr; }
const CncController* MachineController::native() const { return bridge_ ? &bridge_->native() : nullptr; }

NativeVeskController& MachineController::bridge() const { return *bridge_; }

// ---- State -------------------------------------------------------------------

bool MachineController::connected() const {
    if (engine_) return engine().transport_connected;
    return bridge().native().IsConnected();
}

bool MachineController::active() const { return job_state_active(snapshot_.job); }

bool MachineController::fresh_status(TimePoint now) const {
    if (engine_) {
        const StreamEngine& e = engine();
        // A status stamped later than `now` counts as not fresh; without that test the age would
        // be negative and pass the limit.
        return e.has_status && now >= e.last_status_time && now - e.last_status_time <= StreamEngine::kFreshness;
    }
    // No age is measured here: `now` is ignored, and the session state is the one of the last
    // sample.
    return bridge().native().IsConnected() && snapshot_.session == session_state::Ready;
}

bool MachineController::has_manual_operation() const {
    if (engine_) return manual_outstanding();
    return bridge().has_manual_operation();
}

bool MachineController::stopping() const { return stop_status().running(); }

StopStatus MachineController::stop_status() const {
    // The followed stop belongs to the controller core, so with the engine a default status is
    // returned and stop_time_left gives 0.
    if (engine_) return StopStatus{};
    return bridge().native().GetStopStatus();
}

std::chrono::milliseconds MachineController::stop_time_left() const {
    if (engine_) return std::chrono::milliseconds{0};
    return bridge().native().GetStopTimeLeft();
}

bool MachineController::unlocking() const { return unlock_phase::in_progress(snapshot_.unlock_phase); }

bool MachineController::pause_blocked_by_tool_change() const {
    if (engine_) return engine().adapter.active() || tool_change_reported();
    return false;
}

bool MachineController::feed_override_supported() const {
    if (engine_) return capabilities_.FeedOverride() == CapabilitySupport::Supported;
    return bridge().native().GetGrblCapabilities().FeedOverride() == CapabilitySupport::Supported;
}

bool MachineController::spindle_override_supported() const {
    if (engine_) return capabilities_.SpindleOverride() == CapabilitySupport::Supported;
    return bridge().native().GetGrblCapabilities().SpindleOverride() == CapabilitySupport::Supported;
}

std::optional<std::array<double, 3>> MachineController::work_position() const {
    if (engine_) {
        // In exclusive mode the strict reading replaces the cached one, and its result is passed
        // on as it is, so callers must handle an empty optional. machine_position does the same.
        if (exclusive_mode()) return strict_work_position();
        const GrblState& cached = engine().cached;
        return std::array<double, 3>{cached.wpos[0], cached.wpos[1], cached.wpos[2]};
    }
    const GrblState state = bridge().native().GetState();
    return std::array<double, 3>{state.wpos[0], state.wpos[1], state.wpos[2]};
}

std::optional<std::array<double, 3>> MachineController::machine_position() const {
    if (engine_) {
        if (exclusive_mode()) return strict_machine_position();
        const GrblState& cached = engine().cached;
        return std::array<double, 3>{cached.mpos[0], cached.mpos[1], cached.mpos[2]};
    }
    const GrblState state = bridge().native().GetState();
    return std::array<double, 3>{state.mpos[0], state.mpos[1], state.mpos[2]};
}

// ---- Events ------------------------------------------------------------------

std::vector<MachineEvent> MachineController::drain_events() {
    std::vector<MachineEvent> drained(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    // Moving the events out leaves emptied elements in the queue, so they are removed here.
    events_.clear();
    return drained;
}

void MachineController::set_event_observer(EventObserver observer) { observer_ = std::move(observer); }

void MachineController::event(std::string_view kind, std::string_view text, int value) {
    while (events_.size() >= kMaxEvents) events_.pop_front();
    // The time is step_time_, not a new clock reading, so operations set it before they raise
    // anything. The sequence number keeps counting when old events are dropped at kMaxEvents, so a
    // reader can tell a gap by a jump in the numbers.
    MachineEvent raised{std::string(kind), std::string(text), ++event_sequence_, step_time_, value};
    events_.push_back(raised);
    if (observer_) {
        // A copy, so that the observer may replace or clear itself.
        const EventObserver observer = observer_;
        // The observer gets the local event, not the queued one, so it stays valid even if the
        // observer drains the queue.
        observer(raised);
    }
}

void MachineController::sample_native(TimePoint now) {
    serial_flight::Scope scope("MachineController::sample_native", serial_flight::every_pass);
    // Set before sampling, because the events the bridge raises through the callback are stamped
    // with it.
    step_time_ = now;
    bridge().sample(snapshot_, now, [this](std::string_view kind, std::string_view text, int value) {
        event(kind, text, value);
    });
}

// ---- Operations --------------------------------------------------------------

void MachineController::tick(TimePoint now) {
    if (engine_) {
        step_time_ = now;
        stream_tick(now);
        return;
    }
    sample_native(now);
}

// The controller core runs its own connect sequence.
void MachineController::begin_session(TimePoint now) {
    if (engine_) {
        step_time_ = now;
        stream_begin_session(now);
        return;
    }
    sample_native(now);
}

bool MachineController::load_program_file(const std::filesystem::path& path) {
    serial_flight::Scope scope("MachineController::load_program_file");
    if (engine_) throw std::logic_error(kFileLoadingRefusal);
    const bool loaded = bridge().load_file(path);
    // The clock is read after the load, so the sample carries the time at which loading ended,
    // however long it took.
    sample_native(clock_());
    return loaded;
}

bool MachineController::load_prepared_program(const std::filesystem::path& path,
                                              PreparedGCode& program) {
    serial_flight::Scope scope("MachineController::load_prepared_program");
    if (engine_) throw std::logic_error(kFileLoadingRefusal);
    const bool loaded = bridge().load_prepared_file(path, program);
    sample_native(clock_());
    return loaded;
}

bool MachineController::start_loaded_program(TimePoint now, int start_line) {
    serial_flight::Scope scope("MachineController::start_loaded_program");
    // Starting answers false with the engine, while the two load functions throw.
    if (engine_) return false;
    if (!bridge().native().CanStartJob()) return false;
    const bool started = bridge().start_job(start_line);
    // Sampled after a failed start too, so the snapshot shows what the attempt left behind.
    sample_native(now);
    return started;
}

void MachineController::execute(std::vector<std::string> lines, TimePoint now) {
    if (engine_) {
        step_time_ = now;
        stream_execute(std::move(lines), now);
        return;
    }
    // Nothing is checked here beforehand; if the bridge throws, the sample below is skipped.
    bridge().execute(std::move(lines));
    sample_native(now);
}

void MachineController::send_manual(const std::string& command, TimePoint now) {
    if (engine_) {
        step_time_ = now;
        stream_send_manual(command, now);
        return;
    }
    CncController& core = bridge().native();
    // Refusal is an exception here, unlike send_jog, which returns false.
    if (!core.CanSendMDICommand()) throw std::logic_error(kManualRefusal);
    core.SendMDICommand(command);
    sample_native(now);
}

void MachineController::send_manual_sequence(const std::vector<std::string>& lines, TimePoint now, bool allow_hold,
                                             bool connected_only, bool auxiliary) {
    if (engine_) {
        step_time_ = now;
        stream_send_manual_sequence(lines, now, allow_hold, connected_only, auxiliary);
        return;
    }
    // The core's path takes exactly one line, so an empty list is refused too. The three flags
    // reach only the engine.
    if (lines.size() != 1) throw std::logic_error(kSequenceRefusal);
    send_manual(lines.front(), now);
}

void MachineController::send_priority_sequence(const std::vector<std::string>& lines, TimePoint now) {
    if (engine_) {
        step_time_ = now;
        stream_send_priority_sequence(lines, now);
        return;
    }
    throw std::logic_error(kPriorityRefusal);
}

bool MachineController::send_jog(const std::string& line, TimePoint now) {
    if (engine_) {
        step_time_ = now;
        return stream_send_jog(line, now);
    }
    CncController& core = bridge().native();
    // Asked before the line is parsed: a malformed line throws only when the core could jog, and
    // otherwise the answer is false. "$J=G91 G21 X10 F500" becomes Jog(10, 0, 0, 500).
    if (!core.CanJog()) return false;
    const JogLine move = parse_jog_line(line);
    core.Jog(move.x, move.y, move.z, move.feed);
    sample_native(now);
    return true;
}

bool MachineController::cancel_jog() {
    if (engine_) return engine().transport_connected && write_realtime(realtime_command::JogCancel);
    CncController& core = bridge().native();
    if (!core.IsConnected()) return false;
    // No sample follows, so the snapshot shows the effect only after a later one, such as that of
    // the next tick.
    core.JogCancel();
    return true;
}

void MachineController::unlock(TimePoint now) {
    if (engine_) {
        step_time_ = now;
        stream_unlock(now);
        return;
    }
    CncController& core = bridge().native();
    if (!core.CanUnlock()) throw std::logic_error(kUnlockRefusal);
    // The bridge is told first, so the request and its time are noted before the core acts on it
    // and before the sample below.
    bridge().unlocking_requested(now);
    core.Unlock();
    sample_native(now);
}

bool MachineController::send_realtime(std::uint8_t command, TimePoint now) {
    if (engine_) {
        step_time_ = now;
        return stream_send_realtime(command, now);
    }
    CncController& core = bridge().native();
    if (!core.IsConnected()) return false;
    // Override bytes are turned away unless the firmware's support is known; a capability that is
    // not reported as Supported counts as a refusal.
    if (realtime_command::is_feed_override(command) && !feed_override_supported()) return false;
    if (realtime_command::is_spindle_override(command) && !spindle_override_supported()) return false;
    // A byte the core refuses (a cycle start while a stop runs, ...) is no
    // accepted command.
    const bool carried_out = core.SendRealtimeCmd(command);
    // The connection is tested again because the write itself may lose it; in that case the job is
    // not recorded as stopped by this reset.
    if (command == realtime_command::SoftReset && carried_out && core.IsConnected()) bridge().job_stopped();
    sample_native(now);
    return carried_out;
}

bool MachineController::request_status(TimePoint now) {
    if (engine_) {
        step_time_ = now;
        return engine().transport_connected && write_realtime(realtime_command::StatusQuery);
    }
    CncController& core = bridge().native();
    if (!core.IsConnected()) return false;
    // The core's answer is not used: true means that it was connected when asked.
    core.SendRealtimeCmd(realtime_command::StatusQuery);
    sample_native(now);
    return true;
}

void MachineController::reset(TimePoint now) {
    serial_flight::Scope scope("MachineController::reset");
    if (engine_) {
        step_time_ = now;
        stream_reset(now);
        return;
    }
    end_job([](CncController& core) { core.SoftReset(); }, now);
}

bool MachineController::pause() {
    serial_flight::Scope scope("MachineController::pause");
    if (engine_) return stream_pause();
    CncController& core = bridge().native();
    if (!core.CanPauseJob()) return false;
    core.PauseJob();
    // The core either wrote the feed hold itself or, during a tool change,
    // failed the change, which writes the feed hold as well: a hold went out
    // unless the write lost the connection.
    const bool sent = core.IsConnected();
    // After a failed tool change the job is not marked as paused, yet the call still returns true,
    // since the hold went out.
    if (sent && core.GetToolChangeStatus().state != ::ToolChangeBarrier::Failed) bridge().job_paused(true);
    sample_native(clock_());
    return sent;
}

bool MachineController::resume(TimePoint now) {
    serial_flight::Scope scope("MachineController::resume");
    if (engine_) {
        step_time_ = now;
        return stream_resume(now);
    }
    CncController& core = bridge().native();
    if (!core.CanResumeJob()) return false;
    core.ResumeJob();
    // Clears the mark set by pause() before the sample, so the sample is taken with the pause
    // already lifted.
    bridge().job_paused(false);
    sample_native(now);
    return true;
}

// The controller core's stop: the feed hold now, the soft reset once the
// machine stands (its I/O thread carries it on; stopping() follows it).
void MachineController::stop(TimePoint now) {
    serial_flight::Scope scope("MachineController::stop");
    if (engine_) {
        step_time_ = now;
        stream_stop(now);
        return;
    }
    end_job([](CncController& core) { core.StopJob(); }, now);
}

void MachineController::stop_machine(TimePoint now) {
    if (engine_) {
        // The engine has no separate machine stop, so this falls back to reset(), which opens its
        // own log scope; the one below serves only the core's path.
        reset(now);
        return;
    }
    serial_flight::Scope scope("MachineController::stop_machine");
    end_job([](CncController& core) { core.StopMachine(); }, now);
}

// The shared end of reset, stop and stop_machine. The operation is a plain function pointer, so
// the lambdas passed in must not capture anything. The connection is tested after the operation,
// which may have lost it; the job is marked as stopped only if the link survived.
void MachineController::end_job(void (*operation)(CncController&), TimePoint now) {
    CncController& core = bridge().native();
    operation(core);
    if (core.IsConnected()) bridge().job_stopped();
    sample_native(now);
}

void MachineController::disconnected(const std::string& reason, bool transport_lost) {
    if (engine_) {
        stream_disconnected(reason, transport_lost);
        return;
    }
    CncController& core = bridge().native();
    if (core.IsConnected()) core.Disconnect();
    // With a lost transport the bridge is not told that the job was stopped; only a deliberate
    // disconnect records that. The sample comes last, so it sees the closed connection.
    if (!transport_lost) bridge().job_stopped();
    sample_native(clock_());
}

void MachineController::checkpoint_finished(TimePoint now) {
    // Only the bridge keeps a job mark to clear here, so the call does nothing with the engine.
    if (engine_) return;
    bridge().job_stopped();
    sample_native(now);
}

void MachineController::hint_machine_state(const std::string& state) {
    // On the core's path the state comes from sampling, so a hint is ignored there.
    if (!engine_) return;
    set_state_text(state);
    event("state-hint", state, -1);
}

void MachineController::observe_capabilities(const std::string& line) {
    // Fills the capabilities that the override checks read only while the engine is set; otherwise
    // they ask the core for its own.
    GrblCapabilityParser::ApplyLine(line, capabilities_);
}

void MachineController::clear_loaded_program_fault() {
    if (engine_) stream_clear_loaded_program_fault();
}


}  // namespace palvorin::driver

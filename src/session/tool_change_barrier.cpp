/*
 * Places the controller core's tool-change barrier in the path of outgoing commands. before_send()
 * tracks one tool command at a time and holds the others while it runs; command_sent(),
 * command_processed(), observe_status() and tick() then pass the events of that command to the
 * core. After a core call, synchronize() copies the core's state into the phase and failure text
 * kept here. A failed phase holds all commands until reset().
 */
#include "session/tool_change_barrier.hpp"

#include "controller/grbl_state.hpp"
#include "controller/grbl_status_parser.hpp"
#include "controller/tool_change_barrier.hpp"
#include "gcode/command_classification.hpp"
#include "session/protocol_text.hpp"

namespace palvorin::driver {
namespace {

long long whole_milliseconds(ToolChangeBarrier::TimePoint now) {
    // The core counts in whole milliseconds, and the fraction is cut off: 1500.9 ms becomes 1500.
    // Its waits are differences between these values, so callers must take their times from the
    // same clock.
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

}  // namespace

// The controller core's barrier and the machine state that only this
// adapter applies reports to.
struct ToolChangeBarrier::BarrierState {
    ::ToolChangeBarrier barrier;
    GrblState machine;
    // Reused for GrblStatusParser::Apply, which takes a std::string.
    std::string line;
};

ToolChangeBarrier::ToolChangeBarrier() : barrier_(std::make_unique<BarrierState>()) {}

// Defined here because destroying the unique_ptr needs the complete BarrierState, which only this
// file has.
ToolChangeBarrier::~ToolChangeBarrier() = default;

void ToolChangeBarrier::synchronize() {
    switch (barrier_->barrier.state) {
        case ::ToolChangeBarrier::None:
            phase_ = ToolChangePhase::Idle;
            break;
        case ::ToolChangeBarrier::Draining:
            phase_ = ToolChangePhase::Draining;
            break;
        case ::ToolChangeBarrier::WaitingIdle:
            phase_ = ToolChangePhase::WaitingIdle;
            break;
        case ::ToolChangeBarrier::WaitingStart:
            phase_ = ToolChangePhase::WaitingStart;
            break;
        case ::ToolChangeBarrier::InProgress:
            phase_ = ToolChangePhase::InProgress;
            break;
        case ::ToolChangeBarrier::Confirming:
            phase_ = ToolChangePhase::Confirming;
            break;
        case ::ToolChangeBarrier::Complete:
            phase_ = ToolChangePhase::Confirming;
            // Dropping the tracked command lets before_send() pass ordinary commands again. The
            // core itself stays at Complete until the next tool command resets it.
            tracked_id_.reset();
            tracked_command_.clear();
            break;
        case ::ToolChangeBarrier::Failed:
        // A state not listed above is handled as a failure, so the stream stops instead of running
        // on in an unknown condition.
        default:
            phase_ = ToolChangePhase::Failed;
            failure_ = barrier_->barrier.failure;
            break;
    }
}

SendDecision ToolChangeBarrier::before_send(std::uint64_t id, std::string_view command, bool in_flight,
                                            TimePoint now) {
    if (phase_ == ToolChangePhase::Failed) return SendDecision::Hold;
    if (classify_tool_command(command) == ToolCommandKind::none) {
        // An ordinary command must not overtake or follow a tool command still in progress, so it
        // waits until nothing is tracked.
        return tracked_id_ ? SendDecision::Hold : SendDecision::Pass;
    }
    const std::string_view trimmed = trim_protocol_blanks(command);
    if (tracked_id_) {
        // A held tool command is offered again until it is granted, so the same id and text
        // continue the wait. Surrounding blanks do not matter; another tool command has to wait
        // its turn.
        if (*tracked_id_ != id || trimmed != tracked_command_) return SendDecision::Hold;
    } else {
        // The finished barrier is cleared before a new command is tracked, so the next change
        // starts from the beginning.
        if (barrier_->barrier.state == ::ToolChangeBarrier::Complete) barrier_->barrier.Reset();
        tracked_id_ = id;
        tracked_command_.assign(trimmed);
    }
    const bool granted = barrier_->barrier.BeforeSend(in_flight, whole_milliseconds(now));
    synchronize();
    if (!granted) return SendDecision::Hold;
    // synchronize() has no core state for this phase, so it is set afterwards. command_sent() must
    // find it still in place, and should therefore come before observe_status() or tick(), which
    // may overwrite it.
    phase_ = ToolChangePhase::ReadyToSend;
    return SendDecision::Send;
}

void ToolChangeBarrier::command_sent(std::uint64_t id, TimePoint now) {
    // Callers may report any command here; those not tracked are ignored.
    if (!same_command(id)) return;
    if (phase_ == ToolChangePhase::ReadyToSend) {
        barrier_->barrier.CommandSent(whole_milliseconds(now));
        synchronize();
    } else if (phase_ != ToolChangePhase::Failed) {
        // The command went out without a standing grant and so skipped the wait that before_send()
        // imposes.
        fail(kSentBeforeGrant);
    }
}

void ToolChangeBarrier::command_processed(std::uint64_t id, bool ok, TimePoint now) {
    if (!same_command(id) || phase_ == ToolChangePhase::Failed) return;
    // A refused command is passed on as well, with ok false, so that the core decides what follows
    // from it.
    barrier_->barrier.CommandAcknowledged(ok, whole_milliseconds(now));
    synchronize();
}

void ToolChangeBarrier::observe_status(std::string_view status_line, TimePoint now) {
    if (!tracked_id_ || phase_ == ToolChangePhase::Failed) return;
    barrier_->line.assign(status_line);
    // A line the parser does not apply stops here, so the old machine state is not presented to
    // the core as a new observation.
    if (!GrblStatusParser::Apply(barrier_->line, barrier_->machine)) return;
    barrier_->barrier.Observe(barrier_->machine, whole_milliseconds(now));
    synchronize();
}

void ToolChangeBarrier::tick(TimePoint now, bool connected) {
    if (!tracked_id_ || phase_ == ToolChangePhase::Failed) return;
    // Checked before the time-out, so a lost link is reported as such. Without a tracked command,
    // a disconnect leaves the barrier unchanged.
    if (!connected) {
        fail(kConnectionLost);
        return;
    }
    barrier_->barrier.CheckTimeout(whole_milliseconds(now));
    synchronize();
}

void ToolChangeBarrier::fail(std::string_view message) {
    // The failure goes through the core, so that both sides agree and synchronize() fetches phase
    // and text from one place.
    barrier_->barrier.Fail(std::string(message));
    synchronize();
}

void ToolChangeBarrier::reset() {
    barrier_->barrier.Reset();
    // Readings from before the reset must not count towards the next tool change.
    barrier_->machine = GrblState{};
    tracked_id_.reset();
    tracked_command_.clear();
    phase_ = ToolChangePhase::Idle;
    // synchronize() sets this text but does not clear it.
    failure_.clear();
}

bool ToolChangeBarrier::awaiting_completion() const { return barrier_->barrier.IsAwaitingCompletion(); }

// With nothing tracked no id matches, so a late reply after completion has no effect.
bool ToolChangeBarrier::same_command(std::uint64_t id) const { return tracked_id_ && *tracked_id_ == id; }

}  // namespace palvorin::driver

/*
 * Decides which phase a job enters on an event by searching one table from the top; a pair without
 * a row leaves the phase unchanged. Nothing is stored here, so the caller keeps the returned phase
 * and passes it in with the next event. The predicates at the end group phases, and the groups
 * overlap: AlarmHeld is both paused and halted.
 */
#include "controller/job_phase.hpp"

namespace {

using P = JobPhase;
using E = JobEvent;

// One bit per phase.
constexpr unsigned Bit(JobPhase phase) { return 1u << static_cast<unsigned>(phase); }
// Folds the phases into one set: Idle (1) and Starting (2) give 3.
template <typename... Phases>
constexpr unsigned In(Phases... phases) {
    return (Bit(phases) | ...);
}
constexpr unsigned kAny = ~0u;

struct Transition {
    JobEvent event;
    // Bits of the phases the event applies in.
    unsigned from;
    JobPhase to;
};

// The whole life cycle; the first row whose event and phase match decides.
constexpr Transition kTransitions[] = {
    {E::Start, In(P::Idle), P::Starting},
    {E::LaserOff, In(P::Starting), P::Idle},
    {E::Begin, In(P::Idle, P::Starting), P::Running},
    {E::AllLinesAnswered, In(P::Running), P::Finishing},
    {E::StreamHeld, In(P::Finishing), P::Running},
    {E::Pause, In(P::Running), P::Paused},
    {E::Pause, In(P::Finishing), P::FinishingPaused},
    {E::Resume, In(P::Paused), P::Running},
    {E::Resume, In(P::FinishingPaused), P::Finishing},
    {E::Complete, In(P::Finishing, P::FinishingPaused), P::Idle},
    {E::Alarm, kAny, P::AlarmHeld},
    {E::Fault, kAny, P::Halted},
    {E::ChannelEnded, In(P::Running, P::Finishing, P::Paused, P::FinishingPaused), P::Idle},
    {E::ChannelEnded, In(P::AlarmHeld), P::Halted},
    {E::Reset, kAny, P::Idle},
};

}  // namespace

JobPhase NextJobPhase(JobPhase phase, JobEvent event) {
    // Pause while Finishing (bit 8) passes over the Running row (bit 4) and matches the next,
    // giving FinishingPaused. Pause while Idle matches no row and stays Idle.
    for (const Transition& transition : kTransitions) {
        if (transition.event == event && (transition.from & Bit(phase)) != 0) return transition.to;
    }
    return phase;
}

const char* JobPhaseName(JobPhase phase) {
    switch (phase) {
    case P::Idle:
        return "Idle";
    case P::Starting:
        return "Starting";
    case P::Running:
        return "Running";
    case P::Finishing:
        return "Finishing";
    case P::Paused:
        return "Paused";
    case P::FinishingPaused:
        return "FinishingPaused";
    case P::AlarmHeld:
        return "AlarmHeld";
    case P::Halted:
        return "Halted";
    }
    // Reached only by a value outside the enum.
    return "?";
}

bool IsJobStreaming(JobPhase phase) { return phase == P::Running || phase == P::Finishing; }

// AlarmHeld counts as paused, yet Resume has no row leading out of it.
bool IsJobPaused(JobPhase phase) {
    return phase == P::Paused || phase == P::FinishingPaused || phase == P::AlarmHeld;
}

bool IsJobFinishing(JobPhase phase) { return phase == P::Finishing || phase == P::FinishingPaused; }

bool IsStreamHalted(JobPhase phase) { return phase == P::AlarmHeld || phase == P::Halted; }

/*
 * Checks the job phase function NextJobPhase and its predicates from two sides. Named walks feed a
 * sequence of events through it and compare the phase after each step, while sweeps over phases
 * and events check rules that hold beyond single paths. NextJobPhase takes a phase and an event
 * and returns the next phase, so the tests carry the phase in a local variable. The predicates are
 * then compared with a table, phase by phase.
 */
#include "controller/job_phase.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using P = JobPhase;
using E = JobEvent;

// The sweeps see just what stands in these two lists. A new phase or event has to be added by
// hand, or the loops pass without having tried it.
const P kPhases[] = {P::Idle,   P::Starting,        P::Running,   P::Finishing,
                     P::Paused, P::FinishingPaused, P::AlarmHeld, P::Halted};
const E kEvents[] = {E::Start, E::LaserOff, E::Begin, E::AllLinesAnswered, E::StreamHeld, E::Pause,
                     E::Resume, E::Complete, E::Alarm, E::Fault, E::ChannelEnded, E::Reset};

struct Step {
    E event;
    P expected;
};

struct Walk {
    const char* name;
    // A walk may begin in the middle of a job, so a case need not first be driven there from Idle.
    P from;
    std::vector<Step> steps;
};

// Paths a job takes, one event after the other.
const Walk kWalks[] = {
    {"runs to completion", P::Idle,
     {{E::Begin, P::Running}, {E::AllLinesAnswered, P::Finishing}, {E::Complete, P::Idle}}},
    {"starts after the laser is off", P::Idle,
     {{E::Start, P::Starting}, {E::LaserOff, P::Idle}, {E::Begin, P::Running}}},
    {"a refused laser-off leaves it idle", P::Idle, {{E::Start, P::Starting}, {E::LaserOff, P::Idle}}},
    {"pause and resume while lines remain", P::Idle,
     {{E::Begin, P::Running}, {E::Pause, P::Paused}, {E::Resume, P::Running}}},
    {"pause while finishing still completes", P::Finishing,
     {{E::Pause, P::FinishingPaused}, {E::Complete, P::Idle}}},
    {"resume while finishing goes back to finishing", P::Finishing,
     {{E::Pause, P::FinishingPaused}, {E::Resume, P::Finishing}}},
    {"a channel holding the stream takes finishing back", P::Finishing, {{E::StreamHeld, P::Running}}},
    {"an alarm holds, a resume cannot leave it, a reset can", P::Running,
     {{E::Alarm, P::AlarmHeld}, {E::Resume, P::AlarmHeld}, {E::Begin, P::AlarmHeld}, {E::Reset, P::Idle}}},
    {"an error reply after an alarm halts", P::AlarmHeld, {{E::Fault, P::Halted}, {E::Resume, P::Halted}}},
    {"an alarm without a job holds", P::Idle, {{E::Alarm, P::AlarmHeld}}},
    {"a fault while paused halts", P::Paused, {{E::Fault, P::Halted}, {E::Reset, P::Idle}}},
    {"the channel ends a running job", P::Running, {{E::ChannelEnded, P::Idle}}},
    {"the channel ends a paused job", P::Paused, {{E::ChannelEnded, P::Idle}}},
    {"the channel keeps a halt", P::AlarmHeld, {{E::ChannelEnded, P::Halted}, {E::ChannelEnded, P::Halted}}},
    {"a start needs an idle job", P::Halted, {{E::Start, P::Halted}, {E::Begin, P::Halted}}},
    {"completion needs a finishing job", P::Running, {{E::Complete, P::Running}, {E::LaserOff, P::Running}}},
};

TEST(JobPhase, WalksThroughTheLifeCycle) {
    for (const Walk& walk : kWalks) {
        P phase = walk.from;
        for (std::size_t i = 0; i < walk.steps.size(); ++i) {
            // The phase carried on is the one returned, not the expected one, so after a first
            // mismatch the later steps of the same walk may fail too.
            phase = NextJobPhase(phase, walk.steps[i].event);
            EXPECT_EQ(phase, walk.steps[i].expected)
                << walk.name << ", step " << i << ": " << JobPhaseName(phase) << " instead of "
                << JobPhaseName(walk.steps[i].expected);
        }
    }
}

// Reset, Alarm and Fault override the current phase, including a halt: an alarm turns Halted back
// into AlarmHeld.
TEST(JobPhase, ResetsAlarmsAndFaultsApplyInEveryPhase) {
    for (P phase : kPhases) {
        EXPECT_EQ(NextJobPhase(phase, E::Reset), P::Idle) << JobPhaseName(phase);
        EXPECT_EQ(NextJobPhase(phase, E::Alarm), P::AlarmHeld) << JobPhaseName(phase);
        EXPECT_EQ(NextJobPhase(phase, E::Fault), P::Halted) << JobPhaseName(phase);
    }
}

// Lines are written only in Running: the events that lead there, and from
// where, are few.
TEST(JobPhase, OnlyBeginResumeAndAHeldChannelLeadToRunning) {
    for (P phase : kPhases) {
        for (E event : kEvents) {
            const P next = NextJobPhase(phase, event);
            // Staying in Running is no entry into it, as when Complete arrives there too early and
            // is ignored.
            if (next != P::Running || phase == P::Running) continue;
            // This bounds the ways in but does not demand them: a listed pair that led elsewhere
            // would still pass here.
            const bool allowed = (event == E::Begin && (phase == P::Idle || phase == P::Starting)) ||
                                 (event == E::Resume && phase == P::Paused) ||
                                 (event == E::StreamHeld && phase == P::Finishing);
            EXPECT_TRUE(allowed) << JobPhaseName(phase) << " reaches Running";
        }
        if (IsStreamHalted(phase)) {
            for (E event : kEvents) {
                // Reset is the intended way out of a halt and has its own sweep above.
                if (event == E::Reset) continue;
                EXPECT_TRUE(IsStreamHalted(NextJobPhase(phase, event)) || NextJobPhase(phase, event) == P::Idle)
                    << JobPhaseName(phase) << " left its halt";
                // Streaming covers Finishing as well as Running, so a halted job may not slip back
                // into either.
                EXPECT_FALSE(IsJobStreaming(NextJobPhase(phase, event))) << JobPhaseName(phase);
            }
        }
    }
}

TEST(JobPhase, PredicatesKeepTheirMeaning) {
    struct Row {
        P phase;
        bool streaming, paused, finishing, halted;
    };
    // The predicates overlap: FinishingPaused is both paused and finishing but not streaming, and
    // AlarmHeld counts as paused and halted, whereas Halted is not paused.
    const Row rows[] = {
        {P::Idle, false, false, false, false},           {P::Starting, false, false, false, false},
        {P::Running, true, false, false, false},         {P::Finishing, true, false, true, false},
        {P::Paused, false, true, false, false},          {P::FinishingPaused, false, true, true, false},
        {P::AlarmHeld, false, true, false, true},        {P::Halted, false, false, false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IsJobStreaming(row.phase), row.streaming) << JobPhaseName(row.phase);
        EXPECT_EQ(IsJobPaused(row.phase), row.paused) << JobPhaseName(row.phase);
        EXPECT_EQ(IsJobFinishing(row.phase), row.finishing) << JobPhaseName(row.phase);
        EXPECT_EQ(IsStreamHalted(row.phase), row.halted) << JobPhaseName(row.phase);
    }
}

}  // namespace

#include "controller/reset_cause.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "controller/i18n.hpp"

namespace {

using Cause = ResetCause;
using Operation = ResetEffects::Operation;

const Cause kCauses[] = {Cause::Connect,         Cause::Disconnect, Cause::SerialLost, Cause::Alarm,
                         Cause::ControllerReset, Cause::StopJob,    Cause::SoftReset,  Cause::StopHold,
                         Cause::ResetAnswered};

const JobPhase kPhases[] = {JobPhase::Idle,   JobPhase::Starting,        JobPhase::Running,   JobPhase::Finishing,
                            JobPhase::Paused, JobPhase::FinishingPaused, JobPhase::AlarmHeld, JobPhase::Halted};

bool KnownKey(const char* key) { return key != nullptr && I18n::T(key) != key; }

TEST(ResetCause, EveryCauseHasItsRow) {
    EXPECT_EQ(ResetEffectsEnd() - ResetEffectsBegin(), static_cast<std::ptrdiff_t>(std::size(kCauses)));
    for (Cause cause : kCauses) EXPECT_EQ(ResetEffectsOf(cause).cause, cause) << static_cast<int>(cause);
}

// A misspelt key would log the key itself instead of the message.
TEST(ResetCause, FailureMessagesAreCatalogued) {
    for (Cause cause : kCauses) {
        const ResetEffects& effects = ResetEffectsOf(cause);
        if (effects.probe == Operation::Fail) {
            EXPECT_TRUE(KnownKey(effects.probe_key)) << effects.probe_key;
        }
        if (effects.configuration == Operation::Fail && effects.configuration_key != nullptr) {
            EXPECT_TRUE(KnownKey(effects.configuration_key)) << effects.configuration_key;
        }
        EXPECT_NE(effects.state_word, nullptr);
    }
}

// Whatever the cause and the phase, no job line is written after a reset
// until a new start.
TEST(ResetCause, NoCauseLeavesAJobStreaming) {
    for (Cause cause : kCauses) {
        for (JobPhase phase : kPhases) {
            EXPECT_FALSE(IsJobStreaming(NextJobPhase(phase, ResetEffectsOf(cause).job)))
                << static_cast<int>(cause) << " from " << JobPhaseName(phase);
        }
    }
}

// Where the causes differ, in the words a reader of the table would use.
TEST(ResetCause, TheCausesDifferWhereTheyShould) {
    struct Expected {
        Cause cause;
        bool keeps_queue_of_a_plain_job;
        bool halts;
        bool keeps_completion;
        bool link_ends;
        bool learns_capabilities_again;
    };
    const Expected rows[] = {
        {Cause::Connect, false, false, false, false, true},
        {Cause::Disconnect, false, false, false, true, true},
        {Cause::SerialLost, false, true, false, true, false},
        {Cause::Alarm, true, true, true, false, false},
        {Cause::ControllerReset, false, false, false, false, false},
        {Cause::StopJob, false, false, false, false, false},
        {Cause::SoftReset, false, false, false, false, false},
        {Cause::StopHold, false, false, false, false, false},
        {Cause::ResetAnswered, false, false, false, false, false},
    };
    for (const Expected& row : rows) {
        const ResetEffects& effects = ResetEffectsOf(row.cause);
        SCOPED_TRACE(static_cast<int>(row.cause));
        EXPECT_EQ(effects.pending == ResetEffects::Pending::DropIfOperationRuns, row.keeps_queue_of_a_plain_job);
        EXPECT_EQ(IsStreamHalted(NextJobPhase(JobPhase::Running, effects.job)), row.halts);
        EXPECT_EQ(!effects.forget_job_progress, row.keeps_completion);
        EXPECT_EQ(effects.forget_connect_answers, row.link_ends);
        EXPECT_EQ(std::strcmp(effects.state_word, "Disconnected") == 0, row.link_ends);
        EXPECT_EQ(effects.forget_capabilities, row.learns_capabilities_again);
    }
    // A new connection forgets the results of the last one; every other
    // cause fails what was running and keeps what had ended.
    for (Cause cause : kCauses) {
        const ResetEffects& effects = ResetEffectsOf(cause);
        const bool connect = cause == Cause::Connect;
        EXPECT_EQ(effects.probe == Operation::Forget, connect) << static_cast<int>(cause);
        EXPECT_EQ(effects.configuration == Operation::Forget, connect) << static_cast<int>(cause);
    }
}

// A running stop of the machine: the hold keeps it, its reset or the user's
// waits for the banner, the end of the link ends it, a new connection has
// none; neither our reset's banner (a report asked for after the reset ends
// the stop) nor the board's own restart (the stop holds again) ends it.
TEST(ResetCause, WhatBecomesOfARunningStop) {
    using Stop = ResetEffects::Stop;
    const std::pair<Cause, Stop> rows[] = {
        {Cause::Connect, Stop::Forget},         {Cause::Disconnect, Stop::End},   {Cause::SerialLost, Stop::End},
        {Cause::Alarm, Stop::Keep},             {Cause::ControllerReset, Stop::Keep}, {Cause::StopJob, Stop::AwaitBanner},
        {Cause::SoftReset, Stop::AwaitBanner},  {Cause::StopHold, Stop::Keep},  {Cause::ResetAnswered, Stop::Keep},
    };
    for (const auto& [cause, stop] : rows) EXPECT_EQ(ResetEffectsOf(cause).stop, stop) << static_cast<int>(cause);
    // The hold itself writes nothing more: whatever waited to be written is dropped.
    EXPECT_EQ(ResetEffectsOf(Cause::StopHold).pending, ResetEffects::Pending::Drop);
}

// Only the board's reports tell what it does: after a reset nothing is
// known until the next one; with the port opened or closed nothing is known
// of the link either (its status requests and round trip start afresh); an
// alarm is the board's own word; the stop's hold asks the machine to stand,
// which only a report can show.
TEST(ResetCause, WhatBecomesOfWhatTheBoardShowed) {
    using Board = ResetEffects::Board;
    const std::pair<Cause, Board> rows[] = {
        {Cause::Connect, Board::NewLink},        {Cause::Disconnect, Board::NewLink}, {Cause::SerialLost, Board::NewLink},
        {Cause::Alarm, Board::Alarm},            {Cause::ControllerReset, Board::Forget},
        {Cause::StopJob, Board::Forget},         {Cause::SoftReset, Board::Forget},  {Cause::StopHold, Board::Keep},
        {Cause::ResetAnswered, Board::Forget},
    };
    for (const auto& [cause, board] : rows) EXPECT_EQ(ResetEffectsOf(cause).board, board) << static_cast<int>(cause);
}

// A move GRBL answered may still run after every cause but the stop's hold,
// which only asks the machine to come to a standstill: a report must show it.
TEST(ResetCause, OnlyTheHoldLeavesAnAnsweredMoveRunning) {
    for (Cause cause : kCauses) {
        EXPECT_EQ(ResetEffectsOf(cause).motion_ended, cause != Cause::StopHold) << static_cast<int>(cause);
    }
}

}  // namespace

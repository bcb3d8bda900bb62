#pragma once

#include <cstdint>

// Where the controller's job stands. One value at a time; every change goes
// through NextJobPhase, whose table is the whole life cycle of a job:
//
//   Idle --Start--> Starting --LaserOff--> Idle --Begin--> Running
//   Running --AllLinesAnswered--> Finishing --Complete--> Idle
//   Running/Finishing --Pause--> Paused/FinishingPaused --Resume--> back
//   any --Alarm--> AlarmHeld; any --Fault--> Halted; any --Reset--> Idle
//
// A halted phase (AlarmHeld, Halted) writes no job line again until a stop,
// a reset of the controller or a new load.
enum class JobPhase : std::uint8_t {
    // No job is streaming, paused or halted.
    Idle,
    // Start was asked while the laser was on: the "M5" goes first and the
    // job begins when it is acknowledged.
    Starting,
    // Job lines are written as the receive window allows.
    Running,
    // Every line was written and acknowledged; the job completes at the
    // next Idle (or Check) status report.
    Finishing,
    // Held by the caller while lines remained.
    Paused,
    // Held by the caller while the job was finishing: an Idle report still
    // completes it.
    FinishingPaused,
    // An alarm stopped the job (or arrived without one): paused and halted.
    AlarmHeld,
    // The stream stopped on an error reply, a failed tool change, a lost
    // link, a refused program or a controller reset during a tool change.
    Halted,
};

// What moves the phase.
enum class JobEvent : std::uint8_t {
    // Start asked with the laser on.
    Start,
    // The laser-off of a start was acknowledged or refused.
    LaserOff,
    // The job begins (from its first or a given line).
    Begin,
    // Nothing is left to write or in flight.
    AllLinesAnswered,
    // The checkpoint channel holds the stream of a job that had lines left.
    StreamHeld,
    Pause,
    Resume,
    // The machine reported Idle (or Check) after the last answer.
    Complete,
    // An alarm line, or the machine found in Alarm before the next line.
    Alarm,
    // An error reply to a job line, a failed tool change, a lost link, a
    // refused program, a controller reset in a tool change.
    Fault,
    // The checkpoint channel that held the stream ended: the job is over,
    // a halt stays.
    ChannelEnded,
    // Connect, disconnect, stop, soft reset, controller reset, load.
    Reset,
};

// The phase `event` leads to from `phase`; the same phase when the event
// does not apply there.
JobPhase NextJobPhase(JobPhase phase, JobEvent event);

// Readable name, for logs and test output.
const char* JobPhaseName(JobPhase phase);

// Running or Finishing: the job owns the stream.
bool IsJobStreaming(JobPhase phase);
// Paused, FinishingPaused or AlarmHeld.
bool IsJobPaused(JobPhase phase);
// Finishing or FinishingPaused.
bool IsJobFinishing(JobPhase phase);
// AlarmHeld or Halted.
bool IsStreamHalted(JobPhase phase);

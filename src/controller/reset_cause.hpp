#pragma once

#include <cstdint>

#include "controller/job_phase.hpp"

// Why the controller drops what it was doing.
enum class ResetCause : std::uint8_t {
    // A port was opened: everything starts afresh.
    Connect,
    // The caller closed the port.
    Disconnect,
    // A read or write failed: the link is gone.
    SerialLost,
    // The firmware reported an alarm.
    Alarm,
    // The firmware restarted on its own (its start-up banner arrived while
    // no reset of ours awaited one): a power dip, a spindle's noise, a
    // failed homing cycle. A stop that runs goes on.
    ControllerReset,
    // The stop's soft reset went out (CncController::StopJob: once the
    // machine stands after the feed hold, or when the hold timed out).
    StopJob,
    // The caller asked for a soft reset.
    SoftReset,
    // The caller began a stop: the feed hold went out and nothing more is
    // written until the stop's soft reset (StopJob) once the machine stands.
    StopHold,
    // The start-up banner of a reset of ours (a soft reset, or a line after
    // which the board resets itself) arrived. A stop waits on for a status
    // report asked for after its reset.
    ResetAnswered,
};

// What a reset does, cause by cause. The differences between causes are
// the rows of one table (reset_cause.cpp); CncController::ResetLocked
// carries them out. Every cause switches the laser and spindle off in the
// controller's view and ends a laser-off-then-start.
struct ResetEffects {
    // Which commands waiting or in flight are dropped (with the tool-change
    // barrier and a pending configuration export request).
    enum class Pending : std::uint8_t {
        Drop,
        // Only while a probe, frame or configuration operation runs.
        DropIfOperationRuns,
    };
    // What happens to a probe, frame or configuration result.
    enum class Operation : std::uint8_t {
        // Back to None, whatever it was.
        Forget,
        // A running one fails; others stay.
        Fail,
    };
    // What happens to a stop of the machine that runs (StopStatus), and to
    // the wait for the banner of a soft reset of ours.
    enum class Stop : std::uint8_t {
        // It goes on, and so does the wait for our reset's banner.
        Keep,
        // Forgotten: a new connection has no stop and awaits no banner.
        Forget,
        // It ends: the link is gone.
        End,
        // The soft reset is out: the stop, and status reports, wait for the
        // firmware's banner.
        AwaitBanner,
    };
    // What becomes of what the board showed of itself (BoardWatch).
    enum class Board : std::uint8_t {
        // Its reports still tell what it does (the stop's hold asks it to
        // stand; only a report shows that it does).
        Keep,
        // Nothing is known until its next report: a reset, ours or its
        // own.
        Forget,
        // A port opened or closed: nothing is known of the board, no status
        // request is on its way, and nothing is known of the link.
        NewLink,
        // It said it is in Alarm.
        Alarm,
    };
    // What the machine state becomes.
    enum class MachineState : std::uint8_t {
        // Everything reported is forgotten; the state word is set.
        Fresh,
        // Only the state word is set.
        Word,
    };

    ResetCause cause;
    Pending pending;
    JobEvent job;
    // The unreported completion and the program-end mark of the feed.
    bool forget_job_progress;
    Operation probe;
    // Catalogue key of a failed probe's message; its "%s" takes the detail.
    const char* probe_key;
    // The probe calibration is lost even without a running probe.
    bool forget_probe_calibration;
    Operation frame;
    Operation configuration;
    // Catalogue key of a failed configuration's error; null: the detail
    // itself (the alarm line).
    const char* configuration_key;
    // Capabilities and the build-information query are learnt again, and so
    // are the settings the stop's wait follows (stop_hold_wait.hpp).
    bool forget_capabilities;
    // The answers still expected to the line ends of the connect.
    bool forget_connect_answers;
    MachineState machine_state;
    const char* state_word;
    Stop stop;
    // No move answered before goes on: the firmware has stopped all motion
    // (a reset, an alarm) or the link is gone. Only the stop's feed hold
    // leaves a move to be confirmed by a status report.
    bool motion_ended;
    // What becomes of what the board showed of itself (board_watch.hpp).
    Board board;
};

// The row of `cause`.
const ResetEffects& ResetEffectsOf(ResetCause cause);

// Every row, in the order of ResetCause.
const ResetEffects* ResetEffectsBegin();
const ResetEffects* ResetEffectsEnd();

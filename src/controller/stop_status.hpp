#pragma once

#include <cstdint>

// Where the controller's stop of the machine (CncController::StopJob) stands.
//
// A stop brings the machine to a standstill before it resets it: GRBL
// answers a soft reset in motion with ALARM:3 and loses its position, while a
// standing machine is reset without an alarm and keeps it. So the stop writes
// a feed hold and writes nothing more of the job; once a status report asked
// for after the hold shows the machine standing (Hold:0, or Idle with nothing
// planned) it writes the soft reset. While the machine slows down (Hold:1
// with its position or feed changing) it waits, as long as the machine's
// feed and accelerations need (stop_hold_wait.hpp). A hold that makes no
// progress or lasts beyond that bound is followed by the reset anyway, with
// a note in the log that the position may be lost. A machine in Alarm,
// Sleep or Check is reset at once: nothing moves, and GRBL ignores a hold
// there. So is a machine that homes: GRBL ignores a hold while homing, and
// the machine must be homed again. A tool change the magazine runs on its
// own (TC:1) takes no hold: it is waited for, paused or not, until it has
// ended and the machine stands, within the hold's cap. The stop ends once a
// status report asked for after its reset shows the board just reset (Idle
// or Alarm); one that still shows it held means the reset did not arrive,
// and it goes out again. A reset never confirmed within its bound ends the
// stop unconfirmed. The controller's I/O thread runs all of it: callers
// start it and read this status (stop_state.hpp).
enum class StopPhase : std::uint8_t {
    // No stop since the port was opened.
    None,
    // The feed hold is out: waiting for the machine to stand.
    Holding,
    // The soft reset is out: waiting for the board to show it reset.
    Resetting,
    // Over: the machine stands (or the link ended the stop).
    Ended,
};

struct StopStatus {
    StopPhase phase = StopPhase::None;
    // The soft reset went out with the machine standing: GRBL kept its
    // position.
    bool hold_completed = false;
    // The hold did not complete in time and the reset went out anyway: the
    // machine position may be lost.
    bool hold_timed_out = false;
    // The machine was in Alarm when the reset went out (a limit switch, an
    // earlier reset in motion): GRBL no longer vouches for its position,
    // which the hold could not keep; it must be homed or unlocked. Neither
    // of the flags above is set then.
    bool found_alarm = false;
    // The machine was homing: the reset went out at once, without a hold
    // (GRBL ignores one while it homes). Homing did not complete; the
    // machine must be homed again. None of the flags above is set then.
    bool homing_stopped = false;
    // The magazine stood paused inside a tool change (TC:1) that had not
    // ended when the hold's wait reached its cap: the reset went out with
    // the machine standing, so GRBL kept its position, but the change was
    // cut off. None of the flags above is set then.
    bool tool_change_cut_off = false;
    // The board restarted on its own while the stop ran (or the restart
    // began it): it was held again and reset, but a restarted board has
    // lost its position and must be homed. The flags above tell only of the
    // last hold.
    bool board_restarted = false;
    // The soft reset went out, but the board never showed it took it (no
    // report asked for after it showed the board just reset, Idle or
    // Alarm): the board may still hold the job's lines, and a cycle start
    // would run them.
    bool reset_unconfirmed = false;
    // Stops begun over the controller's life: a reader that saw one number
    // knows when the next stop has begun or ended.
    std::uint64_t number = 0;

    bool running() const { return phase == StopPhase::Holding || phase == StopPhase::Resetting; }
};

#pragma once

#include <cstdint>

// What the board is doing now, as its status reports and the lines it has
// and has not answered show it (BoardWatch reads it). Everything that must
// know whether the machine moves, slows down, homes, changes a tool or
// stands asks this one answer, never the state word on its own: the stop,
// its wait for a held machine and the command line.
enum class BoardActivity : std::uint8_t {
    // No status report since the port opened or the board reset.
    Unknown,
    // Idle: stands with nothing to run.
    Idle,
    // Stands in a hold (Hold:0, a door at rest: Door:0 or Door:1), keeping
    // what it was running; also inside a tool change (TC:1), which it can
    // then not finish.
    Held,
    // Run: runs its program, no hold taken.
    Moving,
    // Slows down in a hold (Hold:1), or moves with a door (Door:2 parking,
    // Door:3 restoring), its position or feed changed since the report
    // before; a jog whose board reports no feed, moving.
    SlowingDown,
    // In one of those states with nothing changed since the report before:
    // a hold that does not progress.
    Stalled,
    // Jog, at a feed no lower than the report before: a jog running on.
    Jogging,
    // Jog with a lower feed than the report before: GRBL slows a held or
    // cancelled jog down and reports Jog meanwhile.
    JogSlowingDown,
    // Jog, where the report before showed no jog: the jog began since, and
    // whether its feed falls only the next report tells.
    JogBegun,
    // Homing: GRBL ignores a feed hold and answers no status request until
    // the cycle has ended.
    Homing,
    // TC:1 with the machine not standing: the tool magazine changes a tool
    // on its own and takes no hold.
    ChangingTool,
    // TC:1 with the machine Idle: the magazine stands inside its change,
    // which is not over.
    ToolChangePaused,
    // Alarm: nothing moves, the position is not vouched for.
    Alarm,
    // Sleep: nothing moves until a reset.
    Sleeping,
    // Check mode: lines are checked, nothing moves.
    Checking,
};

// The activity's name, as tests and logs print it ("ToolChangePaused").
const char* BoardActivityName(BoardActivity activity);

// Nothing moves: Idle, Held, Alarm, Sleeping, Checking. A soft reset then
// keeps the machine's position.
bool Stands(BoardActivity activity);

// A feed hold does nothing here (Homing, Alarm, Sleeping, Checking): a stop
// resets at once.
bool IgnoresFeedHold(BoardActivity activity);

// After a feed hold: the hold is taking effect (SlowingDown,
// JogSlowingDown), or the board works on its own and is waited for
// (ChangingTool, ToolChangePaused).
bool ShowsProgress(BoardActivity activity);

// After a feed hold: the board runs on as if it had none (Moving, Jogging).
bool RunsOn(BoardActivity activity);

// A tool change of the magazine is in force (TC:1), moving or paused.
bool InToolChange(BoardActivity activity);

// The board moves the machine or keeps work of ours that a cycle start
// would run: anything but Idle, Alarm, Sleeping, Checking and Unknown.
bool HoldsWork(BoardActivity activity);

// The board runs the lines it receives: anything but Alarm, which refuses
// them, and Sleeping.
bool TakesLines(BoardActivity activity);

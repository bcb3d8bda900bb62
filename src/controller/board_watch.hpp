#pragma once

#include <optional>

#include "controller/board_activity.hpp"
#include "controller/grbl_state.hpp"

// The oldest line the board has not answered, as far as it tells what the
// board does: GRBL takes its lines in order, one after the other, so only
// the oldest one can be running.
struct UnansweredLine {
    // "$H", or a single axis's "$HX", as GRBL takes the line in.
    bool homing = false;
    // When it went out, the board's last report showed it standing in Idle
    // or Alarm (where GRBL runs a "$H"), no answered move was still to be
    // seen standing, and no line ahead of it could set the machine moving.
    bool written_at_rest = false;
    // The board has gone silent on it: it is still unanswered longer after
    // it became the oldest line than GRBL takes to refuse a "$H" it cannot
    // run (at once, right after answering the line ahead), and a status
    // request written since then is unanswered longer than the board takes
    // to answer one (milliseconds, unless it homes).
    bool silent = false;
};

// Reads what the board is doing (board_activity.hpp) from what it showed:
// its last two status reports, whether it answered a homing line after the
// last of them, and the oldest line it has not answered. It judges the
// board alone: a state word the driver set itself ("Home" before writing
// "$H", "Jog" before a jog goes out) is no report and is never read.
//
// The rules, in order:
//  * Homing: the board reports Home for a homing it has not answered yet,
//    or a homing line is the oldest unanswered one and either the board
//    stood (Idle or Alarm) when it went out, or the board has gone silent on
//    it (GRBL answers no status request while it homes). A "$H" waiting
//    behind moves is no homing: GRBL reads it once it has answered them,
//    and refuses it (error:8) at once while the machine moves; but GRBL
//    answers a dwell, a program end or a spindle or coolant change only
//    once the moves before them have run, and homes a "$H" it reads then.
//    Until the board has gone silent on it, it does what its last report
//    shows. A Home report from before the board answered its homing line
//    tells of a cycle that has ended.
//  * Alarm, Sleep and Check, whatever else the report says.
//  * TC:1: Hold:0 (the board took a hold inside the change) is Held, Idle
//    is the magazine paused inside its change, anything else the change
//    under way.
//  * The state word otherwise, compared with the report before where only
//    a change tells progress from a standstill (Hold:1, Door:2, Door:3, Jog).
//
// Not thread-safe: the controller keeps one under its lock.
class BoardWatch {
public:
    // A status report was read (the state as GrblStatusParser::Apply left it).
    void Report(const GrblState& state);
    // The board answered a homing line ("ok" or an error): a Home in the
    // last report tells of a cycle that has ended.
    void HomingAnswered();
    // The board raised an alarm ("ALARM:n"): it is in Alarm until it says
    // otherwise.
    void Alarm();
    // The board reset, or the port opened or closed: nothing is known of it
    // until its next report.
    void Forget();

    BoardActivity Activity(const std::optional<UnansweredLine>& oldest) const;

    // The last status report read; none since Forget.
    const std::optional<GrblState>& LastReport() const { return last_; }

private:
    std::optional<GrblState> last_;
    std::optional<GrblState> previous_;
    bool homing_answered_ = false;
};

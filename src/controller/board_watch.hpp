#pragma once

#include <optional>

#include "controller/board_activity.hpp"
#include "controller/grbl_state.hpp"

// The oldest line the board has not answered, as far as it tells what the
// board does: GRBL takes its lines in order, one after the other, so only
// the oldest one can be running.
struct UnansweredLine {
    // "$H", or a single axis's "$HX", as GRBL takes the line in. The driver
    // writes one only alone and with the board at rest, where GRBL runs it
    // at once: unanswered, it is a homing cycle (or, for a moment, the
    // refusal of a standing machine on its way back).
    bool homing = false;
};

// Reads what the board is doing (board_activity.hpp) from what it showed:
// its last two status reports, whether it answered a homing line after the
// last of them, and the oldest line it has not answered. It judges the
// board alone: a state word the driver set itself ("Home" before writing
// "$H", "Jog" before a jog goes out) is no report and is never read.
//
// The rules, in order:
//  * Homing: the board reports Home for a homing it has not answered yet,
//    or a homing line is the oldest unanswered one. A Home report from
//    before the board answered its homing line tells of a cycle that has
//    ended.
//  * Alarm, Sleep and Check, whatever else the report says.
//  * TC:1: Hold:0 (the board took a hold inside the change) is Held, Idle
//    is the magazine paused inside its change, anything else the change
//    under way.
//  * The state word otherwise, compared with the report before where only
//    a change tells progress from a standstill (Hold:1, Door:2, Door:3, Jog;
//    a jog's first report, after one that showed none, is JogBegun).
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

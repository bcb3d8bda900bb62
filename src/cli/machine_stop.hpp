#pragma once

#include <chrono>
#include <optional>
#include <ostream>

#include "controller/stop_status.hpp"

namespace palvorin::driver {

class MachineController;

// The command line's stop of the machine, over the controller's stop
// (CncController::StopJob): the feed hold, then the soft reset once a
// status report asked for after the hold shows the machine standing (at
// once while it homes or stands in Alarm), and the firmware's banner.
//
// Begins that stop, or joins the one the controller already runs (a stop it
// began on its own, or through its core, before the command line asked for
// one): either is waited for alike. As soon as the stop runs it prints one
// line saying so (kStoppingHoldNote, or kStoppingResetNote when the reset
// went out at once): on a slow link or a machine slow to stand the end may
// be many seconds away. Returns once the stop has ended (the port may be
// closed only after the board showed it took the reset), within the stop's
// bound and a margin (CncController::GetLongestStop, extended as
// CncController::GetStopTimeLeft grows when the stop holds or resets
// again), or when the link is gone; nothing when no stop began or runs.
// `pass_interval`: the pause between two looks at the stop.
std::optional<StopStatus> stop_machine(MachineController& controller, std::ostream& out,
                                       std::chrono::milliseconds pass_interval);

// The notes on how a stop ended (kHoldCompletedNote and its siblings), one a
// line: the controller's restart note when the board restarted on its own
// during the stop (and then nothing of a position kept), only
// kResetUnconfirmedNote when the board never showed it took the reset, and
// only kStopUnfinishedNote for a stop still running.
void print_stop_end(const StopStatus& stopped, std::ostream& out);

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <ostream>
#include <vector>

#include "cli/options.hpp"
#include "session/machine_event.hpp"
#include "session/machine_snapshot.hpp"

namespace palvorin::driver {

class MachineController;

inline constexpr const char* kLogDirectoryVariable = "DRIVER_LOG_DIR";
inline constexpr const char* kDefaultLogDirectory = "logs";
inline constexpr const char* kStartupNote = "CLI; original-vesk synchronous serial; observer only";

// Refusals and failures of the machine actions.
inline constexpr const char* kConsoleRefusal =
    "Interactive control requires a console; use --status, --command or --run for scripts";
inline constexpr const char* kScanLevelRefusal =
    "Level scanning is not part of the vesk-cnc controller; this native control mode does not implement it";
inline constexpr const char* kOneCommandMessage = "--command requires exactly one executable command";
inline constexpr const char* kBaudRangeMessage = "Baud rate exceeds the vesk-cnc controller range";
inline constexpr const char* kLoadProgramMessage = "Unable to load the machining program";
inline constexpr const char* kOpenPortMessage = "vesk-cnc could not open the serial port";
// What the command line tells a user to do about a port that does not exist.
inline constexpr const char* kListPortsHint = "run --list-ports to see the serial ports";
inline constexpr const char* kTimeoutExceededMessage = "Configured CLI timeout exceeded";
inline constexpr const char* kManualUnavailableMessage = "Manual command is unavailable in the current machine state";
inline constexpr const char* kStartUnavailableMessage = "Program cannot start in the current machine state";
inline constexpr const char* kResetDuringJobMessage =
    "The controller reset during the job: the lines it had received and not yet run are lost";
inline constexpr const char* kResetDuringCommandMessage =
    "The controller reset before the command completed: the command did not run to its end";
inline constexpr const char* kJobEndedMessage = "The job ended without completing";
inline constexpr const char* kCommandNotWrittenMessage = "The controller did not send the command to the machine";
// The round trips of the link the hand-over waits (MachineActionTiming::
// hand_over_wait) add, with the time a lost status request takes to be asked
// again: the connection's own exchange ends with a status report on its way
// when the machine is first seen, one asked for after its build-information
// query was queued (the query goes out to a machine at rest), and the
// query's answer; a "$" command is written once a report asked for after it
// was queued shows the machine at rest.
inline constexpr int kHandOverRoundTrips = 3;
// The board's silence: these, the seconds a status request of ours went
// unanswered with no report at all (or a homing cycle lasted), and for a
// silence outside homing the link's round trip as measured (its mean), in
// ms, and ")". Bytes lost on the link are no silence of the board's: the
// limit allows this many status requests lost in a row (a request, and the
// report of the one asked again after it), each asked again only after the
// lost limit.
inline constexpr int kLostRequestsInARow = 2;
inline constexpr const char* kStatusSilenceMessage = "The controller sent no status report for ";
inline constexpr const char* kStatusSilenceRoundTrip =
    " (a status request unanswered all that time; the link's round trip measures ";
inline constexpr const char* kOutputLostMessage = "Standard output was closed; the operation was stopped";

// What the command line prints when it brings a failed, timed-out or
// interrupted operation to a standstill: at once, as the stop begins, what
// it has sent ...
inline constexpr const char* kStoppingHoldNote =
    "Stopping the machine: feed hold sent, waiting for it to stand before the soft reset";
inline constexpr const char* kStoppingResetNote =
    "Stopping the machine: soft reset sent at once, waiting for the firmware to restart";
// ... and, once the stop has ended, how it ended.
inline constexpr const char* kHoldCompletedNote =
    "Feed hold completed; soft reset sent: the machine stands at its position and the rest of the job was dropped";
inline constexpr const char* kHoldTimedOutNote =
    "Feed hold did not complete within the wait; soft reset sent anyway: the machine position may be lost";
inline constexpr const char* kHomingStoppedNote =
    "The machine was homing, which a feed hold does not stop; soft reset sent at once: homing was stopped, home the "
    "machine ($H) again before it moves";
inline constexpr const char* kToolChangeCutOffNote =
    "The tool change did not end within the wait; soft reset sent with the machine standing: the tool change was cut "
    "off, the machine keeps its position";
inline constexpr const char* kStopFoundAlarmNote =
    "The machine was in Alarm; soft reset sent: its position is not known, home it ($H) or unlock it ($X) "
    "before it moves again";
inline constexpr const char* kHoldTimedOutUnconfirmedNote =
    "Feed hold did not complete within the wait: the machine position may be lost";
// A stop still running when the wait that follows its bounds ran out
// (they end it first): nothing is said of an end it did not reach.
inline constexpr const char* kStopUnfinishedNote =
    "The stop did not end within its wait: the machine may still be held with the rest of the job, or moving; "
    "check it, and reset it or switch it off and on, before going on";
inline constexpr const char* kResetUnconfirmedNote =
    "The controller never showed that it took the soft reset: it may still hold the rest of the job, which a cycle "
    "start would run; reset it, or switch it off and on, before going on";

// Timing of the session loop.
struct MachineActionTiming {
    // Pause between two passes of the loop.
    std::chrono::milliseconds pass_interval{5};
    // How long a ready machine may keep refusing the command or the start
    // of the program (busy, in alarm, still answering the connection's own
    // queries) before the action fails with the refusal; also how long the
    // controller may keep a handed-over command unwritten. Both with what
    // the link at hand needs (kHandOverRoundTrips).
    std::chrono::milliseconds hand_over_wait{10'000};
    // How long a stop lets a machine go without progress after its feed
    // hold (two status reports in a row asked for after it with the same
    // position and feed) before the soft reset goes out anyway: the
    // controller's stall limit, with the link's round trip. A machine that
    // is still slowing down is waited for as long as it needs, within
    // CncController::kStopHoldCap. Also how long, with twice the round
    // trip, the loop waits after a failure for a fresh status report before
    // it decides whether anything is left to stop.
    std::chrono::milliseconds stall_wait{2'000};
    // How long the board may leave a status request of ours unanswered,
    // with no report at all, before the action fails; with the time
    // kLostRequestsInARow lost status requests take to be asked again, and
    // the answer's way, on the link at hand. The controller's own pacing of
    // its requests never counts.
    std::chrono::milliseconds status_silence_limit{10'000};
    // How long a homing cycle may last: GRBL answers no status request until
    // it has ended, which takes as long as the machine's travel at its
    // homing feeds needs. The silence limit above counts from its end.
    std::chrono::milliseconds homing_silence_limit{300'000};
};

// Runs "--status", "--command", "--run" (and refuses the console and level
// scan) over a machine session on `options.port`. Returns 0 when done, 1
// when the machine failed or an error arose inside the session loop, 130
// when SIGINT, SIGTERM or SIGHUP arrived. A command is done once its own
// reply was "ok" and a status report requested after that reply shows the
// machine at rest; a job once the machine confirmed its completion. A reset of the
// controller before either fails the action, and so does standard output
// going away (exit 1: no one follows the action any more). When the action
// ends a timed-out, interrupted or unwatched operation of its own, it stops
// it at once with the controller's stop (a feed hold, the soft reset once
// the machine stands: within CncController::GetLongestStop); after a
// failure it stops what the firmware still moves or holds, as a status
// report asked for then shows it; a stop the controller already runs is
// waited for alike (machine_stop.hpp). So the firmware drops the rest and
// keeps its position: the stop's first step is out before anything is
// printed, a line says at once that the machine is being stopped, and the
// port is closed once the stop has ended. Failures before the loop
// (refusals, files, the port name, opening the port) are thrown for the
// caller to report with exit code 2; the session, the signal handlers and
// the diagnostics recorder are released on every path. The port is this process's alone
// while the action runs: one another program holds is refused, and a port
// that cannot be opened throws ActionFailure (the reason with a hint).
int run_machine(const Options& options, std::ostream& out, std::ostream& err,
                const MachineActionTiming& timing = {});

// Drains the session's events and prints every one but "status" as
// "[kind] text". The first status event of a ready session prints the
// snapshot instead while `snapshot_pending` is set, and clears it. Returns
// the drained events, oldest first.
std::vector<MachineEvent> print_events(MachineController& controller, bool& snapshot_pending, std::ostream& out);

// The raw status line, the job line, the probe points and the error of the snapshot.
void print_snapshot(const MachineSnapshot& snapshot, std::ostream& out);

}  // namespace palvorin::driver

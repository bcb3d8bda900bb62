#include "cli/machine_stop.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "cli/machine_action.hpp"
#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"
#include "session/machine_controller.hpp"

namespace palvorin::driver {
namespace {

using Clock = std::chrono::steady_clock;

// Beyond the stop's own bounds, how long the command line waits for its end.
constexpr std::chrono::seconds kStopWaitMargin{1};

// What the stop that runs has sent so far, said at once.
void print_stop_begun(const StopStatus& stop, std::ostream& out) {
    if (stop.phase == StopPhase::Holding) out << kStoppingHoldNote << '\n';
    if (stop.phase == StopPhase::Resetting) out << kStoppingResetNote << '\n';
}

}  // namespace

std::optional<StopStatus> stop_machine(MachineController& controller, std::ostream& out,
                                       std::chrono::milliseconds pass_interval) {
    CncController& core = *controller.native();
    const std::uint64_t before = core.GetStopStatus().number;
    // Refused while a stop runs: that one is waited for instead.
    controller.stop(Clock::now());
    const StopStatus begun = core.GetStopStatus();
    if (begun.number == before && !begun.running()) return std::nullopt;
    print_stop_begun(begun, out);
    Clock::time_point deadline = Clock::now() + core.GetLongestStop() + kStopWaitMargin;
    while (core.IsConnected() && core.GetStopStatus().running()) {
        // A stop that holds again (the board restarted on its own) or
        // resets again (its reset did not arrive) takes longer than it
        // could when it began: its bound is read anew on every pass.
        const Clock::time_point now = Clock::now();
        deadline = std::max(deadline, now + core.GetStopTimeLeft() + kStopWaitMargin);
        if (now >= deadline) break;
        std::this_thread::sleep_for(pass_interval);
    }
    return core.GetStopStatus();
}

void print_stop_end(const StopStatus& stopped, std::ostream& out) {
    // The controller's own note: a restarted board has lost its position,
    // whatever the hold after the restart found.
    if (stopped.board_restarted) out << Tf("log.controller_restarted") << '\n';
    if (stopped.running()) {
        out << kStopUnfinishedNote << '\n';
        return;
    }
    if (stopped.reset_unconfirmed) {
        // Nothing is said of a reset the board did not show it took.
        if (stopped.hold_timed_out) out << kHoldTimedOutUnconfirmedNote << '\n';
        out << kResetUnconfirmedNote << '\n';
        return;
    }
    if (stopped.hold_completed && !stopped.board_restarted) out << kHoldCompletedNote << '\n';
    if (stopped.hold_timed_out) out << kHoldTimedOutNote << '\n';
    if (stopped.found_alarm) out << kStopFoundAlarmNote << '\n';
    if (stopped.homing_stopped) out << kHomingStoppedNote << '\n';
    if (stopped.tool_change_cut_off) out << kToolChangeCutOffNote << '\n';
}

}  // namespace palvorin::driver

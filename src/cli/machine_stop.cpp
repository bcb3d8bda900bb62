#include "cli/machine_stop.hpp"

#include <cstdint>
#include <thread>

#include "cli/machine_action.hpp"
#include "controller/cnc_controller.hpp"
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
    const Clock::time_point deadline = Clock::now() + core.GetLongestStop() + kStopWaitMargin;
    while (core.IsConnected() && core.GetStopStatus().running() && Clock::now() < deadline)
        std::this_thread::sleep_for(pass_interval);
    return core.GetStopStatus();
}

void print_stop_end(const StopStatus& stopped, std::ostream& out) {
    if (stopped.hold_completed) out << kHoldCompletedNote << '\n';
    if (stopped.hold_timed_out) out << kHoldTimedOutNote << '\n';
    if (stopped.found_alarm) out << kStopFoundAlarmNote << '\n';
    if (stopped.homing_stopped) out << kHomingStoppedNote << '\n';
    if (stopped.tool_change_cut_off) out << kToolChangeCutOffNote << '\n';
}

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <optional>

#include "controller/grbl_machine_setting.hpp"
#include "controller/grbl_state.hpp"

// How long a stop waits, after its feed hold, for the machine to stand.
//
// GRBL brings a held machine to a standstill at the accelerations of its
// settings ($120-$122, mm/s²): a machine with a low acceleration slows down
// for seconds and reports Hold:1 with its position still moving all that
// time. A soft reset before it stands makes GRBL raise ALARM:3 and lose its
// position. So the stop waits as long as the board shows progress: its
// position or its feed changed from one status report to the next. It gives
// up, and the reset goes out anyway, only
//  * when no report has shown progress for the stall limit (a stuck hold,
//    a board that ignores the hold without moving, or no report at all), or
//  * when the hold has lasted its bound: kBoundFactor times the time the
//    highest feed reported at or after the hold needs to stop at the
//    slowest axis acceleration the board reported, plus kBoundMargin; never
//    more than the cap, which is also the bound while the accelerations are
//    not known.
//
// The accelerations are learnt from the setting lines the controller sees
// (the replies to "$$", and "$12x=" writes the board acknowledged). $13
// says whether reports give feeds in inches per minute; until it is known
// they are taken as such, which only makes the bound longer.
//
// Not thread-safe: the controller calls it under its lock, with its clock.
class StopHoldWait {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The bound that follows the machine: this many times its stopping
    // time, plus the margin.
    static constexpr int kBoundFactor = 2;
    static constexpr std::chrono::milliseconds kBoundMargin{1000};

    // A setting of the board: $13 and $120-$122 are kept, others ignored.
    void LearnSetting(const GrblMachineSetting& setting);
    // Another port may lead to another machine.
    void ForgetSettings();

    // The feed hold went out at `now`; `state` is the machine as last
    // reported. `stall_limit` and `cap` as above.
    void Begin(TimePoint now, const GrblState& state, std::chrono::milliseconds stall_limit,
               std::chrono::milliseconds cap);
    // A status report arrived at `now` while the hold waits.
    void Observe(TimePoint now, const GrblState& state);

    // The wait is over at `now`: no progress for the stall limit, or the
    // hold has lasted its bound.
    bool GivesUp(TimePoint now) const;
    // How long after the hold the wait is over, as things stand: the last
    // progress plus the stall limit, or the bound when that comes first.
    std::chrono::milliseconds GiveUpAfter() const;
    // How long the hold may last in all, for the feeds reported so far.
    std::chrono::milliseconds Bound() const;

private:
    // mm/s² per axis, as the board reported them.
    std::optional<double> acceleration_[3];
    // $13: reports give inches.
    std::optional<bool> report_inches_;

    TimePoint began_{};
    TimePoint progress_at_{};
    std::chrono::milliseconds stall_limit_{};
    std::chrono::milliseconds cap_{};
    float position_[3] = {0.0f, 0.0f, 0.0f};
    int feed_ = 0;
    int peak_feed_ = 0;
};

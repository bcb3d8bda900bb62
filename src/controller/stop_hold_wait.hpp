#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "controller/grbl_machine_setting.hpp"
#include "controller/grbl_state.hpp"

// How long a stop waits, after its feed hold, for the machine to stand.
//
// GRBL brings a held machine to a standstill at the accelerations of its
// settings ($120-$122, mm/s²): a machine with a low acceleration slows down
// for seconds and reports Hold:1 with its position still moving all that
// time. A soft reset before it stands makes GRBL raise ALARM:3 and lose its
// position. So the stop waits as long as the board shows progress:
//  * Hold:1, Door:2 or Door:3 (see Slowing) with its position or its feed
//    changed since the report before;
//  * Jog with a lower feed than the report before (GRBL cancels a held jog
//    and reports Jog while it slows down); a Jog report without a feed
//    counts as the states above;
//  * anything while the board reports TC:1: the tool magazine changes a
//    tool on its own, moving the machine, and takes no hold meanwhile; the
//    change is waited for within the cap, whatever the machine's feed.
// A machine that moves while the board reports Run, or Jog at a feed that
// does not fall, has not taken the hold (HoldNotTaken): that is no
// progress, however far it goes, and the controller sends the hold again
// (HoldSentAgain). The wait gives up, and the reset goes out anyway, only
//  * when no report has shown progress for the stall limit (a stuck hold,
//    a board that does not take the hold, or no report at all), or
//  * when the hold has lasted its bound: kBoundFactor times the time the
//    highest feed reported at or after the hold needs to stop at the
//    slowest axis acceleration the board reported, plus kBoundMargin,
//    counted from the last hold sent; never more than the cap after the
//    first one, which is also the bound while the accelerations are not
//    known or the magazine changes a tool.
// Homing is no business of this wait: GRBL ignores a hold while it homes,
// and the controller resets it at once.
//
// The accelerations are learnt from the setting lines the controller sees
// (the replies to "$$", and "$12x=" writes in GRBL's plain form that the
// board acknowledged; cnc_controller_settings.cpp). $13 says whether
// reports give feeds in inches per minute; until it is known they are taken
// as such, which only makes the bound longer. A value that cannot be read
// leaves its setting unknown, and a restore of the board's defaults, or any
// other line that may change a setting in a way the driver cannot read,
// forgets them all (ForgetSettings): the cap holds until they are read
// again.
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
    // Another port may lead to another machine, and a restore of the
    // board's defaults changes the settings without saying to what.
    void ForgetSettings();

    // A state, as the board reports it ("Hold:1"), in which GRBL slows a
    // held machine down: there a moving machine counts as progress (a jog
    // only while its feed falls, see above).
    static bool Slowing(const std::string& state);

    // The feed hold went out at `now`; `state` is the machine as last
    // reported. `stall_limit` and `cap` as above.
    void Begin(TimePoint now, const GrblState& state, std::chrono::milliseconds stall_limit,
               std::chrono::milliseconds cap);
    // A status report arrived at `now` while the hold waits.
    void Observe(TimePoint now, const GrblState& state);
    // The last report observed shows the board running on as if it had no
    // hold: Run, or Jog at a feed no lower than the report before, with no
    // tool change in force. A hold that went out after it was asked for was
    // not taken.
    bool HoldNotTaken() const;
    // The board had not taken the hold, and it went out again at `now`: the
    // bound that follows the machine counts from here (the cap still from
    // Begin, and the stall limit from the last progress).
    void HoldSentAgain(TimePoint now);

    // The wait is over at `now`: no progress for the stall limit, or the
    // hold has lasted its bound.
    bool GivesUp(TimePoint now) const;
    // How long after the hold the wait is over, as things stand: the last
    // progress plus the stall limit, or the bound when that comes first.
    std::chrono::milliseconds GiveUpAfter() const;
    // How long after the first hold the hold may last in all, for the feeds
    // reported so far.
    std::chrono::milliseconds Bound() const;

private:
    // mm/s² per axis, as the board reported them.
    std::optional<double> acceleration_[3];
    // $13: reports give inches.
    std::optional<bool> report_inches_;

    TimePoint began_{};
    // When the last feed hold went out.
    TimePoint held_at_{};
    TimePoint progress_at_{};
    std::chrono::milliseconds stall_limit_{};
    std::chrono::milliseconds cap_{};
    float position_[3] = {0.0f, 0.0f, 0.0f};
    int feed_ = 0;
    int peak_feed_ = 0;
    bool not_taken_ = false;
    // The last report showed the tool magazine at work (TC:1).
    bool magazine_runs_ = false;
};

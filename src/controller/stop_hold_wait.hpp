#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "controller/board_activity.hpp"
#include "controller/grbl_machine_setting.hpp"

// How long a stop waits, after its feed hold, for the machine to stand.
//
// GRBL brings a held machine to a standstill at the accelerations of its
// settings ($120-$122, mm/s²): a machine with a low acceleration slows down
// for seconds and reports Hold:1 with its position still moving all that
// time. A soft reset before it stands makes GRBL raise ALARM:3 and lose its
// position. So the stop waits as long as the board shows progress
// (ShowsProgress of what it does, board_activity.hpp): a hold slowing the
// machine down, a jog whose feed falls, or a tool change the magazine runs
// on its own (TC:1, moving or paused inside the change), which takes no hold
// and is waited for within the cap, whatever the machine's feed. A board
// that runs on as if it had no hold (RunsOn: Run, or Jog at a feed that does
// not fall) has not taken it (HoldNotTaken): that is no progress, however far
// it goes, and the controller sends the hold again (HoldSentAgain).
//
// Progress is judged on the reports that answer status requests written
// after the hold: a report made before it shows nothing of it, and on a
// slow link reports come once per round trip. The wait gives up, and the
// reset goes out anyway, only
//  * when two such reports in a row showed no progress and the stall limit,
//    with the link's round trip, has passed since the first of them (a
//    stuck hold, a board that does not take the hold), or
//  * when the hold has lasted its bound: what the machine needs, kBoundFactor
//    times the time the highest feed reported at or after the hold needs
//    to stop at the slowest axis acceleration the board reported, plus
//    kBoundMargin, counted from the last hold sent, and never more than
//    the cap after the first one (the cap is also what the machine needs
//    while the accelerations are not known or the magazine changes a
//    tool); then two of the link's round trips on top, however slow the
//    link (the report that shows the machine standing still has to be
//    asked for and come back).
// (A board that answers no request at all is the controller's business:
// it counts the requests lost in a row.) Whether the machine stands, homes
// or ignores the hold is the controller's business too (it resets then);
// this wait only measures progress.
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
    // The report that shows the machine standing comes this many round
    // trips of the link after it stands, at most: the request on its way
    // then is answered first, and the next one asked after it.
    static constexpr int kRoundTripsToSeeItStand = 2;

    // A setting of the board: $13 and $120-$122 are kept, others ignored.
    void LearnSetting(const GrblMachineSetting& setting);
    // Another port may lead to another machine, and a restore of the
    // board's defaults changes the settings without saying to what.
    void ForgetSettings();

    // Reports in a row that showed no progress before the stall limit may
    // end the wait.
    static constexpr int kStalledReports = 2;

    // The feed hold went out at `now`; `activity` is what the board did and
    // `feed` its feed as last reported. `stall_limit` and `cap` as above.
    void Begin(TimePoint now, BoardActivity activity, int feed, std::chrono::milliseconds stall_limit,
               std::chrono::milliseconds cap);
    // A status report was read at `now` while the hold waits: the board does
    // `activity`, at `feed`. `answers_hold`: the report answers a status
    // request written after the first hold, so it shows whether the hold
    // makes progress.
    void Observe(TimePoint now, BoardActivity activity, int feed, bool answers_hold);
    // The last report observed shows the board running on as if it had no
    // hold (RunsOn). A hold that went out after it was asked for was not
    // taken.
    bool HoldNotTaken() const;
    // The board had not taken the hold, and it went out again at `now`: the
    // bound that follows the machine counts from here (the cap still from
    // Begin).
    void HoldSentAgain(TimePoint now);

    // The wait is over at `now`, on a link whose answers take `round_trip`:
    // stalled, or the hold has lasted its bound.
    bool GivesUp(TimePoint now, std::chrono::milliseconds round_trip) const;
    // Two reports in a row asked for after the hold showed no progress, and
    // the stall limit and the round trip have passed since the first.
    bool Stalled(TimePoint now, std::chrono::milliseconds round_trip) const;
    // The hold has lasted its bound at `now` (not merely stalled).
    bool BoundReached(TimePoint now, std::chrono::milliseconds round_trip) const;
    // How long after the first hold the hold may last in all, for the feeds
    // reported so far.
    std::chrono::milliseconds Bound(std::chrono::milliseconds round_trip) const;
    // How long the hold has lasted at `now`, since the first one.
    std::chrono::milliseconds Waited(TimePoint now) const;

private:
    // mm/s² per axis, as the board reported them.
    std::optional<double> acceleration_[3];
    // $13: reports give inches.
    std::optional<bool> report_inches_;

    TimePoint began_{};
    // When the last feed hold went out.
    TimePoint held_at_{};
    // Reports in a row asked for after the hold that showed no progress,
    // and when the first of them was read.
    int stalled_reports_ = 0;
    TimePoint stalled_since_{};
    std::chrono::milliseconds stall_limit_{};
    std::chrono::milliseconds cap_{};
    int peak_feed_ = 0;
    bool not_taken_ = false;
    // The last report showed the tool magazine at work (TC:1).
    bool magazine_runs_ = false;
};

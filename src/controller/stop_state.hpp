#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "controller/board_activity.hpp"
#include "controller/report_after.hpp"
#include "controller/sent_command.hpp"
#include "controller/stop_hold_wait.hpp"
#include "controller/stop_status.hpp"

// The controller's stop of the machine while it runs (CncController::
// StopJob; cnc_controller_stop.cpp): its status, what it sent and what it
// waits for. The controller decides from what the board shows; this keeps
// the stop's own record of it.
//
// A stop holds (its feed hold, sent again while the board runs on), resets
// once the machine stands, and ends once the board shows it took the reset:
// its start-up banner, then a report asked for after the reset (which also
// shows whether the board restarted on its own as the reset crossed it: a
// second banner comes first). A report asked for after the reset with no
// banner ahead of it shows nothing (a board that already stood Idle shows
// Idle either way): the reset did not arrive, its byte lost on the link (or
// its banner was): it goes out again while the machine stands, at most
// kMaxResets times in all, and the machine is held first if it moves. A
// board that restarts on its own during the stop is held again (it runs
// whatever reaches it), at most kMaxRestartHolds times. A board that shows
// neither a banner nor a report asked for after the reset within the bound
// of its reset phase (ConfirmBound) ends the stop unconfirmed; one whose
// banner came ends it then.
//
// Not thread-safe: the controller keeps one under its lock, with its clock.
class StopState {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Soft resets one stop writes at most: the first and the ones sent again
    // because the board still showed itself held after it.
    static constexpr int kMaxResets = 3;
    // Restarts of the board's own one stop holds again after; at the next
    // the stop ends, unconfirmed.
    static constexpr int kMaxRestartHolds = 3;

    // What the wait of the reset phase is made of, on the link at hand.
    struct ResetWait {
        // For the banner, once the reset has reached the board.
        std::chrono::milliseconds banner_time{};
        // The link's round trip as last measured, however slow (a board
        // that falls silent leaves it as it was).
        std::chrono::milliseconds round_trip{};
        // A report's wait: the round trip, and no less than the status
        // poll's interval.
        std::chrono::milliseconds per_report{};
        // Reports the count of status requests may be behind: each takes
        // one report more before the one asked for after the reset counts.
        std::size_t reports_behind = 0;
        // The lost limit of a status request: a report lost on the link is
        // asked for again after it.
        std::chrono::milliseconds lost_limit{};

        // The reset's way and its banner, the first report asked for after
        // it (one more for every report the count is behind), and a report
        // lost on the link asked for again.
        std::chrono::milliseconds Length() const;
    };

    // A new stop begins (its number follows the last one's).
    void Begin();
    // The feed hold went out at `now` (the first, or again after a restart
    // or a reset that did not arrive): the board is judged on the report
    // `after` (asked for after it), with `lost_in_a_row` status requests
    // lost so far. `activity` and `feed` are the board's as last reported.
    void HoldSent(TimePoint now, ReportAfter after, std::size_t lost_in_a_row, BoardActivity activity, int feed,
                  std::chrono::milliseconds cap);
    // The board ran on as if it had no hold: the hold went out again at `now`.
    void HoldRepeated(TimePoint now, ReportAfter after);
    // The board restarted on its own during the stop: it is held again,
    // unless it has restarted too often (false: the stop ends unconfirmed).
    bool RestartHeldAgain();
    // The soft reset went out at `now`; `after` is the report asked for
    // after it.
    void ResetSent(TimePoint now, ReportAfter after);
    // A report asked for after the reset showed the board still standing
    // held: the reset may go out again (false: kMaxResets are out).
    bool MayResetAgain() const { return resets_ < kMaxResets; }
    // The board showed it just reset: the stop has ended.
    void Confirmed();
    // The board never showed it reset, within ConfirmBound, or restarted
    // too often: the stop ends, saying so.
    void EndUnconfirmed();
    // The link ended the stop (or a reset could not be written).
    void EndedByTheLink();

    const StopStatus& Status() const { return status_; }
    StopStatus& MutableStatus() { return status_; }
    bool Running() const { return status_.running(); }
    StopPhase Phase() const { return status_.phase; }

    // The report that shows the board after the last hold, and after the
    // first (a wait without progress counts the reports asked for after
    // that one).
    ReportAfter HoldReport() const { return hold_report_; }
    bool AnswersHold(std::uint64_t request) const { return request != 0 && request >= first_hold_report_.request; }
    // The report asked for after the last reset.
    ReportAfter ResetReport() const { return reset_report_; }
    // `silent_limit` status requests went unanswered in a row since the
    // hold, with `lost_in_a_row` lost now: the board answers nothing.
    bool SilentSinceTheHold(std::size_t lost_in_a_row, std::size_t silent_limit);
    // When the reset phase stops waiting for the board to show it took the
    // reset: `wait` after the last reset went out.
    TimePoint ConfirmBound(const ResetWait& wait) const;
    // The longest the stop may still take from `now` (the hold's bound on a
    // link whose reports take `report_wait`, then the reset phase), as it
    // stands: a stop that holds or resets again extends it.
    std::chrono::milliseconds TimeLeft(TimePoint now, std::chrono::milliseconds report_wait,
                                       const ResetWait& wait) const;

    // How long the hold may wait for the machine to stand (it keeps what it
    // learns of the machine's settings across stops).
    StopHoldWait& HoldWait() { return hold_wait_; }
    const StopHoldWait& HoldWait() const { return hold_wait_; }
    // The stall limit of the stops begun from now on.
    std::chrono::milliseconds StallLimit() const { return stall_limit_; }
    void SetStallLimit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

    // The lines in flight when the stop's hold cleared them, oldest first:
    // the board still holds them and answers them in order. An answer that
    // comes while nothing is in flight takes the oldest off; any other
    // clearing forgets them.
    std::deque<SentCommand>& Unanswered() { return unanswered_; }
    const std::deque<SentCommand>& Unanswered() const { return unanswered_; }

private:
    StopStatus status_;
    std::chrono::milliseconds stall_limit_{};
    StopHoldWait hold_wait_;
    std::deque<SentCommand> unanswered_;
    ReportAfter hold_report_;
    ReportAfter first_hold_report_;
    std::size_t lost_before_ = 0;
    TimePoint reset_at_{};
    ReportAfter reset_report_;
    int resets_ = 0;
    int restart_holds_ = 0;
};

#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "controller/exchange_counters.hpp"
#include "controller/link_round_trip.hpp"
#include "controller/report_after.hpp"

// The status requests ('?') on their way to the board, the reports that
// answer them, and the round trip of the link they measure.
//
// GRBL keeps one flag for status requests: a report answers every request
// that reached the board before it was made, and carries no number. So the
// driver counts: the k-th report read counts for the k-th request on its
// way, the oldest. That is never early: the board makes at most one report
// per request it received, so the k-th report answers the k-th request or
// a newer one (a request lost on the wire, or two the board answered with
// one report, leave the count behind). Counting late is safe (a wait lasts
// a report longer), counting early is not.
//
// The answer to a line ends every request written before it (EndUpTo):
// GRBL checks for status requests at the end of every line it reads, before
// it answers the line, so each of them was answered ahead of the line's
// answer, or was lost. A start-up banner ends nothing: a board that
// restarted may still answer a request written before it (one that reached
// it after its boot), so the requests on their way are only perhaps
// answered (or dropped) from then on. While the count may be behind, every
// wait for "a report asked for after X" allows one report more for each
// request perhaps answered (PerhapsAnsweredOnTheirWay).
//
// The pace, in three rules:
//  * One request on its way at a time while the count is in step: the next
//    once a report has answered the last. A request the board leaves
//    unanswered for the lost limit (several round trips of the link, never
//    under kMinLostLimit) was lost, on the wire or in a restart, or is late:
//    another goes out, unless the board is silent by design (it homes, and
//    answers once the cycle has ended). The limit never grows with a
//    silence, and the requests kept on their way are bounded
//    (kMaxOnTheirWay): no number of lost requests stalls status.
//  * A report counted for the oldest request while newer ones are on their
//    way may answer them too: they are perhaps answered, and the count may
//    owe them a report. The next request goes out once the newest's own
//    answer is overdue on the link as measured, the perhaps answered ones
//    kept on their way (late is safe): a lost byte costs a report, never
//    the pace. The first report after a request taken for lost goes this
//    way always: it ends a silence of the board's, or answers a newer
//    request than the one lost, and shows nothing of the link.
//  * But where a report shows how long the newest's own answer may take,
//    whatever the report answers (no longer than the report took after the
//    oldest), the newest's own answer is awaited that long and kLateMargin:
//    when the report came later after the newest than the link brings
//    answers (the link may have slowed); when that wait keeps within the
//    lost limit and a round trip; and after kBehindBeforeAWait such reports
//    in a row, whatever it costs. If the newest's answer comes, it comes
//    alone and measures the link; if not, the perhaps answered requests were
//    answered (or lost), they leave the count, and the next request goes
//    out alone, so that its answer is sure. So a count left behind is made
//    good within a report or two, and a slower or faster link is known
//    within a few round trips. Until the link is first measured, every such
//    report makes the newest's own answer awaited (the lost limit at least).
//
// The round trip is measured only from a sure answer: a report that arrives
// while exactly one request is on its way (the board reports only when
// asked, so that report answers that request, whatever came before). A
// report counted for an older request measures nothing, not even a first
// guess; until the first sure answer, the wait for a request's own answer
// is the lost limit. What waits on the board add for an answer's way
// (RoundTrip) is the link as last measured, or, until it is measured again,
// the longest a report that came late took at the most: nothing of it
// grows with a silence of the board's.
//
// The board's own silence (BoardSilentFor) is the time since the first
// request written after the last report: the driver's own pacing never
// counts in it.
//
// Not thread-safe: the controller keeps one under its lock, with its clock.
class StatusRequests {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Where the requests on their way stand.
    enum class State : std::uint8_t {
        // None is on its way: a report answers nothing the driver asked.
        None,
        // One is on its way, and no report has come since it was written.
        OnItsWay,
        // Several are on their way, and no report has come since the newest
        // was written: the next report counts for the oldest.
        Lost,
        // A report was counted for an older request since the newest was
        // written, or a banner came: the newer ones may be answered too.
        // They stay on their way until a report is counted for them, a
        // line's answer ends them, or their answers are overdue by what
        // that report showed of the link.
        PerhapsAnswered,
    };

    // A request is taken for lost only after several round trips of the
    // link, never sooner than this.
    static constexpr std::chrono::milliseconds kMinLostLimit{1000};
    static constexpr int kRoundTripsBeforeLost = 3;
    // What a busy computer and the controller's own I/O passes may add to
    // a report's way on any link: a report is late only when it comes this
    // much later after the newest request than the link as measured brings
    // it, and a request's own answer is awaited this much longer than a
    // report showed the link may take.
    static constexpr std::chrono::milliseconds kLateMargin{200};
    // Reports counted for an older request in a row after which the next
    // request waits for the newest's own answer even when that wait takes
    // up to this many lost limits and a round trip: a count left behind for
    // this long is made good (the pace after a silence of the board's
    // answered with one report, or after losses close together).
    static constexpr std::size_t kBehindBeforeAWait = 12;
    static constexpr int kBehindWaitLostLimits = 2;
    // Requests kept on their way one by one: beyond them, two neighbours
    // are kept as one run (the count never forgets one: a link slower than
    // that many lost limits still has every report counted for its own
    // request, or an older one). Bounded, and no wait.
    static constexpr std::size_t kMaxOnTheirWay = 8;

    // A request may be written at `now`: none is on its way; or the newest
    // has gone unanswered for the lost limit; or (PerhapsAnswered) its own
    // answer is overdue; never while the board is `silent_by_design`
    // (homing).
    bool MayAsk(TimePoint now, bool silent_by_design) const;
    // A request was written at `now` (after MayAsk allowed it).
    void Asked(TimePoint now);
    // A status report arrived at `now`. Returns the request it counts for,
    // 0 when it answers nothing asked. The caller counts it with Answered()
    // once it has read what the report shows (a report it cannot read shows
    // nothing). `measure`: the report may show the link's round trip (not
    // the one a board silent by design made at the end of its cycle).
    std::uint64_t Reported(TimePoint now, bool measure);
    // A report that counts for `request` was read.
    void Answered(std::uint64_t request);
    // The board was silent by design (it homed) and speaks again at `now`:
    // it answered what it kept for the cycle before its answer to the
    // homing line, so a request still on its way is waited for from now
    // on, as if written now (its wait before says nothing of the link).
    void SilenceEnded(TimePoint now);
    // A start-up banner arrived at `now` (ours or the board's own restart):
    // counted. It ends nothing; every request on its way may have been
    // dropped by the reset, or may still be answered, and is perhaps
    // answered from now. The next goes out at once: it reaches the board
    // that now runs.
    void BannerReceived(TimePoint now);
    // The board answered a line written after `request` (and after every
    // request before it): each of them was answered ahead of that answer,
    // or lost, and none is answered after it. They leave the count.
    void EndUpTo(std::uint64_t request);
    // The driver needs the board's state soon (a stop's hold or reset, a
    // resume): a wait for the newest's own answer is cut short, the requests
    // perhaps answered kept on their way.
    void Hurry();
    // The port was opened or closed: no request is on its way, and nothing
    // is known of the link.
    void NewLink();

    State GetState() const { return state_; }
    const ExchangeCounters& Counts() const { return counts_; }
    ReportAfter ReportAskedFromNow() const { return counts_.ReportAskedFromNow(); }
    bool Has(ReportAfter report) const { return counts_.Has(report); }
    // Requests on their way.
    std::size_t OnTheirWay() const;
    // Requests on their way that a report counted for an older one, or a
    // banner, may have answered or dropped (always the oldest ones): each
    // may take one more report before a report asked for from now on is
    // counted. 0: in step.
    std::size_t PerhapsAnsweredOnTheirWay() const;
    // Requests taken for lost since the board last answered: a board silent
    // this long answers nothing.
    std::size_t LostInARow() const { return lost_in_a_row_; }
    // How long the board has left a request unanswered, at `now`: the time
    // since the first request written after its last report (0 when none
    // was written since). Only the board's silence counts: a request the
    // driver did not write yet is no silence of the board's. While it is
    // `silent_by_design` (homing), 0.
    std::chrono::milliseconds BoardSilentFor(TimePoint now, bool silent_by_design) const;
    // How long a request may go unanswered before it is taken for lost:
    // several round trips of the link and their spread, never under
    // kMinLostLimit (kMinLostLimit itself until the link is measured).
    std::chrono::milliseconds LostLimit() const;
    // What a wait that needs an answer from the board adds for the
    // answer's way: the link as last measured (LinkRoundTrip::Allowance; 0
    // until the first sure answer), and, until it is measured again, no
    // less than the longest a report that came late since may have taken.
    // A board that falls silent shows nothing of its link: nothing of this
    // grows with a silence.
    std::chrono::milliseconds RoundTrip() const { return std::max(link_.Allowance(), late_report_); }
    const LinkRoundTrip& Link() const { return link_; }

private:
    // Requests written one after another, in the count as a run: one
    // request, or several merged once kMaxOnTheirWay runs are kept.
    struct Requests {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        // When `first` was written (or an older one of the run: never
        // later), and when `last` was.
        TimePoint first_asked_at{};
        TimePoint last_asked_at{};
        // A report was counted for an older request, or a banner came,
        // while these were on their way. Such runs are always the oldest
        // ones: every run on its way is marked at once, and newer requests
        // are written unmarked.
        bool perhaps_answered = false;

        std::size_t Count() const { return static_cast<std::size_t>(last - first + 1); }
        // When `first` was written, at the latest.
        TimePoint FirstAskedAt() const { return first == last ? last_asked_at : first_asked_at; }
    };

    // When a request's own answer is overdue on the link as measured: its
    // round trip, or the lost limit until the first sure answer.
    std::chrono::milliseconds OwnAnswerDue() const;
    // The state that fits the requests left on their way once some left
    // the count without a report.
    void Settle();

    ExchangeCounters counts_;
    LinkRoundTrip link_;
    State state_ = State::None;
    // Oldest first, at most kMaxOnTheirWay runs; empty exactly in None.
    std::deque<Requests> on_way_;
    // Requests taken for lost since the board last answered (a report, or
    // a line's answer).
    std::size_t lost_in_a_row_ = 0;
    // PerhapsAnswered: when the next request may go out.
    TimePoint ask_again_at_{};
    // When the last request was written, kept on its way or not.
    TimePoint last_asked_at_{};
    // PerhapsAnswered: the next request waits for the newest's own answer,
    // and goes out alone (the perhaps answered ones leave the count).
    bool awaits_own_answer_ = false;
    // Reports counted for an older request in a row, since the count was
    // last in step.
    std::size_t counted_for_older_ = 0;
    // The longest a report that came late after the newest request took at
    // the most, since the link was last measured (0: none came late).
    std::chrono::milliseconds late_report_{0};
    // When the first request written after the board's last report was
    // written; none since that report.
    std::optional<TimePoint> unanswered_since_;
};

#pragma once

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
// a report longer), counting early is not; and no clock decides that a
// request was answered.
//
// The answer to a line ends every request written before it (EndUpTo):
// GRBL checks for status requests at the end of every line it reads, before
// it answers the line, so each of them was answered ahead of the line's
// answer, or was lost. The count is back in step at the answer to a line
// written after the newest request a report may have answered. A start-up
// banner ends nothing: a board that restarted on its own may still answer a
// request written before it, so the requests on their way are only perhaps
// answered (or dropped) from then on. While nothing is answered, the count
// may stay a report behind: every wait for "a report asked for after X"
// allows one report more for each request perhaps answered
// (PerhapsAnsweredOnTheirWay).
//
// One request goes out at a time while the count is in step: the next once
// a report has answered the last. A request the board leaves unanswered for
// its lost limit was lost (on the wire, or in a restart of the board) or is
// late, and another goes out, unless the board is silent by design (it
// homes, and answers once the cycle has ended). The limit follows the link:
// several of its round trips, never under kMinLostLimit, doubled with every
// request the board leaves unanswered in a row (LostLimit): only the
// board's own silence backs the requests off.
//
// A lost byte costs a report or two, never the pace. After a report counted
// for the oldest request while newer ones were on their way
// (PerhapsAnswered: it may have answered them too), the next request goes
// out once the newest's own answer is overdue on the link as measured: one
// round trip after the newest was written, when the report came within
// that round trip of it and kLateMargin. A report later than that shows
// the link slower than measured: the waits that need an answer from the
// board allow for the longest that report may have taken (RoundTripAt),
// and the next request waits the first lost limit after the newest,
// doubled with every further late report and never longer than the first
// lost limit and that longest time (LateBackOff). The first report after a
// request the board left unanswered for its limit is never late: it ends a
// silence of the board's, or answers a request that reached a restarted
// board, and shows nothing of the link. A report that comes as promptly
// after the oldest request on its way as the link brings answers unwinds
// the back-off (whatever it answers, the link is as fast as measured
// again); one prompt only after the newest shows nothing either way.
//
// Reports counted for an older request one after another look the same
// whether the count is behind (a request lost) or requests overlap on a
// link slower than their spacing (the count in step, and no request ever
// alone to measure the link). So while reports come late, and after the
// kFirstProbeAfter-th such report in a row, then the one twice as far and
// so on, with one request left on its way, the next
// request waits for the newest's own answer as long as the report took at
// the most and kLateMargin (a probe, within the first lost limit and a
// round trip, or the longest a late report took): on a slower link that
// answer comes alone and measures it; if none comes, the count was behind
// and the link as fast as measured, and a back-off ends. On a fast link a
// probe costs a few hundred milliseconds. No request waits longer than the
// first lost limit and a round trip unless the board leaves one unanswered
// for its whole limit; a stop and a resume clear a back-off and cut a probe
// short (Hurry).
//
// The round trip is measured on every report that arrives while exactly one
// request is on its way (the board reports only when asked, so that report
// answers that request, whatever came before). On a link not measured yet,
// the first report counted for a request with newer ones on their way gives
// a first measure that errs only on the long side. Once a report showed the
// link slower than measured, a request still on its way, not perhaps
// answered, that is older than the measured round trip shows how much
// slower: RoundTripAt allows for that too, until the link is measured again
// or a report comes on time.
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
        // was written (the one before it went unanswered for its limit): the
        // next report counts for the oldest.
        Lost,
        // A report was counted for an older request since the newest was
        // written, or a banner came: the newer ones may be answered too.
        // They stay on their way until a report is counted for them or a
        // line's answer ends them.
        PerhapsAnswered,
    };

    // A request is taken for lost only after several round trips of the
    // link, never sooner than this...
    static constexpr std::chrono::milliseconds kMinLostLimit{1000};
    static constexpr int kRoundTripsBeforeLost = 3;
    // ... doubled with every request the board leaves unanswered in a row,
    // up to this (or several round trips, on a link slower still).
    static constexpr std::chrono::milliseconds kMaxLostLimit{16000};
    // A report is late only when it comes this much later after the newest
    // request than the link as measured brings it, or later still: a busy
    // computer and the controller's own I/O passes delay a prompt report by
    // as much on any link.
    static constexpr std::chrono::milliseconds kLateMargin{200};
    // A report after this many requests in a row the board left unanswered
    // for their limits ends a silence of the board's: it shows nothing of
    // the link.
    static constexpr std::size_t kLostBeforeASilence = 1;
    // After this many reports in a row counted for an older request, then
    // twice as many, and so on, the next request waits for the newest's own
    // answer (a probe: see Reported).
    static constexpr std::size_t kFirstProbeAfter = 4;
    // Requests kept on their way. No more go out until the newest has gone
    // unanswered for kMaxLostLimit; then the oldest is forgotten (a board
    // silent that long answers them all with one report, if at all).
    static constexpr std::size_t kMaxOnTheirWay = 8;

    // A request may be written at `now`: none is on its way; or the newest
    // has gone unanswered for its limit (PerhapsAnswered: its own answer is
    // overdue), while the board is not `silent_by_design` (homing).
    bool MayAsk(TimePoint now, bool silent_by_design) const;
    // A request was written at `now` (after MayAsk allowed it).
    void Asked(TimePoint now);
    // A status report arrived at `now`. Returns the request it counts for,
    // 0 when it answers nothing asked. The caller counts it with Answered()
    // once it has read what the report shows (a report it cannot read shows
    // nothing). `measure`: the report may measure the link's round trip
    // (not the one a board silent by design made at the end of its cycle).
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
    // answered from now: the next goes out once the newest's own answer is
    // overdue.
    void BannerReceived(TimePoint now);
    // The board answered a line written after `request` (and after every
    // request before it): each of them was answered ahead of that answer,
    // or lost, and none is answered after it. They leave the count.
    void EndUpTo(std::uint64_t request);
    // The driver needs the board's state soon (a stop's hold, a resume): the
    // limit of a request lost in a row, and the wait after a late report,
    // start over from the link's round trip.
    void Hurry();
    // The port was opened or closed: no request is on its way, and nothing
    // is known of the link.
    void NewLink();

    State GetState() const { return state_; }
    const ExchangeCounters& Counts() const { return counts_; }
    ReportAfter ReportAskedFromNow() const { return counts_.ReportAskedFromNow(); }
    bool Has(ReportAfter report) const { return counts_.Has(report); }
    // Requests on their way.
    std::size_t OnTheirWay() const { return on_way_.size(); }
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
    // How long the newest request may go unanswered before it is taken for
    // lost: FirstLostLimit, doubled with every request lost in a row.
    std::chrono::milliseconds LostLimit() const;
    // The limit of a request after one the board answered: several round
    // trips of the link, never under kMinLostLimit.
    std::chrono::milliseconds FirstLostLimit() const;
    // The round trip an answer takes on the link as measured: what a wait
    // that needs an answer from the board adds (LinkRoundTrip::Allowance);
    // the first lost limit while the link is not measured yet.
    std::chrono::milliseconds PerhapsAnsweredWait() const;
    // What a wait that needs an answer from the board adds for the
    // answer's way, as measured (LinkRoundTrip::Allowance).
    std::chrono::milliseconds RoundTrip() const { return link_.Allowance(); }
    // The same at `now`; once a report came later than the link as measured
    // brings them (the link slowed), and until a request is answered alone
    // again or a report comes on time, never shorter than the longest that
    // report may have taken, nor than the age of the oldest request still on
    // its way that no report may have answered yet. A board that falls
    // silent shows nothing of its link: as measured. While the board is
    // `silent_by_design` (homing), as measured.
    std::chrono::milliseconds RoundTripAt(TimePoint now, bool silent_by_design) const;
    const LinkRoundTrip& Link() const { return link_; }

private:
    struct Request {
        std::uint64_t number = 0;
        TimePoint asked_at{};
        // A report was counted for an older request, or a banner came,
        // while this one was on its way. Such requests are always the
        // oldest ones: every request on its way is marked at once, and newer
        // ones are written unmarked.
        bool perhaps_answered = false;
    };

    // The wait after a report counted for an older request while reports
    // come late: the first lost limit, doubled with every late report, and
    // never longer than the first lost limit and the longest the late
    // reports may have taken.
    std::chrono::milliseconds LateBackOff() const;
    // Every request on its way is ended.
    void Clear();
    // No request is on its way any more: the next goes out alone.
    void WayEmptied();
    // The state that fits the requests left on their way once some left
    // the count without a report.
    void Settle();

    ExchangeCounters counts_;
    LinkRoundTrip link_;
    State state_ = State::None;
    // Oldest first; empty exactly in None.
    std::deque<Request> on_way_;
    // Requests taken for lost since the board last answered (a report, or
    // a line's answer).
    std::size_t lost_in_a_row_ = 0;
    // The same, unless the driver hurried since: the lost limit doubles
    // with each.
    std::size_t backoff_ = 0;
    // PerhapsAnswered: when the next request may go out.
    TimePoint ask_again_at_{};
    // Reports that came late since the link was last measured, less those
    // that came promptly after the oldest since (each halves it): the wait
    // after a report counted for an older request doubles with each
    // (LateBackOff). A stop's hold or a resume clears it.
    std::size_t late_backoff_ = 0;
    // A report came later after the newest request than the link as
    // measured brings it, and neither a request answered alone nor reports
    // on time have come since: the measure may be short, and the waits
    // allow for the longest such a report may have taken.
    bool slowed_ = false;
    std::chrono::milliseconds slow_evidence_{0};
    // Reports counted for an older request while newer ones were on their
    // way, since none was left on its way.
    std::size_t counted_for_older_ = 0;
    // The last report made the next request wait for the newest's own answer
    // as long as that report took at the most (a probe, not cut by its
    // bound): if no report comes in that time, the count was behind.
    bool probe_shows_ = false;
    // When the first request written after the board's last report was
    // written; none since that report.
    std::optional<TimePoint> unanswered_since_;
};

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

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
// The count comes back in step at points where the board shows for sure
// which requests are done (EndPerhapsAnsweredUpTo): GRBL checks for status
// requests at the end of every line it reads, before it runs the line, so
// the answer to a line tells that every request written before that line
// has been answered ahead of it (or was lost). The controller uses every
// answered line, and writes an empty line of its own when the count may be
// behind and nothing of its own is in flight (cnc_controller_sync.cpp). A
// start-up banner ends nothing: a board that restarted on its own may still
// answer a request written before it, so the requests on their way are
// only perhaps answered (or dropped) from then on.
//
// One request goes out at a time while the count is in step: the next once
// a report has answered the last. A request the board leaves unanswered for
// its lost limit was lost (on the wire, or in a restart of the board) or is
// late, and another goes out, unless the board is silent by design (it
// homes, and answers once the cycle has ended). The limit follows the link:
// several of its round trips, never under kMinLostLimit, doubled with every
// loss in a row (LostLimit) until a request is answered alone.
//
// After a report counted for the oldest request while newer ones were on
// their way (PerhapsAnswered: it may have answered them too), the next
// request goes out once the newest's own answer is overdue: a round trip
// after it was written when the report came as promptly after the newest
// as the link brings answers (the oldest was lost, and this report answered
// the newest); otherwise (the link may have slowed, or such reports keep
// coming in a row) once the newest has gone unanswered
// for its own lost limit, backed off, so that a request gets to go out
// alone and measure the link again. Status keeps coming about once per
// round trip after a loss, the wait after it is the link's, never the
// length of the silence, and a stop or a resume hurries a back-off along
// (Hurry).
//
// The round trip is measured on every report that arrives while exactly one
// request is on its way (the board reports only when asked, so that report
// answers that request, whatever came before), and on the answer to a line
// the board answers at once, written with nothing ahead of it (the
// controller's own empty line) (LinkRoundTrip). On a link not measured yet,
// the first report counted for a request with newer ones on their way gives
// a first measure that errs only on the long side. On a link slower than
// measured, requests overlap, but the back-off lets one go out alone.
// Once a report showed the link slower than measured, a request still on
// its way, not perhaps answered, that is older than the measured round trip
// shows how much slower: RoundTripAt allows for that too, until the link is
// measured again.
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
        // written: the newer ones may be answered too. They stay on their
        // way until a report is counted for them or a sure point ends them.
        PerhapsAnswered,
    };

    // A request is taken for lost only after several round trips of the
    // link, never sooner than this...
    static constexpr std::chrono::milliseconds kMinLostLimit{1000};
    static constexpr int kRoundTripsBeforeLost = 3;
    // ... doubled with every loss in a row, up to this (or several round
    // trips, on a link slower still).
    static constexpr std::chrono::milliseconds kMaxLostLimit{16000};
    // Requests kept on their way. No more go out until the newest has gone
    // unanswered for kMaxLostLimit; then the oldest is forgotten (a board
    // silent that long answers them all with one report, if at all).
    static constexpr std::size_t kMaxOnTheirWay = 8;
    // Reports counted for an older request, in a row, after which the next
    // waits are backed off however promptly they came: requests that keep
    // overlapping on a link slower than measured.
    static constexpr std::size_t kCountedForOlderBeforeBackOff = 2;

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
    // A sure point: the board has answered every request up to `request`,
    // or lost it, and answers none of them after now (the answer to a line
    // written after them). Those perhaps answered leave the count: the count
    // is back in step. One that no report may have answered yet stays: its
    // report would have come ahead of the line's answer, so it was lost, and
    // the next report counts for it as for any lost one.
    void EndPerhapsAnsweredUpTo(std::uint64_t request);
    // A line the board answers at once, written with nothing ahead of it,
    // was answered `round_trip` after it was written: a measure of the link.
    void LineAnswered(std::chrono::steady_clock::duration round_trip);
    // The driver needs the board's state soon (a stop's hold, a resume): a
    // back-off starts over, so that the next requests go out a round trip
    // apart (a count behind since a lost request, with no line to bring it
    // back in step, would otherwise be asked once per long limit).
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
    bool MayBeBehind() const { return !on_way_.empty() && on_way_.front().perhaps_answered; }
    // Requests taken for lost since the last report: a board silent this
    // long answers nothing.
    std::size_t LostInARow() const { return lost_in_a_row_; }
    // How long the newest request may go unanswered before it is taken for
    // lost: FirstLostLimit, doubled with every loss since a request was
    // last answered alone.
    std::chrono::milliseconds LostLimit() const;
    // The limit of a request after one that was answered alone: several
    // round trips of the link, never under kMinLostLimit.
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
    // again, never shorter than the age of the oldest request still on its
    // way that no report may have answered yet. A board that falls silent
    // shows nothing of its link: as measured. While the board is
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

    // Every request on its way is ended.
    void Clear();
    // No request is on its way any more: the next goes out alone.
    void WayEmptied();

    ExchangeCounters counts_;
    LinkRoundTrip link_;
    State state_ = State::None;
    // Oldest first; empty exactly in None.
    std::deque<Request> on_way_;
    std::size_t lost_in_a_row_ = 0;
    // Losses since a request was last answered alone: the limit doubles
    // with each.
    std::size_t backoff_ = 0;
    // PerhapsAnswered: when the next request may go out, and whether that
    // wait was the newest's own lost limit (its request then counts as a
    // loss of the back-off).
    TimePoint ask_again_at_{};
    bool backing_off_ = false;
    // Reports counted for an older request since one was counted alone (or
    // a sure point emptied the way, or the driver hurried).
    std::size_t counted_for_older_ = 0;
    // A report came later after the newest request than the link as
    // measured brings it, and no request has been answered alone since: the
    // measure is stale.
    bool slowed_ = false;
};

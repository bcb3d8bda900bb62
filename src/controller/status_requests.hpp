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
// that reached the board before it was made, and the driver cannot see when
// that was. So one request is on its way at a time: the next goes out only
// once a report has answered the last. A report then answers a known
// request, and the report that answers a request written after a moment
// shows the board after it (ReportAfter).
//
// A request the board leaves unanswered for the lost limit was lost (on the
// wire, or in a restart of the board) or is late, and another goes out,
// unless the board is silent by design (it homes, and answers once the
// cycle has ended). The limit follows the link: several of its round trips,
// never under kMinLostLimit, doubled with every loss in a row (LostLimit).
//
// A report the driver cannot place counts for the older request: with
// several requests on their way, the next report counts for the oldest,
// never for a newer one. Such a report may also have answered the newer
// ones (one report answers every request that reached the board), so they
// are perhaps answered; but no clock decides that they were: a request
// leaves the count only when a report is counted for it, or when the
// banner of the driver's own reset ends it (EndRequestsUpTo). Counting
// late is safe (a wait lasts a report longer), counting early is not. So
// that status keeps coming, the next request goes out once the newest's
// own answer is overdue: a steady link brings it as long after this report
// as it was written after the older one; after such a wait ran out (the
// board probably answered both with one report, and the count is one
// behind), the next wait is a round trip only. The same holds across a
// start-up banner the driver did not cause (a board that restarts on its
// own): a request written while the board may already have restarted is
// still on its way.
//
// The round trip is measured on every report that arrives while exactly
// one request is on its way: the board reports only when asked, so that
// report answers that request, whatever came before (LinkRoundTrip).
//
// Not thread-safe: the controller keeps one under its lock, with its clock.
class StatusRequests {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Where the requests on their way stand.
    enum class State : std::uint8_t {
        // None is on its way: a report answers nothing the driver asked.
        None,
        // One is on its way, and every older one is settled: the next report
        // answers it.
        OnItsWay,
        // Several are on their way, and no report has come since the newest
        // was written (the one before it went unanswered for its limit): the
        // next report counts for the oldest.
        Lost,
        // A report was counted for an older request while newer ones were on
        // their way: it may have answered them too. They stay on their way;
        // the next request goes out once the newest's own answer is overdue
        // (PerhapsAnsweredWait).
        PerhapsAnswered,
    };

    // A request is taken for lost only after several round trips of the
    // link, never sooner than this...
    static constexpr std::chrono::milliseconds kMinLostLimit{1000};
    static constexpr int kRoundTripsBeforeLost = 3;
    // ... doubled with every loss in a row, up to this (or several round
    // trips, on a link slower still).
    static constexpr std::chrono::milliseconds kMaxLostLimit{16000};
    // Requests kept on their way; beyond, the oldest is forgotten (a board
    // silent for this many lost limits in a row).
    static constexpr std::size_t kMaxOnTheirWay = 8;

    // A request may be written at `now`: none is on its way; or the newest
    // has gone unanswered for the lost limit, or its own answer is overdue
    // after a report counted for an older one (PerhapsAnswered), while the
    // board is not `silent_by_design` (homing).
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
    // The board's start-up banner arrived (counted; it ends nothing: a
    // request written while the board may already have restarted is still
    // answered).
    void BannerReceived();
    // The driver's own reset took effect: GRBL drops a status request it
    // has not answered when it resets, so every request written up to
    // `request` (the newest written before the reset) is ended. Those
    // written after it stay on their way.
    void EndRequestsUpTo(std::uint64_t request);
    // The port was opened or closed: no request is on its way, and nothing
    // is known of the link.
    void NewLink();

    State GetState() const { return state_; }
    const ExchangeCounters& Counts() const { return counts_; }
    ReportAfter ReportAskedFromNow() const { return counts_.ReportAskedFromNow(); }
    bool Has(ReportAfter report) const { return counts_.Has(report); }
    // Requests taken for lost since the last report.
    std::size_t LostInARow() const { return lost_in_a_row_; }
    // How long the newest request may go unanswered before it is taken for
    // lost: FirstLostLimit, doubled with every loss in a row.
    std::chrono::milliseconds LostLimit() const;
    // The limit of a request after one that was answered: several round
    // trips of the link, never under kMinLostLimit.
    std::chrono::milliseconds FirstLostLimit() const;
    // After a report counted for an older request, how long the newest
    // still waits for its own answer before the next request goes out:
    // the round trip (or the first lost limit, on a link not measured yet).
    std::chrono::milliseconds PerhapsAnsweredWait() const;
    // What a wait that needs an answer from the board adds for the
    // answer's way (LinkRoundTrip::Allowance).
    std::chrono::milliseconds RoundTrip() const { return link_.Allowance(); }
    const LinkRoundTrip& Link() const { return link_; }

private:
    struct Request {
        std::uint64_t number = 0;
        TimePoint asked_at{};
    };

    // Every request on its way is ended.
    void Clear();

    ExchangeCounters counts_;
    LinkRoundTrip link_;
    State state_ = State::None;
    // Oldest first; empty exactly in None.
    std::deque<Request> on_way_;
    std::size_t lost_in_a_row_ = 0;
    // PerhapsAnswered: when the next request may go out.
    TimePoint ask_again_at_{};
    // The next report counted for an older request waits for the newest's
    // own answer as a steady link would bring it; the one after, a round
    // trip only (the count may be one behind, and status must keep coming).
    bool wait_for_steady_link_ = true;
};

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
// wire, or in a restart of the board) and another goes out, unless the board
// is silent by design (it homes, and answers once the cycle has ended). The
// limit follows the link: several of its round trips, never under
// kMinLostLimit, doubled with every loss in a row (LostLimit).
//
// A report the driver cannot place counts for the older request: after a
// request was taken for lost it may still be answered late, ahead of the
// newer one, so the next report counts for the oldest on its way, never for
// a newer one. Such a report may also have answered the newer ones (one
// report answers every request that reached the board): they are then
// perhaps answered, and no request goes out until either a second report
// settles it (it answers the newest), or the time passes in which the
// newest would have been answered were the report the older one's alone.
// So a wait lasts a round trip more, never less. The same holds across a
// start-up banner the driver did not cause (a board that restarts on its
// own): a request written while the board may already have restarted is
// still on its way. Only a banner that answers the driver's own reset
// (after which it wrote no request) ends every request on its way.
//
// The round trip is measured on every report that answers the only request
// on its way, the one report that can be placed for sure (LinkRoundTrip).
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
        // The newest went unanswered for the lost limit and was asked again:
        // the older ones, taken for lost, may still be answered late, so the
        // next report counts for the oldest.
        Lost,
        // A report was counted for an older request while newer ones were on
        // their way: it may have answered them too. No request goes out
        // until a report answers the newest, or until it would have been
        // answered were the report the older one's alone.
        PerhapsAnswered,
    };

    // A request is taken for lost only after several round trips of the
    // link, never sooner than this...
    static constexpr std::chrono::milliseconds kMinLostLimit{1000};
    static constexpr int kRoundTripsBeforeLost = 3;
    // ... doubled with every loss in a row, up to this (or several round
    // trips, on a link slower still).
    static constexpr std::chrono::milliseconds kMaxLostLimit{16000};
    // A perhaps answered request settles this many times the round trip
    // that the report counted for the older one took, after it was written.
    static constexpr double kSettleRoundTrips = 1.5;
    // Requests kept on their way; beyond, the oldest is forgotten (a board
    // silent for this many lost limits in a row).
    static constexpr std::size_t kMaxOnTheirWay = 8;

    // A request may be written at `now`: none is on its way; or the newest
    // has gone unanswered for the lost limit, or settled (PerhapsAnswered),
    // while the board is not `silent_by_design` (homing).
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
    // The board's start-up banner arrived. `ours`: it answers the driver's
    // own reset, after which no request was written: every request on its
    // way is ended. Any other banner (the board restarted on its own)
    // leaves them on their way.
    void BannerReceived(bool ours);
    // The port was opened or closed: no request is on its way, and nothing
    // is known of the link.
    void NewLink();

    State GetState() const { return state_; }
    const ExchangeCounters& Counts() const { return counts_; }
    ReportAfter ReportAskedFromNow() const { return counts_.ReportAskedFromNow(); }
    bool Has(ReportAfter report) const { return counts_.Has(report); }
    // Requests taken for lost since the last one answered for sure.
    std::size_t LostInARow() const { return lost_in_a_row_; }
    // How long the newest request may go unanswered before it is taken for
    // lost: FirstLostLimit, doubled with every loss in a row.
    std::chrono::milliseconds LostLimit() const;
    // The limit of a request after one that was answered: several round
    // trips of the link, never under kMinLostLimit.
    std::chrono::milliseconds FirstLostLimit() const;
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
    // PerhapsAnswered: when the newest counts as settled.
    TimePoint settles_at_{};
};

#pragma once

#include <chrono>
#include <cstdint>

#include "controller/exchange_counters.hpp"

// The status requests ('?') on their way to the board, and which status
// reports answer them.
//
// GRBL keeps one flag for status requests: a report answers every request
// that reached the board before it was made, and the driver cannot see when
// that was. So at most one request is on its way at a time: the next goes
// out only once a report has answered the last. Then the report that
// answers the next request is one the board made after everything the
// driver writes from now on reached it, at any link speed: the answer a
// stop, the confirmation of a move and the command line wait for
// (ExchangeCounters::ReportAskedFromNow).
//
// A request the board leaves unanswered for kAnswerLimit was lost (on the
// wire, or in a reset) and another goes out, unless the board is known to
// be silent (it homes, and answers once the cycle has ended). The lost one
// may still be answered late, so until that is settled a report is not
// taken for the answer to the newer request: the next report may answer
// either, and only a second one, or the limit passing without one, tells.
// The board's start-up banner ends every request on its way.
//
// Not thread-safe: the controller keeps one under its lock, with its clock.
class StatusRequests {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Far beyond a report's way over any serial link: a request without an
    // answer for this long is lost.
    static constexpr std::chrono::milliseconds kAnswerLimit{1000};

    // A request may be written at `now`: none is on its way, or the newest
    // one has gone unanswered for kAnswerLimit while the board is not
    // `silent_by_design` (homing). Settles a late answer that did not come.
    bool MayAsk(TimePoint now, bool silent_by_design);
    // A request was written at `now`.
    void Asked(TimePoint now);
    // A status report arrived. True when it answers the newest request
    // written before it: the caller counts it with Answered() once it has
    // read what the report shows (a report it cannot read shows nothing).
    bool Reported();
    // Counts a report that Reported() took for an answer.
    void Answered() { ++counts_.answers; }
    // The board restarted (its banner came), or the port opened or closed:
    // no request is on its way any more.
    void Forget();

    // A request is on its way.
    bool OnItsWay() const { return counts_.requests_on_way > 0; }
    // The counts, without the controller resets (which are not ours).
    const ExchangeCounters& Counts() const { return counts_; }

private:
    ExchangeCounters counts_;
    // When the newest request went out.
    TimePoint asked_at_{};
    // An older request was taken for lost and may still be answered: the
    // next report is no answer to the newest request.
    bool doubtful_ = false;
};

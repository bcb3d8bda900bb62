#pragma once

#include <compare>
#include <cstdint>

// The status report that shows the board after a moment: the answer to the
// first status request written from that moment on. GRBL makes a report
// once a request has reached it, and the driver's bytes reach the board in
// the order they were written, so that report shows the board after
// everything the driver wrote before the request.
//
// Status requests are numbered from 1 as they are written
// (StatusRequests); whoever waits for such a report keeps the number of the
// request it needs and asks whether a report read has answered it
// (ExchangeCounters::Has). Every wait for "a report asked for after X" (the
// stop after its hold, the rest before a "$H", the confirmation of a move,
// the command line after its command's reply) uses this one type.
struct ReportAfter {
    // The request whose answer is needed; 0 needs nothing (any report, or
    // none at all, will do).
    std::uint64_t request = 0;

    // Waiting for this and `other`: the later of the two.
    ReportAfter Later(ReportAfter other) const { return request >= other.request ? *this : other; }

    auto operator<=>(const ReportAfter&) const = default;
};

#pragma once

#include <cstdint>

// Counts of the controller's exchanges with the firmware over the
// controller's life, read together under the controller lock.
//
// At most one status request is on its way to the board at a time
// (status_requests.hpp), so the report that answers a request is known: a
// report that answers the newest request written before it, and shows what
// the board does, is an answer. A report that answers nothing the driver is
// still waiting for (one the board sent on its own, a late answer to a
// request taken for lost) counts only as a sign of life.
struct ExchangeCounters {
    std::uint64_t status_queries = 0;   // '?' bytes written
    std::uint64_t status_reports = 0;   // status report lines received
    std::uint64_t answers = 0;          // status reports read that answered the newest request
    std::uint64_t requests_on_way = 0;  // 1 while a request is unanswered; 2 while a lost one may still be answered
    std::uint64_t controller_resets = 0;  // start-up banners received (reset or reboot)

    // The answer count at which the answer to a status request written from
    // now on has arrived: the next answer, or the one after it while a
    // request already written is still on its way. That report was made
    // once everything written from now on had reached the board.
    std::uint64_t ReportAskedFromNow() const { return answers + (requests_on_way > 0 ? 2 : 1); }
    // The answer that ReportAskedFromNow() named then has arrived.
    bool HasAnswer(std::uint64_t needed) const { return answers >= needed; }
};

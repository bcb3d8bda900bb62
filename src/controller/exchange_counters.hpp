#pragma once

#include <cstdint>

#include "controller/report_after.hpp"

// Counts of the controller's exchanges with the firmware over the
// controller's life, read together under the controller lock
// (StatusRequests keeps them).
//
// Status requests are numbered from 1 as they are written: the n-th '?'
// written is request n. A report the driver has read and can place answers
// a known request (status_requests.hpp); `answered` is the newest request a
// report read has answered. A report that answers nothing the driver is
// waiting for (one the board sent on its own, a report it cannot read)
// counts only in `status_reports`, as a sign of life.
struct ExchangeCounters {
    std::uint64_t status_queries = 0;     // '?' bytes written: requests 1 to status_queries
    std::uint64_t status_reports = 0;     // status report lines received
    std::uint64_t answered = 0;           // the newest request a report read has answered; 0: none
    std::uint64_t controller_resets = 0;  // start-up banners received (a reset or a reboot of the board)

    // The report that shows the board after now: the answer to the next
    // request written.
    ReportAfter ReportAskedFromNow() const { return ReportAfter{status_queries + 1}; }
    // That report has been read.
    bool Has(ReportAfter report) const { return answered >= report.request; }
};

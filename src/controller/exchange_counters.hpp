#pragma once

#include <cstdint>

// Counts of the controller's exchanges with the firmware over the
// controller's life, read together under the controller lock.
//
// GRBL keeps one flag for status requests: every '?' that reaches it before
// it reports is answered by that one report, and while it homes it reports
// nothing until the cycle has ended. So the queries written and the reports
// received drift apart for good after a homing, and counting them against
// each other tells nothing; what tells is whether a query has been written
// since the last report (it may still be on its way to the board, and the
// next report may answer it).
struct ExchangeCounters {
    std::uint64_t status_queries = 0;         // '?' bytes written
    std::uint64_t status_reports = 0;         // status report lines received
    std::uint64_t queries_since_report = 0;   // '?' bytes written since the last status report
    std::uint64_t controller_resets = 0;      // start-up banners received (reset or reboot)

    // The status report count at which a report asked for from now on has
    // arrived: the next report, or the one after it while a query already
    // written may be answered first.
    std::uint64_t ReportAskedFromNow() const { return status_reports + (queries_since_report > 0 ? 2 : 1); }
};

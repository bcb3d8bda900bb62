#pragma once

#include <cstdint>

// Counts of the controller's exchanges with the firmware over the
// controller's life, read together under the controller lock. GRBL answers
// status queries in the order they were written, so a caller that noted
// `status_queries` at some moment knows that report number
// `status_queries + 1` was requested after that moment.
struct ExchangeCounters {
    std::uint64_t status_queries = 0;     // '?' bytes written
    std::uint64_t status_reports = 0;     // status report lines received
    std::uint64_t controller_resets = 0;  // start-up banners received (reset or reboot)
};

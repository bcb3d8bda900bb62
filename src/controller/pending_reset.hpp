#pragma once

#include <chrono>
#include <cstdint>

// A reset of the board that the driver caused (its soft reset, or a line
// after which GRBL resets itself: a restore, "$C" leaving check mode) and
// that the board has not yet been seen to take.
//
// The reset is taken at its start-up banner: the first banner that comes
// while one awaits it is taken for its answer, whenever it comes; it ends no
// status request (a board that restarted on its own just before the reset
// reached it still answers those written before), and a second banner means
// the board restarted on its own as well. The wait ends at the first status
// report asked for after the reset. For the stop's reset, such a report
// with no banner ahead of it means the reset did not arrive (or its banner
// was lost): it shows nothing, since a board that already stood Idle shows
// Idle either way, and the reset goes out again. Before the banner, a
// report that answers a request written before the reset shows the board
// before the reset and is not read.
struct PendingReset {
    using TimePoint = std::chrono::steady_clock::time_point;

    // The newest status request written before the reset.
    std::uint64_t last_request_before = 0;
    // When it went out. No status request goes out before the banner or
    // the banner's time after this (one that reaches the board while it
    // resets is lost), nor any line before the reset is taken.
    TimePoint reset_at{};
    bool banner_seen = false;
};

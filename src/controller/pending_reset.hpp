#pragma once

#include <chrono>
#include <cstdint>

// A reset of the board that the driver caused (its soft reset, or a line
// after which GRBL resets itself: a restore, "$C" leaving check mode) and
// that has not yet been seen to take effect.
//
// The firmware's start-up banner answers it, whenever it arrives: the
// banner is the driver's own while one of these awaits it, and it ends the
// status requests written before the reset (GRBL drops a request it has not
// answered when it resets). A report read after that banner shows the board
// after the reset and confirms it. Before the banner, a report that answers
// a request written after the reset confirms it too (that request reached
// the board after the reset: the banner was lost), and one that answers a
// request written before shows the board before the reset and is not read.
struct PendingReset {
    using TimePoint = std::chrono::steady_clock::time_point;

    // The newest status request written before the reset.
    std::uint64_t last_request_before = 0;
    // No status request goes out before the banner or this time (one that
    // reaches the board while it resets is lost), nor any line before the
    // banner or a report asked for after the reset.
    TimePoint banner_due{};
    bool banner_seen = false;
};

#pragma once

#include <chrono>
#include <cstdint>

#include "controller/report_after.hpp"

// An empty line the controller wrote of its own to bring its count of
// status requests back in step (cnc_controller_sync.cpp).
//
// GRBL checks for status requests at the end of every line it reads, before
// it runs the line, and answers an empty line "ok" at once: that "ok" tells
// that every request written before the line was answered ahead of it (or
// was lost), and, written with nothing of ours ahead of it, how long the
// link's round trip is. It plans nothing and changes nothing on the board.
// Written only while the board reads lines (not in a hold, an alarm,
// homing, a tool change or sleep) and nothing of ours is in flight, so that
// its answer is the next the board sends. Lines may follow it at once (the
// board reads it first, and its byte counts in the receive window); none is
// written behind a line that goes alone.
struct SyncLine {
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr const char* kText = "\n";

    // The newest status request written before it.
    std::uint64_t last_request_before = 0;
    TimePoint written_at{};
    // Once a report counted for a request written after the line has been
    // read, the report asked for after that one: if it comes while the line
    // is still unanswered and the board reads lines, the line was lost on
    // the link (its answer would have come first).
    ReportAfter lost_after{};
};

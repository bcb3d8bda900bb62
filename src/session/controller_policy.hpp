#pragma once

#include <chrono>
#include <cstddef>

namespace palvorin::driver {

// Limits of the session's own GRBL stream engine.
struct ControllerPolicy {
    // Controller receive buffer in bytes; also the longest program line.
    std::size_t receive_window = 127;
    // A '?' is written when more than this has passed since the last poll.
    std::chrono::milliseconds status_poll_interval{200};
    // Time allowed to reach a ready session and between status reports
    // during a job; 0 switches it off (a silent controller then hangs the
    // job for ever).
    std::chrono::milliseconds status_timeout{10000};
    // Time allowed for the oldest ordinary command's acknowledgement, longer
    // than any wait for planner room or dwell; the clock stands still while
    // the job is held, and a probing move adds its travel time. 0 switches
    // it off.
    std::chrono::milliseconds ack_timeout{600000};
    // Must be positive.
    std::chrono::milliseconds reserve_timeout{15000};
    // Send one "$I" while the firmware's capabilities are unknown.
    bool query_build_info = true;
};

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace palvorin::driver {

// One session-layer event, drained by the gateway and the command line.
struct MachineEvent {
    // "session", "job", "tx", "ack", "error-reply", "status", "startup",
    // "message", "fault", "completed", "tool-change", ...
    std::string kind;
    // Human-readable text; for "tx", "status" and the reply kinds the line.
    std::string text;
    // Per controller, incremented before each event; the first event has 1.
    std::uint64_t sequence = 0;
    // The time passed to the controller by the call that raised the event.
    std::chrono::steady_clock::time_point time{};
    // Zero-based program line index the event refers to, or -1.
    std::int32_t value = -1;

    bool operator==(const MachineEvent&) const = default;
};

}  // namespace palvorin::driver

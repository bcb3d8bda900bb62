#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/job_state.hpp"
#include "session/status_report.hpp"

namespace palvorin::driver {

// The session layer's current state, read by the gateway and the command
// line through MachineController::snapshot().
struct MachineSnapshot {
    int session = 0;  // session_state
    JobState job = JobState::Idle;
    // The last status report accepted.
    std::optional<StatusReport> status;
    // The last status line as text (the bridge synthesizes it from the
    // controller core's state).
    std::string raw_status;
    // The last fault or job error text.
    std::string message;
    // Program lines of the current job (0 for a probe or scan).
    std::uint64_t total_lines = 0;
    std::uint64_t sent_lines = 0;
    // Job lines answered by "ok" or "error".
    std::uint64_t acknowledged_lines = 0;
    // Bytes counted in the controller's receive buffer.
    std::uint64_t pending_bytes = 0;
    std::uint64_t probe_points = 0;
    std::uint64_t probed_points = 0;
    int unlock_phase = 0;  // unlock_phase

    bool operator==(const MachineSnapshot&) const = default;
};

}  // namespace palvorin::driver

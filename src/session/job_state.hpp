#pragma once

#include <cstdint>

namespace palvorin::driver {

// Where the session's current job stands.
enum class JobState : std::int32_t {
    Idle = 0,      // no job
    Running = 1,   // a job or an exclusive probe/scan operation is streaming
    Paused = 2,    // feed hold requested or in force
    Draining = 3,  // every line was sent; waiting for the last acknowledgements and a settled Idle
    Complete = 4,  // finished and confirmed
    Stopped = 5,   // abandoned by stop or soft reset
    Failed = 6,    // ended by a fault
};

// "idle", "running", "paused", "draining", "complete", "stopped", "failed";
// "unknown" for any other value.
const char* job_state_name(JobState state);

// Running, paused and draining count as an active job.
bool job_state_active(JobState state);

}  // namespace palvorin::driver

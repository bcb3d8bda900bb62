/*
 * Maps a job state to its lower-case name and tells whether a job is still under way.
 */
#include "session/job_state.hpp"

namespace palvorin::driver {

const char* job_state_name(JobState state) {
    switch (state) {
        case JobState::Idle: return "idle";
        case JobState::Running: return "running";
        case JobState::Paused: return "paused";
        case JobState::Draining: return "draining";
        case JobState::Complete: return "complete";
        case JobState::Stopped: return "stopped";
        case JobState::Failed: return "failed";
    }
    // Each enumerator returns above, so only a number cast to JobState from outside 0 to 6 gets
    // here.
    return "unknown";
}

bool job_state_active(JobState state) {
    return state == JobState::Running || state == JobState::Paused || state == JobState::Draining;
}

}  // namespace palvorin::driver

/*
 * Tells from a device's statuses when the job it was running is over, testing in turn for another
 * boot, another job id, an end word and Idle after work.
 */
#include "mqtt/mqtt_job_owner.hpp"

#include "mqtt/mqtt_request_fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace palvorin::driver {

namespace {

// "jobState" words that say a job has ended, whichever way.
constexpr std::array<std::string_view, 14> kEndedJobStates = {
    "completed", "complete", "done",     "finished", "success", "succeeded", "failed",
    "failure",   "error",    "cancelled", "canceled", "stopped", "aborted",   "idle"};

}  // namespace

bool MqttJobOwner::ended_by(const nlohmann::json& status) {
    const std::string boot = mqtt_trim(mqtt_text(status, "bootId"));
    if (!bootId.empty() && !boot.empty() && boot != bootId) return true;
    // An absent or null id proves nothing, while an empty text counts as another job when jobId
    // has a value.
    if (!mqtt_field(status, "jobId").is_null() && mqtt_trim(mqtt_text(status, "jobId")) != jobId) return true;
    const std::string job_state = ascii_lower(mqtt_trim(mqtt_text(status, "jobState")));
    if (std::find(kEndedJobStates.begin(), kEndedJobStates.end(), job_state) != kEndedJobStates.end()) return true;
    const std::string machine = ascii_lower(mqtt_trim(mqtt_text(status, "state")));
    if (machine.empty()) return false;
    if (machine != "idle") {
        seenBusy = true;
        return false;
    }
    // Of Idle, Run, Idle without a jobState, only the second Idle ends the job.
    return seenBusy && job_state.empty();
}

}  // namespace palvorin::driver

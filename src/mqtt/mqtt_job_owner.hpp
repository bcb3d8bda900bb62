#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace palvorin::driver {

// Why a login's motion or job command is refused on a device that runs
// another login's carve.
inline constexpr const char* kMqttJobOwnedByAnother = "Task is owned by another user";
inline constexpr const char* kMqttJobOwnedReason = "JOB_OWNED_BY_ANOTHER_USER";

// The login whose carve runs on a device. While it runs, the commands that
// move the machine or steer its job are that login's alone, as a local
// machine's are the login's that runs its job.
struct MqttJobOwner {
    std::string userId;
    std::string jobId;
    // The device's boot when the job started (empty when it names none).
    std::string bootId;
    // The device has reported a state other than Idle since the job started.
    bool seenBusy = false;

    // Takes a status the device record just accepted; true when it shows the
    // job over: the device booted again, names another job (or none), reports
    // a finished "jobState", or stands Idle again after running without
    // reporting any "jobState" (a device that does not report its jobs).
    bool ended_by(const nlohmann::json& status);
};

}  // namespace palvorin::driver

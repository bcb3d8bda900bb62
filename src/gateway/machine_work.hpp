#pragma once

#include "gateway/command_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace palvorin::driver {

// What the gateway follows on the machine for the browsers, shared by the
// machine's actions (which start and stop it), its publication (which
// reports it) and its link (which lets the machine go): the job, the
// pending cancel, the command records, the pending unlock and the
// operations in flight. Used on the service thread only.
struct MachineWork {
    using TimePoint = std::chrono::steady_clock::time_point;

    // A program the gateway runs (a carve, or a job resumed from a checkpoint).
    struct Job {
        std::string user_id;
        std::string job_id;
        std::string file_type;
        std::string file_name;
        TimePoint started{};
        bool running = false;
        bool cancel_requested = false;
        bool completed = false;
        std::string error;
        // The progress when the job ended, and the reply of the cancel that
        // ended it (none until then).
        std::shared_ptr<const nlohmann::json> final_progress;
        std::shared_ptr<const nlohmann::json> cancel_result;
    };

    // An unlock and the connections of its user that wait for its end.
    struct PendingUnlock {
        std::string user_id;
        std::set<std::uint64_t> connections;
        int published_phase = 0;
    };

    bool job_running() const { return job && job->running; }
    // A job of `user_id` starts running under `job_id`; its progress is
    // published afresh.
    const Job& start_job(std::string user_id, std::string job_id, std::string file_type, std::string file_name,
                         TimePoint now) {
        Job started;
        started.user_id = std::move(user_id);
        started.job_id = std::move(job_id);
        started.file_type = std::move(file_type);
        started.file_name = std::move(file_name);
        started.started = now;
        started.running = true;
        job = std::move(started);
        last_progress_text.clear();
        return *job;
    }

    std::optional<Job> job;
    // The pending cancel: its id, its user, the job it cancelled (empty when
    // none ran) and when its stop was first seen ended.
    std::optional<std::string> cancel_id;
    std::string cancel_user;
    std::string cancelled_job;
    std::optional<TimePoint> cancel_stop_ended;
    CommandRecords commands;
    std::optional<PendingUnlock> pending_unlock;
    // Operations (probe, frame, configuration) by name: who started each,
    // and the text last published of it.
    std::map<std::string, std::string> operation_users;
    std::map<std::string, std::string> operation_texts;
    // The last job progress published, and when.
    std::string last_progress_text;
    TimePoint last_progress_at{};
};

}  // namespace palvorin::driver

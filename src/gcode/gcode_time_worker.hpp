#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gcode/gcode_time_estimate.hpp"

namespace palvorin::driver {

class GcodeTimeWorker;

// One result slot of the run-time worker. The submitter keeps it as long as
// it wants the estimate; letting go of it drops or abandons the estimate.
class GcodeTimeTask {
public:
    // The published estimate; empty while pending (and for ever when the
    // estimate was dropped). Never blocks.
    std::shared_ptr<const GcodeTimeEstimate> result() const { return result_.load(); }

private:
    friend class GcodeTimeWorker;
    void publish(std::shared_ptr<const GcodeTimeEstimate> estimate) { result_.store(std::move(estimate)); }

    std::atomic<std::shared_ptr<const GcodeTimeEstimate>> result_;
};

inline constexpr const char* kMissingEstimateBuilderMessage = "Missing time estimate builder";
// The one error text of a failed estimate; the estimator's own refusal is
// not passed on.
inline constexpr const char* kTimeEstimationFailedMessage = "Time estimation failed";
// Estimates waiting at most; submit refuses more.
inline constexpr std::size_t kMaxQueuedEstimates = 64;

// Runs run-time estimates on one background thread so that the caller's loop
// never waits for them.
class GcodeTimeWorker {
public:
    using Program = std::vector<std::string>;
    using Estimate = std::function<GcodeTimeEstimate(const Program&, const std::function<bool()>&)>;

    // Throws std::invalid_argument("Missing time estimate builder") when
    // `estimate` is empty; otherwise starts the worker thread.
    explicit GcodeTimeWorker(Estimate estimate);
    // Stops the thread: a running estimate is cancelled at its next check,
    // queued ones are dropped and their tasks stay empty.
    ~GcodeTimeWorker();
    GcodeTimeWorker(const GcodeTimeWorker&) = delete;
    GcodeTimeWorker& operator=(const GcodeTimeWorker&) = delete;

    // Queues one estimate and returns its task; an empty pointer when the
    // program is empty, the worker is stopping, 64 estimates already wait, or
    // memory runs out. Expired tasks leave the queue here first.
    std::shared_ptr<GcodeTimeTask> submit(std::shared_ptr<const Program> program);

private:
    struct Work {
        std::shared_ptr<const Program> program;
        std::weak_ptr<GcodeTimeTask> task;
    };

    void Run();
    void Process(const Work& work);

    Estimate estimate_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace palvorin::driver

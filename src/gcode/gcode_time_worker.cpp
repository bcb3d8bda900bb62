/*
 * Runs estimates on one thread, in the order they were submitted. submit puts the program and a
 * weak reference to its task in the queue; Run takes one entry at a time, and Process publishes
 * the outcome into the task if someone still holds it. submit and Run share the queue under
 * mutex_.
 */
#include "gcode/gcode_time_worker.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

GcodeTimeWorker::GcodeTimeWorker(Estimate estimate) : estimate_(std::move(estimate)) {
    if (!estimate_) throw std::invalid_argument(kMissingEstimateBuilderMessage);
    thread_ = std::thread([this] { Run(); });
}

GcodeTimeWorker::~GcodeTimeWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock although it is atomic: otherwise the worker could test the flag, miss
        // the notification and then sleep, and join would never return.
        stopping_.store(true);
    }
    wake_.notify_all();
    thread_.join();
    queue_.clear();
}

std::shared_ptr<GcodeTimeTask> GcodeTimeWorker::submit(std::shared_ptr<const Program> program) {
    try {
        auto task = std::make_shared<GcodeTimeTask>();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                        [](const Work& work) { return work.task.expired(); }),
                         queue_.end());
            if (!program || stopping_.load() || queue_.size() >= kMaxQueuedEstimates) return nullptr;
            queue_.push_back(Work{std::move(program), task});
        }
        wake_.notify_one();
        return task;
    } catch (...) {
        return nullptr;
    }
}

void GcodeTimeWorker::Run() {
    while (true) {
        Work work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
            if (stopping_.load()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        if (work.task.expired()) continue;
        Process(work);
    }
}

void GcodeTimeWorker::Process(const Work& work) {
    const std::weak_ptr<GcodeTimeTask>& task = work.task;
    // Letting go of the task makes it expire, so the same predicate covers both a dropped request
    // and shutdown.
    const std::function<bool()> cancelled = [this, &task] { return stopping_.load() || task.expired(); };
    std::shared_ptr<const GcodeTimeEstimate> result;
    try {
        result = std::make_shared<const GcodeTimeEstimate>(estimate_(*work.program, cancelled));
    } catch (...) {
        // Cancellation arrives here as an exception like any other failure; the error text
        // published below then reaches only a task that is still held.
        result = nullptr;
    }
    try {
        if (!result) {
            GcodeTimeEstimate failed;
            failed.error = kTimeEstimationFailedMessage;
            result = std::make_shared<const GcodeTimeEstimate>(std::move(failed));
        }
        if (std::shared_ptr<GcodeTimeTask> owner = task.lock()) owner->publish(std::move(result));
    } catch (...) {
        // Nothing to publish into: the failure stays with this task.
    }
}

}  // namespace palvorin::driver

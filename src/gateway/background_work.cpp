/*
 * Passes jobs from the submitting thread to one worker and their outcomes back. submit fills
 * queue_, run moves each result into ready_ and calls wake_, and take empties ready_. mutex_
 * guards both containers and the flags, while jobs and callbacks run without it.
 */
#include "gateway/background_work.hpp"

#include "base/interrupt_signals.hpp"
#include "base/stop_point.hpp"

#include <algorithm>
#include <utility>

namespace palvorin::driver {

BackgroundWork::BackgroundWork(std::function<void()> wake, std::function<void()> gate, StopPointPause pause)
    : wake_(std::move(wake)), gate_(std::move(gate)), pause_(std::move(pause)) {}

BackgroundWork::~BackgroundWork() { stop(); }

void BackgroundWork::submit(std::uint64_t owner, Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        queue_.push_back(Entry{owner, std::move(job)});
        if (!worker_.joinable()) {
            // Started from the service loop, whose interrupt signals are
            // open: the worker gets them blocked from its first instruction.
            const InterruptsBlocked blocked;
            worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
        }
    }
    wanted_.notify_one();
}

std::vector<BackgroundWork::Apply> BackgroundWork::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(ready_, {});
}

void BackgroundWork::discard(std::uint64_t owner) {
    std::deque<Entry> dropped;
    {
        const std::lock_guard lock(mutex_);
        // The partition must be stable to keep the other owners' jobs in submission order: owners
        // 1, 2, 1, 3 become 2, 3 after discard(1).
        const auto kept = std::stable_partition(queue_.begin(), queue_.end(),
                                                [owner](const Entry& entry) { return entry.owner != owner; });
        std::move(kept, queue_.end(), std::back_inserter(dropped));
        queue_.erase(kept, queue_.end());
    }
    // The dropped jobs' bytes are let go outside the lock.
}

bool BackgroundWork::idle() const {
    const std::lock_guard lock(mutex_);
    return queue_.empty() && !running_;
}

std::size_t BackgroundWork::queued() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void BackgroundWork::stop() {
    std::deque<Entry> dropped;
    std::vector<Apply> outcomes;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    dropped.clear();
    // False on a second call, such as the destructor's after an explicit stop. The join also means
    // stop must not run on the worker itself.
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    {
        const std::lock_guard lock(mutex_);
        outcomes.swap(ready_);
    }
}

void BackgroundWork::run(std::stop_token stop) {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            // After a stop request the wait still returns true if a job is queued, so stop empties
            // the queue before asking.
            if (!wanted_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
            // Set under the lock that popped the job, so idle cannot report true in between.
            running_ = true;
        }
        Apply outcome;
        try {
            const StopScope scope(stop, pause_ ? &pause_ : nullptr);
            if (gate_) gate_();
            outcome = entry.job();
        } catch (...) {
            // An empty outcome still takes the job's place in ready_.
            outcome = nullptr;
        }
        entry.job = nullptr;
        {
            const std::lock_guard lock(mutex_);
            ready_.push_back(std::move(outcome));
            running_ = false;
        }
        // Called after unlocking, so the callback may itself call take.
        if (wake_) wake_();
    }
}

}  // namespace palvorin::driver

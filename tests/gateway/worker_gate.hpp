#pragma once

// A gate for the gateway's background worker: every job waits at it until
// the test opens it, and the test can wait until a job has arrived there.
// Tests of the work done off the service loop hold the worker with it
// instead of relying on how long the work takes.

#include "support/poll_until.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace palvorin::test {

class WorkerGate {
public:
    WorkerGate() = default;
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;
    // Opens before it goes, so that a worker it holds can end.
    ~WorkerGate() { open(); }

    // The callable the worker runs before each job.
    std::function<void()> hold() {
        return [this] {
            ++arrived_;
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [this] { return open_; });
        };
    }

    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    // Holds the jobs that come from now on, counting their arrivals anew
    // (a job already let through runs on).
    void close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
        arrived_ = 0;
    }

    // Whether `jobs` jobs have come to the gate (counting those let through).
    bool arrived(int jobs, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return poll_until([&] { return arrived_.load() >= jobs; }, timeout);
    }
    int arrivals() const { return arrived_.load(); }

private:
    std::atomic<int> arrived_{0};
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace palvorin::test

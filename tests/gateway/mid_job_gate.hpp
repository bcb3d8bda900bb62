#pragma once

// A gate in the middle of the gateway's background jobs: once closed, a job
// that reaches its `point`-th stop point (some way into its reading,
// hashing or parsing) waits there, holding whatever it holds, until the
// test lets it go. Meanwhile the test drives the service loop: a loop that
// waited for the job (its end, its lock, its future) could not come back to
// the test, so the result does not hang on how long anything takes. Rather
// than hang for ever, a held job goes on by itself after kDeadline, far
// beyond any test's few calls, and the gate then says so (forced()) and lets
// every later job through. Hand hold() to GatewayFixture::pause; open the
// gate before the gateway goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace palvorin::test {

class MidJobGate {
public:
    static constexpr std::chrono::seconds kDeadline{30};

    explicit MidJobGate(std::size_t point = 2) : point_(point) {}
    MidJobGate(const MidJobGate&) = delete;
    MidJobGate& operator=(const MidJobGate&) = delete;
    ~MidJobGate() { open(); }

    // The callable the worker runs at each stop point of a job.
    std::function<void(std::size_t)> hold() {
        return [this](std::size_t point) {
            if (point != point_) return;
            std::unique_lock lock(mutex_);
            if (open_) return;
            const std::size_t job = ++holds_;
            holding_ = true;
            changed_.notify_all();
            if (!changed_.wait_for(lock, kDeadline, [&] { return open_ || released_ >= job; })) {
                forced_ = true;
                open_ = true;
            }
            holding_ = false;
            changed_.notify_all();
        };
    }

    // From now on a job that reaches the stop point waits there (unless a
    // held job went on by itself: the gate then stays open).
    void close() {
        const std::lock_guard lock(mutex_);
        if (!forced_) open_ = false;
    }
    // Lets a held job go, and every job through from now on.
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Lets the held job go; the next one to reach the stop point waits again.
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = holds_;
        }
        changed_.notify_all();
    }

    // Waits until a job is held there (not one already let go); false
    // after `timeout`, or at once once a held job went on by itself.
    bool held(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return holding_now() || forced_; });
        return holding_now();
    }
    // Whether a job is held there now.
    bool holding() const {
        const std::lock_guard lock(mutex_);
        return holding_now();
    }
    // How many jobs it has held.
    std::size_t holds() const {
        const std::lock_guard lock(mutex_);
        return holds_;
    }
    // Whether a held job went on by itself: the loop did not come back to
    // the test while it was held.
    bool forced() const {
        const std::lock_guard lock(mutex_);
        return forced_;
    }

private:
    bool holding_now() const { return holding_ && !open_ && released_ < holds_; }

    const std::size_t point_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool holding_ = false;
    bool forced_ = false;
    std::size_t holds_ = 0;
    std::size_t released_ = 0;
};

}  // namespace palvorin::test

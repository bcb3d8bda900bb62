#pragma once

#include "base/stop_point.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace palvorin::driver {

// How long a job the worker runs may take to give up once stop() asks it
// to: jobs run under a StopScope and reach a stop point (base/stop_point.hpp)
// between files and every few MiB of text, and the longest stretch between
// two of them (hashing or reading one file of up to 256 MiB, on a loaded
// machine) stays within this. Shutdown waits for the worker at most about
// this long, well inside the launcher's kill bound.
inline constexpr std::chrono::seconds kBackgroundStopBound{2};

// The gateway's heavy work (checking, normalizing and writing uploads,
// merges and toolpath results, reading stored programs back, reading a
// carve's or frame's program for the machine) runs here, off
// the service loop, so that no browser waits for another one's files.
//
// One worker thread runs the jobs one at a time, in the order they were
// handed in: a job of 100 MiB already holds its bytes once or twice, and
// running two at once would double that while the loop and the controller's
// I/O thread need the cores more. A job carries everything it needs (bytes,
// paths, limits, shared immutable buffers) and must not read anything the
// loop changes; what it returns is applied on the loop by take(), in
// submission order, and only there may gateway state change.
class BackgroundWork {
public:
    // Runs on the loop, after the job.
    using Apply = std::function<void()>;
    // Runs on the worker. An exception leaving it gives an empty Apply.
    using Job = std::function<Apply()>;

    // `wake` is called on the worker each time an outcome is ready (may be
    // empty). `gate` is called on the worker before each job, and `pause`
    // at each stop point of a job with its number in the job (either may
    // be empty: seams for tests that hold the worker before a job or in the
    // middle of one).
    explicit BackgroundWork(std::function<void()> wake = {}, std::function<void()> gate = {},
                            StopPointPause pause = {});
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Queues a job for `owner` (a connection id, 0 for none). The worker
    // starts with the first job. After stop() the job is dropped.
    void submit(std::uint64_t owner, Job job);
    // The outcomes ready so far, in submission order (each may be empty).
    std::vector<Apply> take();
    // Drops the queued jobs of `owner` that have not started.
    void discard(std::uint64_t owner);
    // Nothing queued and nothing running (outcomes may wait for take()).
    bool idle() const;
    // Jobs waiting for the worker (not counting the one it runs).
    std::size_t queued() const;
    // Drops the queued jobs, asks the running one to stop (it gives up at
    // its next stop point, within kBackgroundStopBound, removing what it had
    // written), waits for it and ends the worker; outcomes not yet taken are
    // dropped too. Afterwards submit drops jobs.
    void stop();

private:
    struct Entry {
        std::uint64_t owner = 0;
        Job job;
    };

    void run(std::stop_token stop);

    std::function<void()> wake_;
    std::function<void()> gate_;
    const StopPointPause pause_;
    mutable std::mutex mutex_;
    std::condition_variable_any wanted_;
    std::deque<Entry> queue_;
    std::vector<Apply> ready_;
    bool running_ = false;
    bool stopped_ = false;
    std::jthread worker_;
};

}  // namespace palvorin::driver

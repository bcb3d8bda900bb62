#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>

namespace palvorin::driver {

inline constexpr const char* kWorkStopped = "Stopped: the service is shutting down";

// Long work that a stop may cut short (checking, merging, analysing or
// writing programs of hundreds of MiB on a worker thread). The thread that
// runs it holds a StopScope with its stop token; the work calls stop_point()
// at natural points (between files, every few MiB or some ten thousand
// lines), which throws WorkStopped once a stop has been requested, and
// unwinds: whatever owns a half-written file removes it on the way out. On a
// thread without a scope stop_point() does nothing, so the same code runs
// unchanged for the command line and in tests.
// Not a runtime_error: handlers that turn a file system's runtime errors
// into messages of their own let it pass.
class WorkStopped : public std::exception {
public:
    const char* what() const noexcept override { return kWorkStopped; }
};

// Lines (or other units of about that size) between two stop points in the
// loops of long work: a mask, so that `(count & kStopPointMask) == 0` marks
// every 65,536th.
inline constexpr std::size_t kStopPointMask = 0xFFFF;

// Throws WorkStopped when the calling thread's scope was asked to stop.
void stop_point();
// Whether it was asked to stop (false without a scope).
bool stop_requested() noexcept;

// Called at each stop point of a scope's work with the point's number, 1
// for the first: a seam for tests that hold the work in the middle, with
// whatever it holds at that point.
using StopPointPause = std::function<void(std::size_t point)>;

// While it lives, stop_point() on this thread answers to `token`, after
// calling `*pause` when one is given (it must outlive the scope). Scopes
// nest; the inner one answers.
class StopScope {
public:
    explicit StopScope(std::stop_token token, const StopPointPause* pause = nullptr) noexcept;
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    friend void stop_point();
    friend bool stop_requested() noexcept;

    std::stop_token token_;
    const StopPointPause* pause_;
    // Counted only for the pause (the scope may be const).
    mutable std::size_t points_ = 0;
    const StopScope* outer_;
};

}  // namespace palvorin::driver

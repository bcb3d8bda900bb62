#pragma once

#include "https/toolpath_http.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palvorin::driver {

// Jobs the service holds at once (queued, running or finished but not polled).
inline constexpr std::size_t kToolpathSlots = 4;
inline constexpr std::size_t kMaxToolpathInputBytes = 104'857'600;
inline constexpr std::size_t kMaxToolpathToolConfigBytes = 262'144;
inline constexpr std::size_t kMaxToolpathFileIdBytes = 512;
inline constexpr std::uint64_t kMaxToolpathBrowserUploadMs = 3'600'000;
// Trace reports waiting for the report thread; a further one is dropped.
inline constexpr std::size_t kMaxToolpathReportsWaiting = 16;

// One generation request of the browser relay.
struct ToolpathRequest {
    std::uint64_t id = 0;              // not 0; unique among the occupied slots
    std::string kind;                  // "svg" or "stl"
    std::string input;                 // 1 byte .. 100 MiB; strict UTF-8 for "svg"
    std::string toolConfig;            // a JSON object, 1 byte .. 256 KiB
    std::string fileId;                // at most 512 bytes of strict UTF-8, may be empty
    std::string token;                 // login token: empty or a valid account token
    std::string traceId;               // empty (one is made) or 32 lowercase hex characters
    std::uint64_t browserUploadMs = 0; // at most one hour
};

// One generated G-code file.
struct ToolpathOutput {
    std::int32_t toolId = 0;  // 1 or 2
    std::string fileType;     // "gcode", "roughing" or "finishing"
    std::string content;      // strict UTF-8
    std::string side;         // empty, "female" or "male"
};

// Whether `request` keeps the field rules above (submit refuses it for good otherwise).
bool toolpath_request_acceptable(const ToolpathRequest& request);

inline constexpr std::int32_t kToolpathProgress = 0;
inline constexpr std::int32_t kToolpathSucceeded = 1;
inline constexpr std::int32_t kToolpathFailed = 2;

struct ToolpathEvent {
    std::uint64_t id = 0;
    std::int32_t kind = kToolpathProgress;  // progress, succeeded or failed
    double progress = 0;                    // progress <= 99.9, success 100, failure 0
    std::string message;
    std::vector<ToolpathOutput> outputs;    // success only
    std::string trace;                      // final events: the trace document (compact JSON)
    std::string detail;                     // progress: queue details (compact JSON) or empty
};

// Where the service takes its time from and how its worker waits. Production
// uses the steady clock and the work condition variable; tests hand in a
// clock they move and a wait that returns at once.
struct ToolpathTiming {
    using Clock = std::chrono::steady_clock;
    // Returns before `duration` of the clock has passed when `done` holds
    // (checked under `lock`). `wake` is notified on cancel and at shutdown.
    using Wait = std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                    std::chrono::milliseconds duration, const std::function<bool()>& done)>;

    std::function<Clock::time_point()> now;
    Wait wait;

    static ToolpathTiming steady();
};

// Turns drawings and models into G-code at the cloud toolpath service. One
// worker runs the jobs one at a time and a second thread sends trace
// reports, so the service loop's submit, poll and cancel never wait for the
// network: submit and poll only try the lock, and cancel takes it only to
// set the job's flag (nobody holds it longer than a few moves of memory).
class ToolpathService {
public:
    // The host's constructor: checks the endpoint, key and CA file
    // (production_adapter; its errors propagate) and reserves jobs before
    // uploading their input.
    ToolpathService(std::string endpoint_url, std::string api_key, std::string ca_file);
    // `admission` true reserves jobs first; false submits the input inline.
    // Throws invalid_argument "Toolpath HTTP adapter must be callable".
    ToolpathService(ToolpathHttpAdapter adapter, bool admission, ToolpathTiming timing = ToolpathTiming::steady());
    virtual ~ToolpathService();
    ToolpathService(const ToolpathService&) = delete;
    ToolpathService& operator=(const ToolpathService&) = delete;

    // True when the job was accepted (the request has been moved from);
    // false for a bad field, a busy lock, shutdown, a duplicate id or four
    // occupied slots, with the request untouched.
    virtual bool submit(ToolpathRequest& request);
    // Ready events: at most one progress event per job, then its final event.
    // Empty when the lock is busy.
    virtual std::vector<ToolpathEvent> poll();
    // Marks the job for cancellation; its running wait or request ends soon.
    virtual void cancel(std::uint64_t id);

    // Receives each job's trace document (compact JSON) at its start and end,
    // on the worker thread. An empty function removes the observer.
    void set_trace_observer(std::function<void(const std::string&)> observer);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

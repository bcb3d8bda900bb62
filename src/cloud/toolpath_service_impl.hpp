#pragma once

#include "base/utf8_validator.hpp"

// Internal to the toolpath service: the state the worker, the report thread
// and the job protocol share.

#include "cloud/toolpath_service.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>

namespace palvorin::driver {

// Cloud answers and the tool configuration: 1 byte .. 256 KiB, at most 24 levels.
inline constexpr std::size_t kMaxToolpathJsonBytes = 262'144;
inline constexpr int kMaxToolpathJsonDepth = 24;
inline constexpr std::size_t kMaxToolpathMessageBytes = 2048;
// All outputs of one job together: the largest G-code text the driver sends.
inline constexpr std::uint64_t kMaxToolpathOutputTotalBytes = 268'435'456;

// Parses a cloud answer or the tool configuration into an object; throws
// runtime_error with the texts of the job protocol.
nlohmann::json parse_toolpath_json(std::string_view text);
// The answer's "message": empty when absent, else at most 2 KiB of strict UTF-8.
std::string toolpath_message(const nlohmann::json& answer);
// Standard base64 with "=" padding, appended to `out`; `cancelled` is asked
// before every 196,608 input bytes and ends the encoding with a throw.
void append_base64(std::string& out, std::string_view input, const std::function<bool()>& cancelled);

class ToolpathService::Impl {
public:
    enum SlotState : std::int32_t { kFree = 0, kQueued = 1, kRunning = 2, kFinished = 3 };

    struct Slot {
        std::atomic<std::int32_t> state{kFree};
        std::atomic<std::uint64_t> id{0};
        std::atomic<bool> cancel{false};
        ToolpathRequest request;
        std::optional<ToolpathEvent> progress;
        std::optional<ToolpathEvent> final_event;
        ToolpathTiming::Clock::time_point submitted{};
    };

    struct Report {
        std::string token;
        std::string traceId;
        std::string body;
    };

    Impl(ToolpathHttpAdapter adapter, bool admission, ToolpathTiming timing);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void start();
    void stop();

    bool submit(ToolpathRequest& request);
    std::vector<ToolpathEvent> poll();
    void cancel(std::uint64_t id);
    void set_trace_observer(std::function<void(const std::string&)> observer);

    // The job protocol: runs one job and returns its final event; never throws.
    ToolpathEvent generate(Slot& slot, ToolpathRequest request);

    // One request of a job: refuses to start, and refuses a result that
    // arrives after the cancel, except an accepted POST. `declared_bytes` is
    // the size a download's answer is declared to have (0: none).
    ToolpathHttpResponse http(std::string method, std::string path, HttpBody body, std::uint64_t max_bytes,
                              const HttpCancelPredicate& cancel, const std::string& token,
                              const std::string& trace_id, std::string content_type, bool client_lease,
                              std::uint64_t declared_bytes = 0);

    std::vector<ToolpathOutput> download(const nlohmann::json& answer, const std::string& job_id,
                                         const HttpCancelPredicate& cancel, const std::string& token,
                                         const std::string& trace_id, std::int32_t& last_status, bool inlay);

    // Asks the cloud to end an accepted job: DELETE, then GET after a 202,
    // for at most 15 s while the service runs. True when the cloud confirmed.
    bool cancel_in_cloud(Slot& slot, const std::string& job_id, const std::string& token,
                         const std::string& trace_id);

    // Service-lock helpers for the job.
    void publish_progress(Slot& slot, double progress, std::string message, std::string detail);
    void notify_trace(const nlohmann::json& trace);
    void queue_report(Report report);
    // Waits up to `duration` on the work condition variable; ends early when
    // `done` holds. True when `done` held at the end.
    bool wait_for(std::chrono::milliseconds duration, const std::function<bool()>& done);

    ToolpathTiming::Clock::time_point now() const { return timing_.now(); }
    bool stopping() const { return stop_.load(); }

private:
    void run_worker();
    void run_reports();

    ToolpathHttpAdapter adapter_;
    bool admission_;
    ToolpathTiming timing_;
    std::array<Slot, kToolpathSlots> slots_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::thread reporter_;
    std::condition_variable report_wake_;
    std::deque<Report> reports_;
    std::function<void(const std::string&)> observer_;
};

}  // namespace palvorin::driver

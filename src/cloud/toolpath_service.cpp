/*
 * Runs toolpath jobs on a worker thread and sends trace reports from a second one. A job takes a
 * slot in submit, goes from queued to running to finished on the worker, and gives the slot back
 * when poll collects its final event. One mutex guards the slots, the report queue and the
 * observer, and it is released while a job is generated, a report is sent or the observer is
 * called. Cancelling sets a flag on the slot and wakes the worker's waits.
 */
#include "cloud/toolpath_service.hpp"

#include "cloud/toolpath_service_impl.hpp"
#include "https/auth_rules.hpp"
#include "https/production_adapter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

constexpr double kLargestProgress = 99.9;
constexpr std::size_t kTraceIdLength = 32;
constexpr std::uint64_t kMaxReportResponseBytes = 4096;
constexpr auto kReportRequestLimit = std::chrono::seconds(3);

bool lowercase_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// The size limits count bytes and are inclusive. A trace id that is not empty needs exactly 32
// characters, so 31 digits or an uppercase A are refused.
bool toolpath_request_acceptable(const ToolpathRequest& request) {
    return request.id != 0 && (request.kind == "svg" || request.kind == "stl") && !request.input.empty() &&
           request.input.size() <= kMaxToolpathInputBytes && !request.toolConfig.empty() &&
           request.toolConfig.size() <= kMaxToolpathToolConfigBytes &&
           request.fileId.size() <= kMaxToolpathFileIdBytes && strict_utf8(request.fileId) &&
           request.browserUploadMs <= kMaxToolpathBrowserUploadMs &&
           (request.traceId.empty() || lowercase_hex(request.traceId, kTraceIdLength)) &&
           (request.token.empty() || valid_auth_token(request.token));
}

ToolpathTiming ToolpathTiming::steady() {
    ToolpathTiming timing;
    timing.now = [] { return Clock::now(); };
    timing.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     std::chrono::milliseconds duration, const std::function<bool()>& done) {
        // Gives up the lock while sleeping and ends early only once done holds, so a notification
        // meant for something else does not shorten the pause.
        wake.wait_for(lock, duration, done);
    };
    return timing;
}

ToolpathService::Impl::Impl(ToolpathHttpAdapter adapter, bool admission, ToolpathTiming timing)
    : adapter_(std::move(adapter)), admission_(admission), timing_(std::move(timing)) {
    if (!adapter_) throw std::invalid_argument("Toolpath HTTP adapter must be callable");
    const ToolpathTiming steady = ToolpathTiming::steady();
    if (!timing_.now) timing_.now = steady.now;
    if (!timing_.wait) timing_.wait = steady.wait;
}

ToolpathService::Impl::~Impl() { stop(); }

void ToolpathService::Impl::start() {
    worker_ = std::thread([this] { run_worker(); });
    try {
        reporter_ = std::thread([this] { run_reports(); });
    } catch (...) {
        // Without the report thread the service still runs its jobs.
    }
}

// May run more than once: the service destructor calls it and ~Impl calls it again, when no thread
// is left to join. A running job still stores its final event, but jobs still queued are not
// begun.
void ToolpathService::Impl::stop() {
    {
        // The flags change under the lock so that a thread between testing its condition and going
        // to sleep cannot miss the wake-up.
        const std::lock_guard lock(mutex_);
        stop_.store(true);
        for (Slot& slot : slots_) slot.cancel.store(true);
    }
    work_.notify_all();
    report_wake_.notify_all();
    // Joined without the lock, which the worker needs to store its final event.
    if (worker_.joinable()) worker_.join();
    if (reporter_.joinable()) reporter_.join();
    const std::lock_guard lock(mutex_);
    observer_ = nullptr;
    reports_.clear();
}

bool ToolpathService::Impl::submit(ToolpathRequest& request) {
    if (!toolpath_request_acceptable(request)) return false;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || stop_.load()) return false;
    Slot* chosen = nullptr;
    // Goes through the slots even after a free one turns up, since a later slot may hold the same
    // id. A finished job keeps its id taken until poll collects it.
    for (Slot& slot : slots_) {
        if (slot.state.load() != kFree) {
            if (slot.id.load() == request.id) return false;
        } else if (!chosen) {
            chosen = &slot;
        }
    }
    if (!chosen) return false;
    chosen->id.store(request.id);
    chosen->cancel.store(false);
    chosen->submitted = now();
    chosen->request = std::move(request);
    chosen->progress.reset();
    chosen->final_event.reset();
    chosen->state.store(kQueued);
    lock.unlock();
    work_.notify_one();
    return true;
}

std::vector<ToolpathEvent> ToolpathService::Impl::poll() {
    std::vector<ToolpathEvent> events;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return events;
    for (Slot& slot : slots_) {
        if (slot.progress && !slot.cancel.load()) {
            events.push_back(std::move(*slot.progress));
            slot.progress.reset();
        }
        if (slot.state.load() != kFinished || !slot.final_event) continue;
        // A cancel that comes after the work succeeded still wins: the result gives way to a
        // failure event without outputs or trace. A job that failed by itself keeps its own event.
        if (slot.cancel.load() && slot.final_event->kind == kToolpathSucceeded) {
            ToolpathEvent cancelled;
            cancelled.id = slot.id.load();
            cancelled.kind = kToolpathFailed;
            cancelled.message = "Toolpath generation cancelled";
            slot.final_event = std::move(cancelled);
        }
        events.push_back(std::move(*slot.final_event));
        slot.final_event.reset();
        slot.progress.reset();
        // Frees the slot for submit; a job whose final event is not polled keeps its slot
        // occupied.
        slot.state.store(kFree);
    }
    return events;
}

void ToolpathService::Impl::cancel(std::uint64_t id) {
    {
        // Under the lock, as the stop is: a worker that has looked at the
        // flag and not yet begun its wait would otherwise miss this wake-up
        // and sleep through its whole pause (for ever when the wait has no
        // end). The lock is only ever held for a few moves of memory.
        const std::lock_guard lock(mutex_);
        // Submit keeps ids unique among occupied slots, so at most one matches, and an unknown id
        // changes nothing. A queued job is flagged but stays queued, and the worker still picks it
        // up.
        for (Slot& slot : slots_)
            if (slot.state.load() != kFree && slot.id.load() == id) slot.cancel.store(true);
    }
    work_.notify_all();
}

void ToolpathService::Impl::set_trace_observer(std::function<void(const std::string&)> observer) {
    const std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void ToolpathService::Impl::run_worker() {
    for (;;) {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] {
            return stop_.load() || std::any_of(slots_.begin(), slots_.end(),
                                               [](const Slot& slot) { return slot.state.load() == kQueued; });
        });
        if (stop_.load()) return;
        Slot* slot = nullptr;
        // Takes the first queued job in slot order, which need not be the oldest. The wait above
        // ensures there is one, as the lock has been held since.
        for (Slot& candidate : slots_) {
            if (candidate.state.load() == kQueued) {
                slot = &candidate;
                break;
            }
        }
        ToolpathRequest request = std::move(slot->request);
        slot->request = ToolpathRequest{};
        slot->state.store(kRunning);
        lock.unlock();

        // Runs without the lock so that submit and poll can get it. The slot stays this job's
        // meanwhile, since submit takes only free slots and poll frees only finished ones.
        // Failures must come back as an event, because an exception leaving the thread function
        // ends the process.
        ToolpathEvent final_event = generate(*slot, std::move(request));

        lock.lock();
        slot->final_event = std::move(final_event);
        slot->state.store(kFinished);
    }
}

void ToolpathService::Impl::run_reports() {
    for (;;) {
        std::unique_lock lock(mutex_);
        report_wake_.wait(lock, [this] { return stop_.load() || !reports_.empty(); });
        // Shutdown goes before waiting reports: they stay unsent and stop clears them.
        if (stop_.load()) return;
        Report report = std::move(reports_.front());
        reports_.pop_front();
        lock.unlock();

        try {
            const auto began = now();
            const HttpCancelPredicate cancel = [this, began] {
                return stop_.load() || now() - began >= kReportRequestLimit;
            };
            ToolpathHttpRequest request;
            request.method = "POST";
            request.path = "/v1/traces/" + report.traceId + "/client";
            request.body = std::move(report.body);
            request.maxResponseBytes = kMaxReportResponseBytes;
            request.token = std::move(report.token);
            request.traceId = report.traceId;
            adapter_(std::move(request), cancel);
        } catch (...) {
            // Reports are best effort: never retried, failures forgotten.
        }
    }
}

// Keeps only the newest progress: after 10, 20 and 30 between two polls, the caller sees 30.
// Values are capped, so 99.97 becomes 99.9.
void ToolpathService::Impl::publish_progress(Slot& slot, double progress, std::string message, std::string detail) {
    ToolpathEvent event;
    event.id = slot.id.load();
    event.kind = kToolpathProgress;
    event.progress = std::min(progress, kLargestProgress);
    event.message = std::move(message);
    event.detail = std::move(detail);
    const std::lock_guard lock(mutex_);
    slot.progress = std::move(event);
}

void ToolpathService::Impl::notify_trace(const nlohmann::json& trace) {
    try {
        std::function<void(const std::string&)> observer;
        {
            // Copied so that the call happens without the lock; an observer may then call
            // set_trace_observer, which locks the same mutex. An observer just replaced may still
            // receive a trace already under way.
            const std::lock_guard lock(mutex_);
            observer = observer_;
        }
        if (observer) observer(trace.dump());
    } catch (...) {
        // A failing observer never touches the job.
    }
}

void ToolpathService::Impl::queue_report(Report report) {
    // Without a report thread nothing would empty the queue, so the report is dropped.
    if (!reporter_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        if (reports_.size() >= kMaxToolpathReportsWaiting) return;
        reports_.push_back(std::move(report));
    }
    report_wake_.notify_one();
}

// Returns whether done holds, not whether the time ran out. done is called with mutex_ held, so it
// must not lock it. The second look is needed because an injected wait may return early.
bool ToolpathService::Impl::wait_for(std::chrono::milliseconds duration, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    if (done()) return true;
    timing_.wait(lock, work_, duration, done);
    return done();
}

ToolpathHttpResponse ToolpathService::Impl::http(std::string method, std::string path, HttpBody body,
                                                 std::uint64_t max_bytes, const HttpCancelPredicate& cancel,
                                                 const std::string& token, const std::string& trace_id,
                                                 std::string content_type, bool client_lease,
                                                 std::uint64_t declared_bytes) {
    if (cancel()) throw std::runtime_error("Toolpath generation cancelled");
    ToolpathHttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.maxResponseBytes = max_bytes;
    request.token = token;
    request.traceId = trace_id;
    request.contentType = std::move(content_type);
    request.clientLease = client_lease;
    request.declaredResponseBytes = declared_bytes;
    const bool post = request.method == "POST";
    ToolpathHttpResponse response = adapter_(std::move(request), cancel);
    // A 202 answer to a POST means the server has accepted the work, so the caller receives it
    // even after a cancel. With another status or method the cancel wins and the response is
    // discarded.
    if (cancel() && !(post && response.status == 202)) throw std::runtime_error("Toolpath generation cancelled");
    if (response.body.size() > max_bytes) throw std::runtime_error("Toolpath HTTP response exceeds size limit");
    return response;
}

ToolpathService::ToolpathService(std::string endpoint_url, std::string api_key, std::string ca_file)
    : ToolpathService(production_adapter(endpoint_url, api_key, ca_file), true) {}

ToolpathService::ToolpathService(ToolpathHttpAdapter adapter, bool admission, ToolpathTiming timing)
    : impl_(std::make_unique<Impl>(std::move(adapter), admission, std::move(timing))) {
    // The threads start once impl_ is complete. If the worker thread cannot be created, the
    // exception leaves this constructor; a missing report thread is tolerated.
    impl_->start();
}

ToolpathService::~ToolpathService() { impl_->stop(); }

bool ToolpathService::submit(ToolpathRequest& request) { return impl_->submit(request); }

std::vector<ToolpathEvent> ToolpathService::poll() { return impl_->poll(); }

void ToolpathService::cancel(std::uint64_t id) { impl_->cancel(id); }

void ToolpathService::set_trace_observer(std::function<void(const std::string&)> observer) {
    impl_->set_trace_observer(std::move(observer));
}

}  // namespace palvorin::driver

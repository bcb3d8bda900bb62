/*
 * Exercises the toolpath job service from submission to final event, with scripted HTTP answers
 * standing in for the cloud. Most tests build an in-process cloud, pass its adapter to a service,
 * submit requests and poll until the final event of a job. The cloud logs each request before
 * answering it, so a test can wait for a request to arrive and only then submit, cancel or
 * release. That ordering replaces sleeps: a job whose reservation is held keeps the worker busy
 * while the test arranges what is queued behind it. The log and the release flag live in state
 * shared by the cloud object and its adapters.
 */
#include "base/fingerprint.hpp"
#include "cloud/toolpath_service.hpp"

#include "support/toolpath_harness.hpp"
#include "support/poll_until.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// An in-process cloud: `answer` decides each request; std::nullopt holds the
// request until `release` or the request's cancel.
class InProcessCloud {
public:
    using Answer = std::function<std::optional<ToolpathHttpResponse>(const ToolpathHttpRequest&)>;

    explicit InProcessCloud(Answer answer) : state_(std::make_shared<State>()) { state_->answer = std::move(answer); }

    // The lambda captures the shared pointer by value, so the adapter keeps the log, the answer
    // function and the flag alive even if it outlives this object.
    ToolpathHttpAdapter adapter() const {
        return [state = state_](ToolpathHttpRequest request, const HttpCancelPredicate& cancel) {
            {
                // Logged before the answer is chosen, so a held request already shows up in `seen`
                // and `count`. The lock ends with this block; holding it during the wait below
                // would block the very calls tests use to watch for the request.
                const std::lock_guard lock(state->mutex);
                state->seen.push_back(request);
            }
            // Runs outside the lock, so values that an answer shares with the test body and that
            // change during the run are atomics there.
            std::optional<ToolpathHttpResponse> response = state->answer(request);
            if (!response) {
                // The five-minute bound keeps a forgotten release from hanging the run forever.
                // Running out of time and being released both end in the 500 below.
                poll_until([&] { return state->released.load() || cancel(); }, std::chrono::minutes(5));
                // Checked again after the wait because the poll does not say which condition ended
                // it; a cancel wins over a release.
                if (cancel()) throw std::runtime_error("HTTP request cancelled");
                return ToolpathHttpResponse{500, "{}"};
            }
            return *response;
        };
    }

    // The flag is never reset: after this call a later std::nullopt answer no longer waits and
    // turns into a 500 at once.
    void release() { state_->released = true; }

    // Returns a copy made under the lock, so callers can loop over it while the worker keeps
    // adding requests.
    std::vector<ToolpathHttpRequest> seen() const {
        const std::lock_guard lock(state_->mutex);
        return state_->seen;
    }

    // The fileIds of the reservations, in order.
    std::vector<std::string> reserved_files() const {
        std::vector<std::string> files;
        for (const ToolpathHttpRequest& request : seen())
            if (request.path == "/v1/jobs/reserve") files.push_back(json::parse(request.body)["fileId"]);
        return files;
    }

    // Counts exact matches only: a request for "/v1/jobs/u/input" does not count towards
    // "/v1/jobs/u".
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const ToolpathHttpRequest& request : seen()) n += request.path == path ? 1u : 0u;
        return n;
    }

private:
    struct State {
        Answer answer;
        std::mutex mutex;
        std::vector<ToolpathHttpRequest> seen;
        // Atomic because the waiting request reads it without taking the mutex.
        std::atomic<bool> released{false};
    };
    std::shared_ptr<State> state_;
};

// The message text matters: the service joins it to the status, giving "... returned HTTP 500:
// refused" in the job's final event.
ToolpathHttpResponse refused() { return {500, R"({"message":"refused"})"}; }

// Reservations of files named "hold..." wait; every other one is refused.
std::optional<ToolpathHttpResponse> hold_or_refuse(const ToolpathHttpRequest& request) {
    // The path is tested first so that only reservation bodies are parsed as JSON.
    if (request.path == "/v1/jobs/reserve" && json::parse(request.body)["fileId"].get<std::string>().starts_with("hold"))
        return std::nullopt;
    return refused();
}

// The file id travels in the reservation body, so it both selects hold or refuse and identifies
// the job in `reserved_files`.
ToolpathRequest named(std::uint64_t id, const std::string& file) {
    ToolpathRequest request = toolpath_request(id);
    request.fileId = file;
    return request;
}

// Each case spoils one field of a fresh request, and a refused submit must leave the input and
// tool configuration with the caller. The last part takes several fields to their accepted limit.
TEST(ToolpathServiceTest, SubmitRefusesEveryBadFieldAndLeavesTheRequestUntouched) {
    InProcessCloud cloud(hold_or_refuse);
    ToolpathService service(cloud.adapter(), true);
    struct Case {
        std::string what;
        std::function<void(ToolpathRequest&)> change;
    };
    // Sizes sit one past the limit: 262145 is 256 * 1024 + 1, and 3'600'001 ms is one hour plus 1
    // ms. The NUL case passes the length 3 because a plain literal would stop after "a". The byte
    // 0xC0 cannot occur in valid UTF-8.
    const std::vector<Case> cases = {
        {"id 0", [](ToolpathRequest& r) { r.id = 0; }},
        {"kind dxf", [](ToolpathRequest& r) { r.kind = "dxf"; }},
        {"empty input", [](ToolpathRequest& r) { r.input.clear(); }},
        {"input over 100 MiB", [](ToolpathRequest& r) { r.input.assign(kMaxToolpathInputBytes + 1, 'x'); }},
        {"empty tool configuration", [](ToolpathRequest& r) { r.toolConfig.clear(); }},
        {"tool configuration over 256 KiB", [](ToolpathRequest& r) { r.toolConfig.assign(262145, ' '); }},
        {"trace id with a capital", [](ToolpathRequest& r) { r.traceId = "0123456789ABCDEF0123456789abcdef"; }},
        {"trace id of 31 characters", [](ToolpathRequest& r) { r.traceId.assign(31, 'a'); }},
        {"file id with NUL", [](ToolpathRequest& r) { r.fileId.assign("a\0b", 3); }},
        {"file id of 513 bytes", [](ToolpathRequest& r) { r.fileId.assign(513, 'f'); }},
        {"file id not UTF-8", [](ToolpathRequest& r) { r.fileId = "\xc0\xaf"; }},
        {"upload time over an hour", [](ToolpathRequest& r) { r.browserUploadMs = 3'600'001; }},
        {"token with a control byte", [](ToolpathRequest& r) { r.token = "abc\x01"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolpathRequest request = toolpath_request(1);
        c.change(request);
        const ToolpathRequest before = request;
        EXPECT_FALSE(service.submit(request));
        EXPECT_EQ(request.input, before.input);
        EXPECT_EQ(request.toolConfig, before.toolConfig);
    }
    ToolpathRequest largest = named(2, "hold-largest");
    largest.input.assign(kMaxToolpathInputBytes, 'x');
    largest.kind = "stl";
    largest.traceId = "0123456789abcdef0123456789abcdef";
    // 4 + 508 = 512 bytes, the longest accepted id; the table above refuses 513. The "hold" prefix
    // keeps this job waiting at its reservation.
    largest.fileId = "hold" + std::string(508, 'f');
    EXPECT_TRUE(submit_when_free(service, largest));
    // An accepted submit takes the input out of the caller's request, unlike the refusals above.
    EXPECT_TRUE(largest.input.empty());
}

// One job runs and three wait, which fills the service. The test then checks that a fifth job is
// refused, that ids in use are refused, and that both a slot and an id can be used again after the
// final event is polled.
TEST(ToolpathServiceTest, FourSlotsUniqueIdsAndAQueuedCancel) {
    InProcessCloud cloud(hold_or_refuse);
    ToolpathService service(cloud.adapter(), true);
    ToolpathRequest a = named(1, "hold-a"), b = named(2, "b"), c = named(3, "c"), d = named(4, "d");
    ASSERT_TRUE(submit_when_free(service, a));
    // Job 1 must be running before the others arrive; otherwise job 2 might not be the queued job
    // that the cancel below needs.
    ASSERT_TRUE(poll_until([&] { return cloud.count("/v1/jobs/reserve") == 1; }));
    ASSERT_TRUE(submit_when_free(service, b));
    // Only two jobs are held at this point, so the refusal comes from the repeated id and not from
    // a lack of slots.
    ToolpathRequest duplicate = named(2, "again");
    EXPECT_FALSE(service.submit(duplicate));
    EXPECT_EQ(duplicate.fileId, "again");
    ASSERT_TRUE(submit_when_free(service, c));
    ASSERT_TRUE(submit_when_free(service, d));
    ToolpathRequest fifth = named(5, "e");
    EXPECT_FALSE(service.submit(fifth));

    // Job 2 is cancelled before job 1 because ending job 1 frees the worker, which could then
    // reserve job 2 before its cancel arrived.
    service.cancel(2);  // still queued
    service.cancel(1);  // running: its held request ends
    // Waiting for job 1 also drains events of other jobs; they are kept here because a polled
    // event is not delivered again.
    std::vector<ToolpathEvent> others;
    const auto first = events_until_final(service, 1, &others);
    // Exactly one event: the job was cancelled during its reservation, before any progress was
    // reported.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "Toolpath generation cancelled");
    EXPECT_EQ(json::parse(first[0].trace)["status"], "cancelled");
    EXPECT_TRUE(submit_when_free(service, fifth));  // slot 0 is free again

    std::vector<ToolpathEvent> finals;
    for (ToolpathEvent& event : others)
        if (event.kind != kToolpathProgress) finals.push_back(std::move(event));
    // Four finals are due, for jobs 2, 3, 4 and 5; job 1 was consumed above. Some may already have
    // come from `others`.
    ASSERT_TRUE(poll_until([&] {
        for (ToolpathEvent& event : service.poll())
            if (event.kind != kToolpathProgress) finals.push_back(std::move(event));
        return finals.size() == 4;
    }, std::chrono::seconds(30)));
    for (const ToolpathEvent& event : finals) {
        if (event.id == 2) {
            EXPECT_EQ(event.message, "Toolpath generation cancelled");
        } else {
            EXPECT_EQ(event.message, "Toolpath task submission returned HTTP 500: refused");
        }
    }
    // The queued job that was cancelled never reached the cloud.
    const auto files = cloud.reserved_files();
    EXPECT_EQ(std::count(files.begin(), files.end(), "b"), 0);
    // Id 1 is accepted again now that its final event has been polled.
    ToolpathRequest reused = named(1, "again");
    EXPECT_TRUE(submit_when_free(service, reused));
}

// Slots are filled so that the newer job sits in a lower slot than the older one: "third" waits in
// slot 2 while "fourth" gets slot 0. Releasing the held job lets the worker choose, and the
// reservation order shows its choice.
TEST(ToolpathServiceTest, WorkerTakesTheLowestQueuedSlotNotTheOldest) {
    InProcessCloud cloud(hold_or_refuse);
    ToolpathService service(cloud.adapter(), true);
    ToolpathRequest fast = named(1, "fast"), running = named(2, "hold-running");
    ASSERT_TRUE(submit_when_free(service, fast));
    ASSERT_TRUE(submit_when_free(service, running));
    // Once the second job runs, the first is finished and not polled (slot 0).
    ASSERT_TRUE(poll_until([&] { return cloud.reserved_files().size() == 2; }));
    ToolpathRequest third = named(3, "third");
    ASSERT_TRUE(submit_when_free(service, third));  // slot 2
    // Polling the final event of job 1 is what frees slot 0; until then the finished job still
    // occupies it, which is why "third" went to slot 2.
    const auto first = events_until_final(service, 1);
    ASSERT_FALSE(first.empty());
    ToolpathRequest fourth = named(4, "fourth");
    ASSERT_TRUE(submit_when_free(service, fourth));  // slot 0 again
    cloud.release();
    ASSERT_TRUE(poll_until([&] { return cloud.reserved_files().size() == 4; }));
    EXPECT_EQ(cloud.reserved_files(), (std::vector<std::string>{"fast", "hold-running", "fourth", "third"}));
}

// The answers of job `job` once it has succeeded with the single output
// `gcode`: its state, then the output; 404 for any other path.
ToolpathHttpResponse finished_job(const std::string& job, const std::string& gcode, const ToolpathHttpRequest& request) {
    const std::string path = "/v1/jobs/" + job;
    if (request.path == path + "/files/1") return {200, gcode};
    if (request.path != path) return {404, ""};
    // Size and hash are computed from the same string the file path serves, so the description
    // matches the download; "G0 X1\n" gives 6 bytes.
    const json output = {{"toolId", 1}, {"fileType", "gcode"}, {"url", path + "/files/1"},
                         {"bytes", gcode.size()}, {"sha256", fingerprint_job(gcode)}};
    return {200, json{{"jobId", job}, {"state", "succeeded"}, {"progress", 100}, {"outputs", json::array({output})}}
                     .dump()};
}

// A job that has finished but has not been polled can still be cancelled: its success is replaced
// by a failure without outputs or trace.
TEST(ToolpathServiceTest, SuccessCancelledBeforePollIsReportedAsCancelled) {
    const std::string gcode = "G0 X1\n";
    InProcessCloud cloud([&](const ToolpathHttpRequest& request) -> std::optional<ToolpathHttpResponse> {
        if (request.path == "/v1/jobs/reserve")
            return ToolpathHttpResponse{202, json{{"jobId", "j"}, {"state", "queued"}, {"progress", 0}}.dump()};
        return finished_job("j", gcode, request);
    });
    ToolpathService service(cloud.adapter(), true);
    std::atomic<bool> received{false};
    // The observer reports the "received" status without a poll, so the test learns of the success
    // while the final event is still waiting to be collected.
    service.set_trace_observer([&](const std::string& trace) {
        if (json::parse(trace)["status"] == "received") received = true;
    });
    ToolpathRequest request = toolpath_request(9);
    ASSERT_TRUE(submit_when_free(service, request));
    ASSERT_TRUE(poll_until([&] { return received.load(); }));
    service.cancel(9);
    const auto events = events_until_final(service, 9);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, kToolpathFailed);
    EXPECT_EQ(events.back().message, "Toolpath generation cancelled");
    EXPECT_TRUE(events.back().trace.empty());
    EXPECT_TRUE(events.back().outputs.empty());
}

// A refused upload is tried again with the same bytes, and every attempt
// reads the one buffer that holds the input instead of a copy of its own.
TEST(ToolpathServiceTest, RetriedUploadsSendTheInputFromOneSharedBuffer) {
    const std::string gcode = "G0 X2\n";
    const std::string input = "<svg>" + std::string(4096, 'p') + "</svg>";
    const json waiting = {{"jobId", "u"}, {"state", "queued"}, {"progress", 0}, {"uploadRequired", true},
                          {"uploadReady", true}, {"uploadUrl", "/v1/jobs/u/input"}};
    std::atomic<int> puts{0};
    InProcessCloud cloud([&](const ToolpathHttpRequest& request) -> std::optional<ToolpathHttpResponse> {
        if (request.path == "/v1/jobs/reserve") return ToolpathHttpResponse{202, waiting.dump()};
        if (request.path == "/v1/jobs/u/input") {
            // Attempts 1 and 2 get 503 and attempt 3 gets 202. Until then the job status keeps
            // offering the upload, so the service has a reason to try again.
            if (++puts < 3) return ToolpathHttpResponse{503, "{}"};
            return ToolpathHttpResponse{202, json{{"jobId", "u"}, {"state", "running"}, {"progress", 5}}.dump()};
        }
        if (request.path == "/v1/jobs/u" && puts.load() < 3) return ToolpathHttpResponse{200, waiting.dump()};
        return finished_job("u", gcode, request);
    });
    ScriptedTiming timing;
    ToolpathService service(cloud.adapter(), true, timing.timing());
    ToolpathRequest request = toolpath_request(11, "svg", input);
    ASSERT_TRUE(submit_when_free(service, request));
    const auto events = events_until_final(service, 11);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().kind, kToolpathSucceeded) << events.back().message;

    std::vector<ToolpathHttpRequest> uploads;
    for (const ToolpathHttpRequest& seen : cloud.seen())
        if (seen.path == "/v1/jobs/u/input") uploads.push_back(seen);
    ASSERT_EQ(uploads.size(), 3u);
    for (const ToolpathHttpRequest& upload : uploads) {
        EXPECT_EQ(upload.method, "PUT");
        EXPECT_EQ(upload.contentType, "application/octet-stream");
        EXPECT_EQ(upload.body, input);
        // The logged requests are alive together, so equal addresses mean shared storage; separate
        // copies would have equal bytes at different addresses.
        EXPECT_EQ(upload.body.data(), uploads.front().body.data());
    }
}

// With one report held in flight, 17 further jobs each produce a report but only 16 may wait, so
// 18 jobs yield 1 + 16 = 17 reports.
TEST(ToolpathServiceTest, AtMostSixteenTraceReportsWait) {
    std::atomic<bool> hold_reports{true};
    InProcessCloud cloud([&](const ToolpathHttpRequest& request) -> std::optional<ToolpathHttpResponse> {
        if (request.path == "/v1/jobs/reserve")
            return ToolpathHttpResponse{
                400, json{{"message", "bad drawing"}, {"traceId", request.traceId}}.dump()};
        if (request.path.starts_with("/v1/traces/")) {
            if (hold_reports.load()) return std::nullopt;
            return ToolpathHttpResponse{204, ""};
        }
        return ToolpathHttpResponse{404, ""};
    });
    // A frozen clock: the held report never reaches its 3 s limit, however slow the machine.
    ScriptedTiming frozen(0.0);
    ToolpathService service(cloud.adapter(), true, frozen.timing());
    const auto reports = [&] {
        std::size_t n = 0;
        for (const ToolpathHttpRequest& request : cloud.seen()) n += request.path.starts_with("/v1/traces/") ? 1u : 0u;
        return n;
    };
    for (std::uint64_t id = 1; id <= 18; ++id) {
        ToolpathRequest request = toolpath_request(id);
        ASSERT_TRUE(submit_when_free(service, request));
        const auto events = events_until_final(service, id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, "Toolpath task submission returned HTTP 400: bad drawing");
        // The first report must be in flight before the next job starts; if it were still waiting,
        // it would take one of the 16 places and the total would change.
        if (id == 1) {
            ASSERT_TRUE(poll_until([&] { return reports() == 1; }));
        }
    }
    // Cleared before the release so that the waiting reports get 204; only the one already held
    // ends with the 500 of a released request.
    hold_reports = false;
    cloud.release();
    ASSERT_TRUE(poll_until([&] { return reports() == 17; }));
    for (const ToolpathHttpRequest& request : cloud.seen()) {
        if (!request.path.starts_with("/v1/traces/")) continue;
        EXPECT_EQ(request.path, "/v1/traces/" + request.traceId + "/client");
        EXPECT_EQ(request.maxResponseBytes, 4096u);
        EXPECT_FALSE(json::parse(request.body).contains("detail"));
    }
}

// The adapter throws an int, which a handler for std::exception does not catch, so the job must
// still end with a final event and a general message.
TEST(ToolpathServiceTest, AnythingButAStandardExceptionIsAnUnexpectedFailure) {
    ToolpathService service([](ToolpathHttpRequest, const HttpCancelPredicate&) -> ToolpathHttpResponse { throw 42; },
                            true);
    ToolpathRequest request = toolpath_request(3);
    ASSERT_TRUE(submit_when_free(service, request));
    const auto events = events_until_final(service, 3);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "Unexpected toolpath service failure");
}

// Each call breaks one rule, and the exact message shows which check refused it. The loopback
// address passes the scheme rule over plain HTTP, so there it is the CA path that is refused.
TEST(ToolpathServiceTest, ConstructorRefusals) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { ToolpathService service(ToolpathHttpAdapter(), true); }),
              "Toolpath HTTP adapter must be callable");
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { ToolpathService service("ftp://example.com", "", ""); }),
              "Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)");
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { ToolpathService service("http://127.0.0.1:9", "", "/ca"); }),
              "A private CA requires an HTTPS toolpath endpoint");
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { ToolpathService service("https://h.example", "a b", ""); }),
              "Toolpath API key contains invalid bytes or exceeds limit");
}

}  // namespace

/*
 * Follows toolpath jobs from submission to the final event against a scripted local cloud:
 * reservation, upload, polling, download, cancelling, deadline and shutdown. Each route holds a
 * list of answers given in turn, the last of which repeats, so the list decides the path the
 * service takes. ScriptedTiming replaces real waiting and records the requested waits, which the
 * tests compare exactly. The fixture keeps one cloud and one service at a time; the service must
 * go before the cloud and the timing it uses, so the loops reset it first.
 */
#include "base/fingerprint.hpp"
#include "cloud/toolpath_service.hpp"
#include "https/http_adapter.hpp"

#include "support/toolpath_cloud.hpp"
#include "support/toolpath_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

const std::string kJob = "job-1";
// Contains the job name above and has to agree with it, because the service refuses an answer
// about another job.
const std::string kJobPath = "/v1/jobs/job-1";
const std::string kTrace = "00112233445566778899aabbccddeeff";
const std::string kCancelledText = "Toolpath generation cancelled";
// The text for a cancel that the server has not confirmed. It also says that the client has
// stopped renewing its lease, so a server that supports this ends the job by itself.
const std::string kUnconfirmedText = "刀路取消尚未获服务器确认；已停止续期，支持失联清理的服务器将自动终止任务";

// The common shape of a job answer. Fields in extra are added or replace those of the same name.
json job_answer(const std::string& state, double progress, const json& extra = json::object()) {
    json answer = {{"jobId", kJob}, {"state", state}, {"progress", progress}};
    answer.update(extra);
    return answer;
}

// An answer that makes the service upload: the input is required, the server is ready, and the URL
// belongs to this job. It serves as the reservation and also as the recovery answer saying that
// the input is still missing.
json ready_for_upload(const json& extra = json::object()) {
    json answer = job_answer("queued", 0,
                             {{"uploadRequired", true}, {"uploadReady", true}, {"uploadUrl", kJobPath + "/input"}});
    answer.update(extra);
    return answer;
}

// A manifest entry with the true size and SHA-256 of content, so a download of the same content
// passes the integrity check.
json output_entry(int tool, const std::string& type, const std::string& content, const std::string& side = "") {
    json entry = {{"toolId", tool},
                  {"fileType", type},
                  {"url", kJobPath + "/files/" + (side.empty() ? "" : side + "/") + std::to_string(tool)},
                  {"bytes", content.size()},
                  {"sha256", fingerprint_job(content)}};
    if (!side.empty()) entry["side"] = side;
    return entry;
}

json succeeded(const std::vector<json>& outputs, const json& extra = json::object()) {
    json answer = job_answer("succeeded", 100, {{"outputs", json(outputs)}, {"message", "done"}});
    answer.update(extra);
    return answer;
}

const std::string kRough = "G0 X1\nG1 Y2\n";
// Holds non-ASCII text, so that the size in bytes differs from the number of characters and the
// UTF-8 check has something to accept.
const std::string kFinish = "G0 X3 ; 完成\n";

// Reserve, upload, one running poll, success with two files; DELETE confirms.
std::vector<CloudRoute> main_routes(const json& reserve_extra = json::object()) {
    // Tests change single routes by index, and the reservation has to stay at index 0 for that.
    // The durations include a negative one and one of 3,600,001 ms, a millisecond over an hour, to
    // show that such values are left out of the trace.
    return {
        {"POST", "/v1/jobs/reserve", {cloud_json(202, ready_for_upload(reserve_extra))}},
        {"PUT", kJobPath + "/input", {cloud_json(202, job_answer("queued", 5, {{"uploadRequired", false}}))}},
        {"GET",
         kJobPath,
         {cloud_json(200, job_answer("running", 40, {{"queue", {{"position", 2}}}, {"retryAfterMs", 300}})),
          cloud_json(200, succeeded({output_entry(1, "roughing", kRough), output_entry(2, "finishing", kFinish)},
                                    {{"durationsMs", {{"compute", 1500}, {"queue", -1}, {"total", 3600001}}}}))}},
        {"GET", kJobPath + "/files/1", {cloud_text(200, kRough)}},
        {"GET", kJobPath + "/files/2", {cloud_text(200, kFinish)}},
        {"DELETE", kJobPath, {cloud_text(404, "")}},
        {"POST", "/v1/traces/" + kTrace + "/client", {cloud_json(200, json::object())}},
    };
}

// Holds the cloud, the service and what was noted about them. Tests with a single setup call
// start; tests with a table build cloud and service themselves for each case, with a local timing.
class ToolpathJobTest : public ::testing::Test {
protected:
    // Builds the cloud first, because the adapter needs its origin. A service from an earlier call
    // must be reset beforehand, since replacing the cloud destroys the old one while that service
    // could still be using it.
    void start(const std::vector<CloudRoute>& routes, bool admission = true, const std::string& api_key = "") {
        cloud = std::make_unique<ToolpathCloud>(dir / "cloud", routes);
        // The real adapter, noting the total time-out each request gets.
        const ToolpathHttpAdapter adapter = make_macos_http_adapter(cloud->origin(), api_key, "");
        // Wraps the adapter without changing the request. It holds a copy of the adapter, and this
        // for the list and its mutex, so the fixture has to outlive the service.
        const auto noting = [this, adapter](ToolpathHttpRequest request, const HttpCancelPredicate& cancel) {
            {
                // Locked in a block of its own so that the mutex is free during the request
                // itself, which may last until it is cancelled.
                const std::lock_guard lock(traces_mutex);
                // Has to come before the call below, because the request is moved into the adapter
                // there.
                time_limits.emplace_back(request.method + " " + request.path,
                                         toolpath_request_timeout_seconds(request));
            }
            return adapter(std::move(request), cancel);
        };
        service = std::make_unique<ToolpathService>(noting, admission, timing.timing());
        // Notes each trace text under the mutex, because the service reports while the test itself
        // is running.
        service->set_trace_observer([this](const std::string& trace) {
            const std::lock_guard lock(traces_mutex);
            traces.push_back(trace);
        });
    }

    // Submits the request and collects its events up to the final one. The id is read first, so
    // that it is known whatever submitting does with the request.
    std::vector<ToolpathEvent> run(ToolpathRequest request) {
        const std::uint64_t id = request.id;
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_TRUE(submit_when_free(*service, request));
        return events_until_final(*service, id);
    }

    ToolpathEvent run_final(ToolpathRequest request) {
        auto events = run(std::move(request));
        // An empty list has no last element. A default event is returned instead, and the checks
        // on kind and message in the test then report the failure.
        if (events.empty()) return ToolpathEvent{};
        return events.back();
    }

    // Returns a copy made under the lock, so the test can look at it without holding the mutex.
    std::vector<std::string> observed() {
        const std::lock_guard lock(traces_mutex);
        return traces;
    }

    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const CloudRequest& request : cloud->requests()) lines.push_back(request.method + " " + request.path);
        return lines;
    }

    // The order of the members matters: they are destroyed from last to first, so the service ends
    // before the cloud, the lists, the mutex and the timing that its callbacks use.
    TempDir dir{"toolpath-job"};
    ScriptedTiming timing;
    std::mutex traces_mutex;
    std::vector<std::string> traces;
    // Request line and total time-out (s) of every request, in order.
    std::vector<std::pair<std::string, std::int64_t>> time_limits;
    std::unique_ptr<ToolpathCloud> cloud;
    std::unique_ptr<ToolpathService> service;
};

// The complete good path with its request order, headers, bodies, waits and trace. The reservation
// answer repeats the trace id, and this brings the report to the cloud at the end; the API-key
// test has no such echo and sees no report.
TEST_F(ToolpathJobTest, ReservesUploadsPollsAndDownloadsVerifiedOutputs) {
    start(main_routes({{"traceId", kTrace}}));
    // Contains the bytes 0x01 and 0xff, so an upload that treated the model as text would change
    // it and its hash. The length is 13: six for "solid ", two for these bytes, five for " part".
    ToolpathRequest request = toolpath_request(7, "stl", std::string("solid \x01\xff part", 13));
    request.traceId = kTrace;
    // Copied before the request is moved away, to compare it with the upload later.
    const std::string input = request.input;
    const auto events = run(std::move(request));

    ASSERT_FALSE(events.empty());
    const ToolpathEvent& final_event = events.back();
    ASSERT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
    EXPECT_EQ(final_event.progress, 100);
    EXPECT_EQ(final_event.message, "done");
    ASSERT_EQ(final_event.outputs.size(), 2u);
    EXPECT_EQ(final_event.outputs[0].toolId, 1);
    EXPECT_EQ(final_event.outputs[0].fileType, "roughing");
    EXPECT_EQ(final_event.outputs[0].content, kRough);
    EXPECT_EQ(final_event.outputs[1].content, kFinish);
    // Leaves out the last event. Progress stays at 99.9 or below before the end, so that 100 is
    // reported with the success alone.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, kToolpathProgress);
        EXPECT_LE(events[i].progress, 99.9);
    }

    // The trace report can reach the cloud after the final event has been taken, so the test waits
    // for it before reading the list of requests.
    ASSERT_TRUE(cloud->wait_for("POST", "/v1/traces/" + kTrace + "/client"));
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"POST /v1/jobs/reserve", "PUT /v1/jobs/job-1/input",
                                                         "GET /v1/jobs/job-1", "GET /v1/jobs/job-1",
                                                         "GET /v1/jobs/job-1/files/1", "GET /v1/jobs/job-1/files/2",
                                                         "POST /v1/traces/" + kTrace + "/client"}));
    const auto requests = cloud->requests();
    const CloudRequest& reserve = requests[0];
    // Compared as parsed JSON, so the order of the keys does not matter here. The reservation
    // names the size of the input but does not carry its bytes.
    EXPECT_EQ(json::parse(reserve.body),
              (json{{"fileId", "drawing-1"}, {"inputBytes", 13}, {"kind", "stl"}, {"toolConfig", {{"operation", "cut"}}}}));
    // The lease is offered with the reservation and, as checked below, not repeated with the
    // upload.
    EXPECT_EQ(reserve.header("X-Toolpath-Client-Lease"), "1");
    EXPECT_EQ(reserve.header("Content-Type"), "application/json; charset=utf-8");
    const CloudRequest& upload = requests[1];
    // Equal hashes show that the binary bytes arrived unchanged.
    EXPECT_EQ(upload.body_sha256, fingerprint_job(input));
    EXPECT_EQ(upload.body_length, 13);
    EXPECT_EQ(upload.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(upload.header("X-Toolpath-Client-Lease"));
    for (const CloudRequest& sent : requests) {
        // The login token is sent as it is, without a "Bearer " prefix, which an API key does get.
        EXPECT_EQ(sent.header("Authorization"), "user-token-1") << sent.path;
        EXPECT_EQ(sent.header("X-Toolpath-Trace"), kTrace) << sent.path;
    }
    // The first poll follows the reservation at once; the next waits retryAfterMs.
    EXPECT_EQ(timing.waits(), (std::vector<long long>{300}));

    const json trace = json::parse(final_event.trace);
    EXPECT_EQ(trace["status"], "received");
    EXPECT_EQ(trace["jobId"], kJob);
    EXPECT_EQ(trace["inputBytes"], 13);
    EXPECT_EQ(trace["durationsMs"]["browserUpload"], 12);
    for (const char* stage : {"prepare", "submit", "wait", "download", "total", "driverQueue"})
        EXPECT_TRUE(trace["durationsMs"].contains(stage)) << stage;
    // Of the three server durations only compute is left: -1 and 3,600,001 were dropped, and the
    // job succeeded all the same.
    EXPECT_EQ(trace["detail"]["serverDurationsMs"], (json{{"compute", 1500}}));
    EXPECT_FALSE(trace.contains("failedStage"));

    const auto report = cloud->requests().back();
    ASSERT_EQ(report.path, "/v1/traces/" + kTrace + "/client");
    const json reported = json::parse(report.body);
    // The report to the cloud is shorter than the trace given to the caller: the detail part, with
    // the server's own durations, stays out.
    EXPECT_FALSE(reported.contains("detail"));
    EXPECT_EQ(reported["status"], "received");

    const auto seen = observed();
    // Two notes in all: one while the job is running, and one at the end with the same text as the
    // trace in the final event.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(json::parse(seen[0])["status"], "running");
    EXPECT_EQ(seen[1], final_event.trace);
    // Traces are passed on to an observer, so the login token must not appear in them.
    for (const std::string& text : seen) EXPECT_EQ(text.find("user-token-1"), std::string::npos);
}

// A download's total time-out grows with the output's declared size, as an
// upload's does with its body; answers without a declared size keep the
// 30 s of bodyless requests.
TEST_F(ToolpathJobTest, DownloadsGetATimeLimitForTheirDeclaredSize) {
    start(main_routes());
    const ToolpathEvent final_event = run_final(toolpath_request(8, "svg", "<svg/>"));
    ASSERT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
    // The adapter wrapper writes this list under the same mutex.
    const std::lock_guard lock(traces_mutex);
    // The two files are a few bytes long and still get 240 s, the same as the small bodies of the
    // reservation and the upload; polls without a body stay at 30 s.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"POST /v1/jobs/reserve", 240},      {"PUT /v1/jobs/job-1/input", 240}, {"GET /v1/jobs/job-1", 30},
        {"GET /v1/jobs/job-1", 30},          {"GET /v1/jobs/job-1/files/1", 240},
        {"GET /v1/jobs/job-1/files/2", 240},
    };
    EXPECT_EQ(time_limits, expected);
}

// With an API key set, the user's login token is not sent at all, and neither of the two may
// appear in the trace.
TEST_F(ToolpathJobTest, ApiKeyReplacesTheLoginTokenAndNoTraceReportWithoutEcho) {
    start(main_routes(), true, "service-key-9");
    const ToolpathEvent final_event = run_final(toolpath_request(8));
    ASSERT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
    const auto requests = cloud->requests();
    // Reservation, upload, two polls and two downloads. A seventh request would be the trace
    // report, which the missing echo of the trace id rules out.
    ASSERT_EQ(requests.size(), 6u);
    for (const CloudRequest& sent : requests) EXPECT_EQ(sent.header("Authorization"), "Bearer service-key-9");
    EXPECT_EQ(final_event.trace.find("service-key-9"), std::string::npos);
    EXPECT_EQ(final_event.trace.find("user-token-1"), std::string::npos);
}

// A 404 to the reservation leads to the older call, which sends the input inside the JSON body.
// The body is compared as text, so key order and spacing count.
TEST_F(ToolpathJobTest, LegacySubmissionAfter404IsByteExactAndNeedsNoUpload) {
    auto routes = main_routes();
    routes[0].answers = {cloud_json(404, {{"error", "no reservation"}})};
    routes.push_back({"POST", "/v1/jobs", {cloud_json(202, job_answer("queued", 0))}});
    start(routes);
    // The length is given because the first byte is a NUL, which would otherwise end the string.
    // The literal is split because "\x10f" would be read as one longer hex number.
    const std::string input("\x00\xff\x10" "fo", 5);
    const ToolpathEvent final_event = run_final(toolpath_request(9, "stl", input, R"({"z":1, "a":[2]})"));
    ASSERT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
    const auto requests = cloud->requests();
    // Makes sure that element 1 exists before it is read.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /v1/jobs");
    // The five input bytes 00 ff 10 66 6f become "AP8Q" for the first three and "Zm8=" for the
    // last two, with one sign of padding. The tool configuration is written anew, with its keys
    // sorted and the blank removed.
    EXPECT_EQ(requests[1].body,
              R"({"fileId":"drawing-1","kind":"stl","toolConfig":{"a":[2],"z":1},"contentBase64":"AP8QZm8="})");
    EXPECT_FALSE(requests[1].header("X-Toolpath-Client-Lease"));
    // The input went along with the submission, so there must be no separate upload.
    EXPECT_EQ(cloud->count("PUT", kJobPath + "/input"), 0u);
}

// A 429 means that the cloud has no room yet. It does not use up attempts: five of them are more
// than the three attempts that other failures get, and the job still succeeds.
TEST_F(ToolpathJobTest, AdmissionBusyRetriesEveryTwoSecondsWithoutLimit) {
    auto routes = main_routes();
    routes[0].answers = {cloud_text(429, ""), cloud_text(429, ""), cloud_text(429, ""),
                         cloud_text(429, ""), cloud_text(429, ""), cloud_json(202, ready_for_upload())};
    start(routes);
    const ToolpathEvent final_event = run_final(toolpath_request(10));
    ASSERT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
    EXPECT_EQ(cloud->count("POST", "/v1/jobs/reserve"), 6u);
    // One wait of 2,000 ms for each 429, then the 300 ms that the running answer asks for.
    EXPECT_EQ(timing.waits(), (std::vector<long long>{2000, 2000, 2000, 2000, 2000, 300}));
}

// Server errors and broken connections share one limit of three attempts. The third failure is
// final, and its own text is the one reported.
TEST_F(ToolpathJobTest, ReservationFailuresEndAfterThreeAttempts) {
    struct Case {
        std::string what;
        std::vector<json> answers;
        std::string message;
    };
    const json busy = cloud_json(503, {{"message", "busy"}});
    // Drops the connection without an answer, which the adapter reports as a transport error.
    const json reset = {{"reset", true}};
    const std::vector<Case> cases = {
        {"three 503", {busy, busy, busy}, "Toolpath task submission returned HTTP 503: busy"},
        {"503 without a body", {cloud_text(503, "")}, "Toolpath JSON response is empty or too large"},
        {"reset, 503, reset", {reset, busy, reset}, "HTTP request failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service goes first because it may still be talking to the cloud.
        service.reset();
        cloud.reset();
        // A timing for this case alone, so the list of waits starts empty.
        ScriptedTiming local;
        // The position of the case in the table numbers its directory.
        cloud = std::make_unique<ToolpathCloud>(dir / ("cloud-" + std::to_string(&c - cases.data())),
                                                std::vector<CloudRoute>{{"POST", "/v1/jobs/reserve", c.answers}});
        service = std::make_unique<ToolpathService>(make_macos_http_adapter(cloud->origin(), "", ""), true,
                                                    local.timing());
        const ToolpathEvent final_event = run_final(toolpath_request(11));
        EXPECT_EQ(final_event.kind, kToolpathFailed);
        // Compared as a prefix, because the rest of a transport error depends on the system.
        EXPECT_EQ(final_event.message.substr(0, c.message.size()), c.message);
        EXPECT_EQ(cloud->count("POST", "/v1/jobs/reserve"), 3u);
        // Two waits for three attempts: nothing is waited for after the last one.
        EXPECT_EQ(local.waits(), (std::vector<long long>{500, 500}));
        EXPECT_EQ(json::parse(final_event.trace)["failedStage"], "submit");
        // No reservation was granted, so there is no job id that could be cancelled.
        EXPECT_EQ(cloud->count("DELETE", kJobPath), 0u);
        // The service is a fixture member and would outlive the local timing, which ends with this
        // loop body, so it is destroyed here.
        service.reset();
    }
}

// After a failed PUT the service asks for the job's state and sends the input again only if it is
// still needed. This avoids a second upload when the input had arrived but the answer was lost.
TEST_F(ToolpathJobTest, UploadOutcomes) {
    struct Case {
        std::string what;
        std::vector<json> puts;
        std::vector<json> recovery;  // GET answers
        std::string message;         // empty: success
        std::size_t put_count;
    };
    const json still_needed = cloud_json(200, ready_for_upload());
    const json taken = cloud_json(202, job_answer("queued", 5, {{"uploadRequired", false}}));
    const json finished = cloud_json(200, succeeded({output_entry(1, "gcode", kRough)}));
    // Three 503 answers end the upload, while four 429 answers followed by a success give five
    // PUTs. After a dropped connection the recovery answer says that no upload is required, so one
    // PUT is enough. A 500 ends the job without a second PUT, and so does a recovery request that
    // is refused.
    const std::vector<Case> cases = {
        {"503 three times", {cloud_text(503, "")}, {still_needed}, "Toolpath model upload failed after three attempts", 3},
        {"429 does not count", {cloud_text(429, ""), cloud_text(429, ""), cloud_text(429, ""), cloud_text(429, ""), taken},
         {still_needed, still_needed, still_needed, still_needed, finished}, "", 5},
        {"recovery says the input arrived",
         {{{"reset", true}}},
         {cloud_json(200, job_answer("running", 10, {{"uploadRequired", false}})), finished},
         "",
         1},
        {"other status", {cloud_text(500, "")}, {finished}, "Toolpath model upload returned HTTP 500", 1},
        {"recovery refused", {cloud_text(503, "")}, {cloud_text(500, "")}, "Toolpath upload recovery returned HTTP 500", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.reset();
        cloud.reset();
        cloud = std::make_unique<ToolpathCloud>(
            dir / ("cloud-" + std::to_string(&c - cases.data())),
            std::vector<CloudRoute>{{"POST", "/v1/jobs/reserve", {cloud_json(202, ready_for_upload())}},
                                    {"PUT", kJobPath + "/input", c.puts},
                                    {"GET", kJobPath, c.recovery},
                                    {"GET", kJobPath + "/files/1", {cloud_text(200, kRough)}},
                                    {"DELETE", kJobPath, {cloud_text(404, "")}}});
        ScriptedTiming local;
        service = std::make_unique<ToolpathService>(make_macos_http_adapter(cloud->origin(), "", ""), true,
                                                    local.timing());
        const ToolpathEvent final_event = run_final(toolpath_request(12));
        if (c.message.empty()) {
            EXPECT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
        } else {
            EXPECT_EQ(final_event.kind, kToolpathFailed);
            EXPECT_EQ(final_event.message, c.message);
            // The job already exists in the cloud when the upload fails, so it has to be cancelled
            // there, once.
            EXPECT_EQ(cloud->count("DELETE", kJobPath), 1u);
        }
        EXPECT_EQ(cloud->count("PUT", kJobPath + "/input"), c.put_count);
        service.reset();
    }
}

// The wait between polls comes from retryAfterMs, kept between 100 and 5,000 ms, or 500 when it is
// absent or not a number. A lease lowers it to half the lease time, so that the renewal arrives
// before the lease ends.
TEST_F(ToolpathJobTest, PollWaitsFollowRetryAfterWithinBoundsAndHalfTheLease) {
    struct Case {
        std::string what;
        json reserve_extra;
        json poll_extra;
        long long wait;
        std::string poll_method;
    };
    // With a lease of 2 s, 5,000 ms becomes 1,000. A lease of 0.05 s would give 25 ms and is
    // raised to 100. Half of 30 s is 15,000, so 700 stays as it is.
    const std::vector<Case> cases = {
        {"50 is raised to 100", json::object(), {{"retryAfterMs", 50}}, 100, "GET"},
        {"60000 is cut to 5000", json::object(), {{"retryAfterMs", 60000}}, 5000, "GET"},
        {"a string counts as absent", json::object(), {{"retryAfterMs", "250"}}, 500, "GET"},
        {"absent", json::object(), json::object(), 500, "GET"},
        {"lease of 2 s renews within 1 s", {{"clientLeaseSeconds", 2}}, {{"retryAfterMs", 5000}}, 1000, "POST"},
        {"short lease never below 100 ms", {{"clientLeaseSeconds", 0.05}}, {{"retryAfterMs", 4000}}, 100, "POST"},
        {"long lease keeps retryAfterMs", {{"clientLeaseSeconds", 30}}, {{"retryAfterMs", 700}}, 700, "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.reset();
        cloud.reset();
        json reserved = job_answer("queued", 0, c.reserve_extra);
        // With a lease the poll is a POST to the lease path, which renews it and brings back the
        // job's state at the same time.
        const std::string poll_path = c.poll_method == "POST" ? kJobPath + "/lease" : kJobPath;
        cloud = std::make_unique<ToolpathCloud>(
            dir / ("cloud-" + std::to_string(&c - cases.data())),
            std::vector<CloudRoute>{{"POST", "/v1/jobs/reserve", {cloud_json(202, reserved)}},
                                    {c.poll_method, poll_path,
                                     {cloud_json(200, job_answer("running", 20, c.poll_extra)),
                                      cloud_json(200, succeeded({output_entry(1, "gcode", kRough)}))}},
                                    {"GET", kJobPath + "/files/1", {cloud_text(200, kRough)}}});
        ScriptedTiming local;
        service = std::make_unique<ToolpathService>(make_macos_http_adapter(cloud->origin(), "", ""), true,
                                                    local.timing());
        const ToolpathEvent final_event = run_final(toolpath_request(13));
        EXPECT_EQ(final_event.kind, kToolpathSucceeded) << final_event.message;
        // There is one wait, between the two polls; the first poll follows the reservation without
        // waiting.
        EXPECT_EQ(local.waits(), (std::vector<long long>{c.wait}));
        EXPECT_EQ(cloud->count(c.poll_method, poll_path), 2u);
        service.reset();
    }
}

// Cancels a job at a known point in each stage. The cancel has to end the wait or the request in
// progress, stop the job in the cloud if there is one, and give a single final event.
TEST_F(ToolpathJobTest, CancelInEveryStage) {
    struct Case {
        std::string what;
        std::vector<CloudRoute> routes;
        std::string seen_method;  // cancel once this request arrived
        std::string seen_path;
        // True for stages in which the service is waiting between requests: the wait is then held
        // until the cancel. Stages with a silent request need no hold, because the request itself
        // does not end.
        bool hold;
        std::string message;
        std::string status;
        std::size_t deletes;
    };
    const json cancelled_answer = cloud_json(200, job_answer("cancelled", 0));
    // Accepts the cancel but reports the job as still running, so the service has to ask again
    // until it sees the cancelled state. A 404 to the DELETE settles the matter at once.
    const CloudRoute confirm_delete{"DELETE", kJobPath, {cloud_json(202, job_answer("running", 0))}};
    const std::vector<Case> cases = {
        {"while reserving", {{"POST", "/v1/jobs/reserve", {cloud_text(429, "")}}}, "POST", "/v1/jobs/reserve",
         true, kCancelledText, "cancelled", 0},
        {"while uploading",
         {{"POST", "/v1/jobs/reserve", {cloud_json(202, ready_for_upload())}},
          {"PUT", kJobPath + "/input", {{{"silence", true}}}},
          confirm_delete,
          {"GET", kJobPath, {cancelled_answer}}},
         "PUT", kJobPath + "/input", false, kCancelledText, "cancelled", 1},
        {"while waiting",
         {{"POST", "/v1/jobs/reserve", {cloud_json(202, job_answer("queued", 0))}},
          {"GET", kJobPath, {cloud_json(200, job_answer("running", 10)), cancelled_answer}},
          confirm_delete},
         "GET", kJobPath, true, kCancelledText, "cancelled", 1},
        {"while downloading",
         {{"POST", "/v1/jobs/reserve", {cloud_json(202, job_answer("queued", 0))}},
          {"GET", kJobPath, {cloud_json(200, succeeded({output_entry(1, "gcode", kRough)})), cancelled_answer}},
          {"GET", kJobPath + "/files/1", {{{"silence", true}}}},
          {"DELETE", kJobPath, {cloud_text(404, "")}}},
         "GET", kJobPath + "/files/1", false, kCancelledText, "cancelled", 1},
        {"unconfirmed",
         {{"POST", "/v1/jobs/reserve", {cloud_json(202, job_answer("queued", 0))}},
          {"GET", kJobPath, {cloud_json(200, job_answer("running", 10))}},
          confirm_delete},
         "GET", kJobPath, true, kUnconfirmedText, "failed", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.reset();
        cloud.reset();
        cloud = std::make_unique<ToolpathCloud>(dir / ("cloud-" + std::to_string(&c - cases.data())), c.routes);
        ScriptedTiming local;
        local.hold = c.hold;
        service = std::make_unique<ToolpathService>(make_macos_http_adapter(cloud->origin(), "", ""), true,
                                                    local.timing());
        ToolpathRequest request = toolpath_request(14);
        ASSERT_TRUE(submit_when_free(*service, request));
        // The cancel must not come before the job has reached the stage under test, and the
        // arrival of this request shows that it has.
        ASSERT_TRUE(cloud->wait_for(c.seen_method, c.seen_path));
        local.hold = false;  // a held wait still lasts until the cancel; later ones pass at once
        service->cancel(14);
        const auto events = events_until_final(*service, 14);
        ASSERT_FALSE(events.empty());
        ASSERT_EQ(events.size(), 1u) << "no progress after the cancel";
        EXPECT_EQ(events.back().kind, kToolpathFailed);
        EXPECT_EQ(events.back().message, c.message);
        // An unconfirmed cancel counts as "failed" in the trace and not as "cancelled", because
        // the job may still be running in the cloud.
        EXPECT_EQ(json::parse(events.back().trace)["status"], c.status);
        // 0 for the cancel during the reservation, where no job id is known yet, and 1 once there
        // is a job.
        EXPECT_EQ(cloud->count("DELETE", kJobPath), c.deletes);
        if (c.status == "failed") {
            // GETs every 250 ms of the clock until the 15 s window closed.
            const auto waits = local.waits();
            // 15 s in steps of 250 ms make 60 waits. The range from 55 to 61 leaves room for how
            // the start and the end of the window fall.
            EXPECT_GE(std::count(waits.begin(), waits.end(), 250), 55);
            EXPECT_LE(std::count(waits.begin(), waits.end(), 250), 61);
        }
        service.reset();
    }
}

TEST_F(ToolpathJobTest, FailedStateEndsWithTheCloudsMessageAfterCancelling) {
    // The second round has no message, which brings up the service's own text.
    for (const std::string message : {"模型无法切片", ""}) {
        SCOPED_TRACE(message);
        service.reset();
        cloud.reset();
        json failed = job_answer("failed", 30);
        if (!message.empty()) failed["message"] = message;
        start({{"POST", "/v1/jobs/reserve", {cloud_json(202, job_answer("queued", 0))}},
               {"GET", kJobPath, {cloud_json(200, failed)}},
               {"DELETE", kJobPath, {cloud_json(200, job_answer("failed", 0))}}});
        const ToolpathEvent final_event = run_final(toolpath_request(15));
        EXPECT_EQ(final_event.kind, kToolpathFailed);
        EXPECT_EQ(final_event.message, message.empty() ? "Toolpath generation failed" : message);
        const json trace = json::parse(final_event.trace);
        EXPECT_EQ(trace["status"], "failed");
        EXPECT_EQ(trace["failedStage"], "wait");
        // The failure was reported inside an HTTP 200 answer, so there is no failing HTTP status
        // to record.
        EXPECT_EQ(trace["httpStatus"], 0);
        // A DELETE is sent even for a job that the cloud itself has called failed. Its answer
        // again says "failed", which is a final state and ends the cancelling.
        EXPECT_EQ(cloud->count("DELETE", kJobPath), 1u);
        service.reset();
    }
}

// Reaches the deadline by moving the scripted clock, so the test does not take half an hour.
TEST_F(ToolpathJobTest, DeadlineEndsTheJobAfterCancellingInTheCloud) {
    start({{"POST", "/v1/jobs/reserve", {cloud_json(202, job_answer("queued", 0))}},
           {"GET", kJobPath, {cloud_json(200, job_answer("running", 10))}},
           {"DELETE", kJobPath, {cloud_text(404, "")}}});
    // Keeps the service in the wait after its poll, so that the clock can be moved while the job
    // is still unfinished.
    timing.hold = true;
    ToolpathRequest request = toolpath_request(16);
    ASSERT_TRUE(submit_when_free(*service, request));
    ASSERT_TRUE(cloud->wait_for("GET", kJobPath));
    timing.hold = false;
    // Has to happen before the wake-up below; a wait that ended earlier would find time left and
    // go on polling.
    timing.clock.advance(std::chrono::minutes(30));
    service->cancel(999);  // an unknown id: only wakes the held wait, which then sees the deadline
    const auto events = events_until_final(*service, 16);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "Toolpath generation exceeded the 30-minute deadline");
    // Passing the deadline ends the job in the cloud too, not just on this side.
    EXPECT_EQ(cloud->count("DELETE", kJobPath), 1u);
}

// Destroys the service while a request is open that will get no answer. The destructor has to
// abort this request rather than wait for its time limit.
TEST_F(ToolpathJobTest, DestructionDuringARequestReturnsPromptly) {
    start({{"POST", "/v1/jobs/reserve", {{{"silence", true}}}}});
    ToolpathRequest request = toolpath_request(17);
    ASSERT_TRUE(submit_when_free(*service, request));
    ASSERT_TRUE(cloud->wait_for("POST", "/v1/jobs/reserve"));
    // Measured with the real clock, since the scripted one does not move while the destructor
    // works. The 3 s are far below the 240 s that a reservation may take.
    const auto began = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    // The reservation was not answered, so no job is known that could be cancelled.
    EXPECT_EQ(cloud->count("DELETE", kJobPath), 0u);
}

}  // namespace

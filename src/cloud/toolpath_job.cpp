/*
 * Carries one toolpath request through the cloud service and turns its outcome into a single
 * ToolpathEvent. generate reserves a place or sends the input inline, then loops over job answers,
 * uploading the input when asked and polling until the state is final, and leaves the result files
 * to download. Failures travel as exceptions to a handler, which tries to end the cloud job
 * through cancel_in_cloud. A shared trace collects stage times along the way, and finish must be
 * the last step of a path because it completes and publishes that trace.
 */
#include "base/fingerprint.hpp"
#include "cloud/toolpath_service_impl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace palvorin::driver {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr auto kJobDeadline = std::chrono::minutes(30);
constexpr std::uint64_t kMaxAnswerBytes = 262'144;
constexpr std::size_t kMaxJobIdBytes = 128;
constexpr std::size_t kTraceIdLength = 32;
// Shared by failed connections and 503 answers, so at most three such attempts are made; 429
// answers are not counted.
constexpr int kMaxReserveRetries = 2;
constexpr int kMaxPollRetries = 2;
constexpr int kMaxUploadRetries = 2;
constexpr auto kAdmissionBusyWait = milliseconds(2000);
constexpr auto kRetryWait = milliseconds(500);
constexpr std::int64_t kMinPollWaitMs = 100;
constexpr std::int64_t kMaxPollWaitMs = 5000;
constexpr std::int64_t kDefaultPollWaitMs = 500;
constexpr auto kCancelWindow = std::chrono::seconds(15);
constexpr auto kCancelRequestLimit = std::chrono::seconds(3);
constexpr auto kCancelRetryWait = milliseconds(250);
constexpr std::int64_t kMaxServerDurationMs = 3'600'000;

constexpr const char* kCancelled = "Toolpath generation cancelled";
constexpr const char* kAdmissionBusyText = "服务器繁忙，正在等待排队位置";
constexpr const char* kAdmissionBusyDetail = R"({"position":0,"reason":"admission"})";
constexpr const char* kConnectRetryText = "连接服务器暂时失败，正在重试排队";
constexpr const char* kUploadingText = "已轮到您的任务，正在上传模型";
constexpr const char* kUploadBusyText = "模型上传暂时繁忙，正在等待重试";
constexpr const char* kPollBusyText = "服务器验证暂时繁忙，正在重试";
constexpr const char* kCancellingText = "正在取消刀路任务，等待服务器确认";
constexpr const char* kCancelUnconfirmedText =
    "刀路取消尚未获服务器确认；已停止续期，支持失联清理的服务器将自动终止任务";

// The id is put into request paths unescaped, so characters with a meaning there are refused:
// `job_7-a` passes, `a/b` and `a?b` do not.
bool valid_job_id(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= kMaxJobIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

std::string text_member(const json& answer, const char* key) {
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A boolean member; `absent` when missing, the library's type error when not a boolean.
bool flag_member(const json& answer, const char* key, bool absent) {
    const auto found = answer.find(key);
    return found == answer.end() ? absent : found->get<bool>();
}

std::int64_t poll_wait_ms(const json& answer) {
    const auto found = answer.find("retryAfterMs");
    if (found == answer.end() || !found->is_number_integer()) return kDefaultPollWaitMs;
    // Capped while still unsigned, because a value above the signed range would turn negative in
    // the cast and end up as the shortest wait. 20 gives 100, 9000 gives 5000, and a negative
    // number gives 100.
    if (found->is_number_unsigned())
        return std::clamp(static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(),
                                                                             static_cast<std::uint64_t>(kMaxPollWaitMs))),
                          kMinPollWaitMs, kMaxPollWaitMs);
    return std::clamp(found->get<std::int64_t>(), kMinPollWaitMs, kMaxPollWaitMs);
}

// In lease mode a renewal must come well before the lease runs out.
std::int64_t lease_wait_ms(double lease_seconds) {
    // Half the lease in milliseconds: seconds * 1000 / 2. A lease of 6 s gives 3000, 30 s gives
    // the cap of 5000, and 0.1 s is raised to 100.
    const double half = lease_seconds * 500.0;
    // Written as a negation so that NaN also takes the cap, and tested before the cast, which is
    // undefined for a double out of range.
    if (!(half < static_cast<double>(kMaxPollWaitMs))) return kMaxPollWaitMs;
    return std::max(kMinPollWaitMs, static_cast<std::int64_t>(half));
}

std::string trace_id_for(std::uint64_t id, ToolpathTiming::Clock::time_point start) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    return fingerprint_job(std::to_string(id) + "/" + std::to_string(ticks)).substr(0, kTraceIdLength);
}

// Swapping with an empty string gives the memory back; clear() may keep the capacity, which
// matters for inputs and bodies of many megabytes.
void release(std::string& bytes) { std::string().swap(bytes); }

}  // namespace

// Takes the request by value because it empties the input as soon as the bytes are no longer
// needed. Blocks until the job ends, and reports refusals and errors as a kToolpathFailed event.
ToolpathEvent ToolpathService::Impl::generate(Slot& slot, ToolpathRequest request) {
    const auto start = now();
    const auto deadline = start + kJobDeadline;
    const std::uint64_t id = slot.id.load();
    const std::string trace_id = request.traceId.empty() ? trace_id_for(id, start) : request.traceId;
    const std::string& token = request.token;
    // Joins three reasons to stop into one predicate for requests and pauses. It does not tell
    // which reason applied, so the handler at the end asks the flags and the clock again.
    const HttpCancelPredicate cancelled = [this, &slot, deadline] {
        return stop_.load() || slot.cancel.load() || now() >= deadline;
    };
    const auto elapsed_ms = [this](ToolpathTiming::Clock::time_point since) {
        return static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(now() - since).count());
    };
    const auto pause = [&](milliseconds duration) { wait_for(duration, cancelled); };

    // The difference of two elapsed times is start minus submission: submitted 400 ms before start
    // gives 402 - 2 when read 2 ms later. The clock is read twice, so the result can come out
    // slightly below zero and is held at 0.
    const std::int64_t queued_ms = std::max<std::int64_t>(0, elapsed_ms(slot.submitted) - elapsed_ms(start));
    json trace = {{"traceId", trace_id},
                  {"kind", request.kind},
                  {"inputBytes", request.input.size()},
                  {"status", "running"},
                  {"durationsMs", {{"driverQueue", queued_ms}, {"browserUpload", request.browserUploadMs}}},
                  {"detail", {{"cloudUploadMs", 0}, {"serverDurationsMs", json::object()}}}};
    notify_trace(trace);

    std::string stage = "prepare";
    auto stage_began = start;
    // Books the elapsed time under the old stage name before switching; the order matters, since
    // `stage` is the key.
    const auto next_stage = [&](const char* name) {
        trace["durationsMs"][stage] = elapsed_ms(stage_began);
        stage = name;
        stage_began = now();
    };
    std::int32_t last_status = 0;
    // Empty until the service has given a valid id; the handler takes that as nothing to cancel in
    // the cloud.
    std::string job_id;
    // Set when the service repeats this trace id in an answer; only then does finish queue a
    // report.
    bool echoed = false;

    const auto finish = [&](ToolpathEvent event, const char* status) {
        trace["status"] = status;
        trace["durationsMs"]["total"] = queued_ms + static_cast<std::int64_t>(request.browserUploadMs) +
                                        elapsed_ms(start);
        // Failures and cancellations also name the stage they ended in; a status below 400 is
        // written as 0, since it does not explain the failure.
        if (std::string_view(status) != "received") {
            trace["failedStage"] = stage;
            trace["httpStatus"] = last_status >= 400 ? last_status : 0;
        }
        event.trace = trace.dump();
        notify_trace(trace);
        if (echoed) {
            json report = trace;
            report.erase("detail");
            queue_report(Report{token, trace_id, report.dump()});
        }
        return event;
    };

    try {
        // Prepare.
        if (cancelled()) throw std::runtime_error(kCancelled);
        const json config = parse_toolpath_json(request.toolConfig);
        const bool inlay = text_member(config, "operation") == "v_inlay" && text_member(config, "inlaySide") == "both";
        if (request.kind == "svg" && !strict_utf8(request.input))
            throw std::runtime_error("SVG content must be valid UTF-8 without NUL bytes");
        next_stage("submit");

        // Submit: reserve a place, or hand the input over inline.
        std::int32_t status = 0;
        std::string body;
        bool legacy = !admission_;
        if (admission_) {
            const std::string reserve = json{{"fileId", request.fileId},
                                             {"inputBytes", request.input.size()},
                                             {"kind", request.kind},
                                             {"toolConfig", config}}
                                            .dump();
            int retries = 0;
            while (!cancelled()) {
                try {
                    ToolpathHttpResponse response = http("POST", "/v1/jobs/reserve", reserve, kMaxAnswerBytes,
                                                         cancelled, token, trace_id, "", true);
                    status = response.status;
                    body = std::move(response.body);
                } catch (const std::runtime_error&) {
                    if (retries >= kMaxReserveRetries || cancelled()) throw;
                    ++retries;
                    publish_progress(slot, 0, kConnectRetryText, "");
                    pause(kRetryWait);
                    continue;
                }
                // A full service is waited out without counting, so cancellation or the deadline
                // is what bounds these rounds.
                if (status == 429) {
                    publish_progress(slot, 0, kAdmissionBusyText, kAdmissionBusyDetail);
                    pause(kAdmissionBusyWait);
                    continue;
                }
                // Once the retries are used up, a 503 falls through to break and is reported as a
                // refused submission.
                if (status == 503 && retries < kMaxReserveRetries) {
                    ++retries;
                    publish_progress(slot, 0, kAdmissionBusyText, kAdmissionBusyDetail);
                    pause(kRetryWait);
                    continue;
                }
                break;
            }
            // A 202 that arrived is followed up even when cancelled: the job exists by then, and
            // its id must be read so that the handler can cancel it. The loop below then stops at
            // its first test.
            if (cancelled() && status != 202) throw std::runtime_error(kCancelled);
            // 404 is taken as a service without the reserve route, and the job is submitted inline
            // instead.
            legacy = status == 404;
        }
        if (legacy) {
            body = json{{"fileId", request.fileId}, {"kind", request.kind}, {"toolConfig", config}}.dump();
            // Drops the closing brace so that the Base64 text can be appended in place, without a
            // second copy inside a JSON value.
            body.pop_back();
            constexpr std::string_view key = ",\"contentBase64\":\"";
            // Base64 needs 4 characters for every 3 bytes begun: 10 bytes give (10 + 2) / 3 * 4 =
            // 16. The last 2 are the closing quote and brace.
            body.reserve(body.size() + key.size() + (request.input.size() + 2) / 3 * 4 + 2);
            body += key;
            append_base64(body, request.input, cancelled);
            body += "\"}";
            release(request.input);
            ToolpathHttpResponse response =
                http("POST", "/v1/jobs", std::move(body), kMaxAnswerBytes, cancelled, token, trace_id, "", false);
            status = response.status;
            body = std::move(response.body);
        }
        const bool reserved = !legacy;
        last_status = status;
        trace["durationsMs"]["submit"] = elapsed_ms(stage_began);

        if (status != 202) {
            const json refusal = parse_toolpath_json(body);
            echoed = text_member(refusal, "traceId") == trace_id;
            const std::string message = toolpath_message(refusal);
            throw std::runtime_error("Toolpath task submission returned HTTP " + std::to_string(status) +
                                     (message.empty() ? "" : ": " + message));
        }
        json answer = parse_toolpath_json(body);
        release(body);
        const auto found_id = answer.find("jobId");
        if (found_id == answer.end() || !valid_job_id(*found_id))
            throw std::runtime_error("Toolpath service returned an invalid job ID");
        job_id = found_id->get<std::string>();
        trace["jobId"] = job_id;
        const auto lease_found = answer.find("clientLeaseSeconds");
        const bool lease = lease_found != answer.end() && lease_found->is_number() && lease_found->get<double>() > 0;
        const std::int64_t lease_limit_ms = lease ? lease_wait_ms(lease_found->get<double>()) : kMaxPollWaitMs;
        echoed = text_member(answer, "traceId") == trace_id;
        next_stage("wait");

        const std::string job_path = "/v1/jobs/" + job_id;
        const std::string upload_path = job_path + "/input";
        bool first_poll_pending = true;
        bool input_held = reserved;
        if (!input_held) release(request.input);
        // The input as every upload attempt sends it: one buffer shared by the
        // attempts instead of a copy of up to 100 MiB for each of them.
        HttpBody upload_body;
        double best = 0;
        int upload_attempts = 0;
        std::int64_t cloud_upload_ms = 0;
        std::string message;

        // Each answer, whether from submission, upload, recovery or polling, comes back to the top
        // and passes the same checks before it is used.
        for (;;) {
            if (cancelled()) throw std::runtime_error(kCancelled);
            if (text_member(answer, "jobId") != job_id || !answer.contains("state") || !answer["state"].is_string())
                throw std::runtime_error("Toolpath task response identity/state is invalid");
            const auto progress_found = answer.find("progress");
            if (progress_found == answer.end() || !progress_found->is_number())
                throw std::runtime_error("Toolpath response progress is missing or invalid");
            const double progress = progress_found->get<double>();
            if (!std::isfinite(progress) || progress < 0 || progress > 100)
                throw std::runtime_error("Toolpath response progress is out of range");
            message = toolpath_message(answer);
            const std::string state = answer["state"].get<std::string>();
            if (state == "failed" || state == "cancelled")
                throw std::runtime_error(message.empty() ? "Toolpath generation " + state : message);
            if (state == "succeeded") break;
            if (state != "queued" && state != "running" && state != "publishing")
                throw std::runtime_error("Toolpath response has an unknown task state");

            // A job may need the upload but not be ready for it; it then goes on to the polling
            // below until its turn comes.
            if (reserved && flag_member(answer, "uploadRequired", false) && flag_member(answer, "uploadReady", false)) {
                const auto url_found = answer.find("uploadUrl");
                const std::string url = url_found == answer.end() ? std::string() : url_found->get<std::string>();
                // A second upload request after one was accepted also fails here, because the
                // input has been given up.
                if (url != upload_path || !input_held)
                    throw std::runtime_error("Toolpath upload identity/state is invalid");
                publish_progress(slot, best, kUploadingText, "");
                const auto began = now();
                std::int32_t upload_status = 0;
                std::string upload_answer;
                try {
                    if (upload_body.empty()) upload_body = HttpBody(std::exchange(request.input, std::string()));
                    ToolpathHttpResponse response = http("PUT", upload_path, upload_body, kMaxAnswerBytes, cancelled,
                                                         token, trace_id, "application/octet-stream", false);
                    upload_status = response.status;
                    upload_answer = std::move(response.body);
                } catch (const std::runtime_error&) {
                    if (cancelled()) throw;
                    upload_status = 0;
                }
                cloud_upload_ms += elapsed_ms(began);
                trace["detail"]["cloudUploadMs"] = cloud_upload_ms;
                last_status = upload_status;
                if (upload_status == 202) {
                    answer = parse_toolpath_json(upload_answer);
                    release(request.input);
                    upload_body = HttpBody();
                    input_held = false;
                    continue;
                }
                if (upload_status != 0 && upload_status != 429 && upload_status != 503)
                    throw std::runtime_error("Toolpath model upload returned HTTP " + std::to_string(upload_status));
                // After 0, 429 or 503 the job itself is asked, since the bytes may have arrived
                // although the answer was lost. Sending again blindly could repeat a finished
                // upload.
                ToolpathHttpResponse recovery =
                    http("GET", job_path, "", kMaxAnswerBytes, cancelled, token, trace_id, "", false);
                if (recovery.status != 200) {
                    last_status = recovery.status;
                    throw std::runtime_error("Toolpath upload recovery returned HTTP " +
                                             std::to_string(recovery.status));
                }
                answer = parse_toolpath_json(recovery.body);
                if (flag_member(answer, "uploadRequired", true)) {
                    // 429 skips the increment through the short circuit. Otherwise the first two
                    // failures give 1 and 2 and are retried, and the third gives 3 > 2 and throws.
                    if (upload_status != 429 && ++upload_attempts > kMaxUploadRetries)
                        throw std::runtime_error("Toolpath model upload failed after three attempts");
                    publish_progress(slot, best, kUploadBusyText, "");
                    pause(kRetryWait);
                } else {
                    release(request.input);
                    upload_body = HttpBody();
                    input_held = false;
                }
                continue;
            }

            const auto queue = answer.find("queue");
            // Keeps the shown progress from going back: 40 followed by 35 is published as 40.
            best = std::max(best, progress);
            publish_progress(slot, best, message, queue != answer.end() && queue->is_object() ? queue->dump() : "");

            // The shorter wait wins, so a lease is renewed in time: retryAfterMs 4000 with a lease
            // of 6 s pauses 3000 ms.
            if (!(reserved && first_poll_pending))
                pause(milliseconds(std::min(poll_wait_ms(answer), lease_limit_ms)));
            if (cancelled()) throw std::runtime_error(kCancelled);

            ToolpathHttpResponse polled;
            // Counts anew for each poll: a 503 is repeated up to twice, and any other status is
            // judged at once.
            for (int attempt = 0;; ++attempt) {
                polled = lease ? http("POST", job_path + "/lease", "", kMaxAnswerBytes, cancelled, token, trace_id,
                                      "", false)
                               : http("GET", job_path, "", kMaxAnswerBytes, cancelled, token, trace_id, "", false);
                if (polled.status != 503 || attempt >= kMaxPollRetries) break;
                publish_progress(slot, best, kPollBusyText, "");
                pause(kRetryWait);
            }
            last_status = polled.status;
            if (polled.status != 200)
                throw std::runtime_error("Toolpath task polling returned HTTP " + std::to_string(polled.status));
            answer = parse_toolpath_json(polled.body);
            first_poll_pending = false;
        }

        // Success.
        const auto durations = answer.find("durationsMs");
        if (durations != answer.end() && durations->is_object()) {
            // The times only inform, so a value that is negative, above an hour or not an integer
            // is left out instead of failing the job.
            for (const char* key : {"receive", "queue", "compute", "publish", "total"}) {
                const auto value = durations->find(key);
                if (value == durations->end() || !value->is_number_integer()) continue;
                if (value->is_number_unsigned() ? value->get<std::uint64_t>() <= kMaxServerDurationMs
                                                : value->get<std::int64_t>() >= 0 &&
                                                      value->get<std::int64_t>() <= kMaxServerDurationMs)
                    trace["detail"]["serverDurationsMs"][key] = *value;
            }
        }
        next_stage("download");
        last_status = 0;
        std::vector<ToolpathOutput> outputs = download(answer, job_id, cancelled, token, trace_id, last_status, inlay);
        trace["durationsMs"]["download"] = elapsed_ms(stage_began);
        ToolpathEvent done;
        done.id = id;
        done.kind = kToolpathSucceeded;
        done.progress = 100;
        done.message = message;
        done.outputs = std::move(outputs);
        return finish(std::move(done), "received");
    } catch (const std::exception& error) {
        trace["durationsMs"][stage] = elapsed_ms(stage_began);
        release(request.input);
        bool confirmed = false;
        // A failure after the id is known tries to end the cloud job, so that it does not keep
        // running unattended. While the service stops this is skipped, since cancel_in_cloud would
        // not send a request then.
        if (!job_id.empty() && !stop_.load()) confirmed = cancel_in_cloud(slot, job_id, token, trace_id);
        ToolpathEvent failed;
        failed.id = id;
        failed.kind = kToolpathFailed;
        // Read after the cloud was asked, so a cancel that arrives meanwhile still counts, and
        // read once, so message and status agree.
        const bool cancel_flag = slot.cancel.load();
        if (cancel_flag && !job_id.empty() && !confirmed) {
            failed.message = kCancelUnconfirmedText;
        } else if (stop_.load() || cancel_flag) {
            failed.message = kCancelled;
        } else if (now() >= deadline) {
            // Tested before the error text, because a passed deadline can surface as kCancelled
            // and would read like a requested cancel.
            failed.message = "Toolpath generation exceeded the 30-minute deadline";
        } else {
            failed.message = error.what();
        }
        // Says cancelled only if a requested cancel left no job behind: there was none, or the
        // cloud confirmed its end. An unconfirmed cancel counts as failed.
        return finish(std::move(failed), cancel_flag && (job_id.empty() || confirmed) ? "cancelled" : "failed");
    } catch (...) {
        ToolpathEvent failed;
        failed.id = id;
        failed.kind = kToolpathFailed;
        failed.message = "Unexpected toolpath service failure";
        return finish(std::move(failed), "failed");
    }
}

// Returns true once the cloud shows that the job is over or unknown. Sends DELETE until one is
// accepted with 202, then asks with GET for the final state. Errors count as no answer and are
// retried until the window closes.
bool ToolpathService::Impl::cancel_in_cloud(Slot& slot, const std::string& job_id, const std::string& token,
                                            const std::string& trace_id) {
    publish_progress(slot, 0, kCancellingText, "");
    const auto window_end = now() + kCancelWindow;
    const std::string path = "/v1/jobs/" + job_id;
    bool accepted = false;
    const std::function<bool()> stopping = [this] { return stop_.load(); };
    while (!stop_.load() && now() < window_end) {
        const auto request_end = std::min(now() + kCancelRequestLimit, window_end);
        // Does not ask slot.cancel or the job deadline: either may be the very reason for this
        // call, and would then end each request at once.
        const HttpCancelPredicate limit = [this, request_end] { return stop_.load() || now() >= request_end; };
        try {
            const ToolpathHttpResponse response = http(accepted ? "GET" : "DELETE", path, "", kMaxAnswerBytes, limit,
                                                       token, trace_id, "", false);
            if (response.status == 404) return true;
            if (response.status == 200 || response.status == 202) {
                if (response.status == 202) accepted = true;
                const json answer = parse_toolpath_json(response.body);
                const std::string state = text_member(answer, "state");
                // A job that succeeded in the meantime also counts, since nothing is left running;
                // the id must match so that an answer about another job confirms nothing.
                if (text_member(answer, "jobId") == job_id &&
                    (state == "cancelled" || state == "failed" || state == "succeeded"))
                    return true;
            }
        } catch (...) {
            // Not confirmed yet: ask again.
        }
        wait_for(kCancelRetryWait, stopping);
    }
    return false;
}

}  // namespace palvorin::driver

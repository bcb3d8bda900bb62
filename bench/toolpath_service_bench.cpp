// Toolpath jobs against a plain-HTTP sink served by a thread of this program
// (so the figures carry no Python cost); each row has its bare libcurl
// neighbour moving the same bytes to the same sink:
//  - a job whose 100 MiB input is uploaded (reserve, PUT, poll, one small
//    output) beside a bare libcurl PUT of the same bytes: MB/s of the input;
//  - a job whose one output is 100 MiB of G-code (download with size,
//    SHA-256 and UTF-8 checks) beside a bare libcurl GET of it: MB/s;
//  - the adapter's PUT of a prepared 100 MiB request (no copy of the input);
//  - during the upload job, the longest submit, poll or cancel on the
//    caller's thread ("longest_call_us");
//  - after the download jobs, with their outputs let go, the resident memory
//    the process still holds above what it held before the first one
//    ("held_after_MiB": what the download thread's heap kept).
#include "base/fingerprint.hpp"
#include "cloud/toolpath_service.hpp"
#include "https/http_adapter.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "process_memory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

using namespace palvorin::driver;
using nlohmann::json;

namespace {

// 104,857,600 bytes, the payload of the job rows and of their bare neighbours alike, so that their
// MB/s compare directly. A row starts a Sink on the table from job_answers, then either drives a
// ToolpathService through run_job (submit, then poll to the final event) or moves the bytes with
// bare or the adapter. The sink's replies are fixed and ready, so the time goes into moving and
// checking bytes.
constexpr std::size_t kPayloadBytes = std::size_t{100} << 20;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 answering from a
// table of "METHOD path" keys; request bodies are read and dropped.
class Sink {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back for
    // origin(). The socket listens before the thread starts, so a client may connect as soon as
    // the constructor returns.
    explicit Sink(std::map<std::string, std::pair<int, std::string>> answers) : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("sink cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Sink() {
        // Set before the shutdown: that wakes the blocked accept with an error, and serve() then
        // goes back to its loop condition, which must already read true here or it would go round
        // again.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        std::string buffer(kReadChunk, '\0');
        while (!stop_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            // A failed accept leads back to the test of stop_, which is how the thread ends.
            if (connection < 0) continue;
            std::string head;
            std::size_t end = std::string::npos;
            // The head may arrive in pieces, and the last piece may already carry the start of the
            // body. The search runs over the whole text so far, so an end mark split between two
            // reads is still found.
            while (end == std::string::npos) {
                const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                head.append(buffer.data(), static_cast<std::size_t>(n));
                end = head.find("\r\n\r\n");
            }
            if (end == std::string::npos) {
                ::close(connection);
                continue;
            }
            std::size_t remaining = 0;
            std::string lower = head.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // Searched in the lower-cased copy because header names may come in any case. 15 is
            // the length of the name with its colon; stoull skips the space and stops at the line
            // end, so "content-length: 42" gives 42. Without the field the body counts as empty.
            const std::size_t field = lower.find("content-length:");
            if (field != std::string::npos) remaining = std::stoull(lower.substr(field + 15));
            // Body bytes that came with the head, less the 4 of the blank line: 1000 bytes read
            // with the mark at 196 leave 800, so of a 5000-byte body 4200 are still to come.
            std::size_t have = head.size() - end - 4;
            // The min keeps the unsigned count from wrapping when more bytes came than were
            // announced.
            remaining -= std::min(remaining, have);
            while (remaining > 0) {
                const ssize_t n = ::recv(connection, buffer.data(), std::min(buffer.size(), remaining), 0);
                if (n <= 0) break;
                remaining -= static_cast<std::size_t>(n);
            }
            // Cuts at the second space: "GET /v1/jobs/b HTTP/1.1" has spaces at 3 and 14, so the
            // key is the first 14 characters, "GET /v1/jobs/b".
            const std::string line = head.substr(0, head.find(' ', head.find(' ') + 1));
            const auto found = answers_.find(line);
            const std::pair<int, std::string> answer = found == answers_.end() ? std::pair<int, std::string>{404, ""}
                                                                               : found->second;
            std::string reply = "HTTP/1.1 " + std::to_string(answer.first) +
                                " X\r\nContent-Length: " + std::to_string(answer.second.size()) +
                                "\r\nConnection: close\r\n\r\n";
            send_all(connection, reply);
            send_all(connection, answer.second);
            ::shutdown(connection, SHUT_WR);
            // Reads on until the client closes. Closing with unread bytes pending could reset the
            // connection and cost the client the end of its reply.
            while (::recv(connection, buffer.data(), buffer.size(), 0) > 0) {
            }
            ::close(connection);
        }
    }
    static void send_all(int connection, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // vanished peer into an error return instead of a SIGPIPE that would end the program.
            const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::map<std::string, std::pair<int, std::string>> answers_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes it while the sink's thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string gcode_text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    // 25 bytes with its newline, so 100 MiB is exactly 4,194,304 lines. Other sizes are filled up
    // with newlines: 60 bytes would be two lines and ten newlines.
    const std::string line = "G1 X12.345 Y67.890 F1200\n";
    while (text.size() + line.size() <= bytes) text += line;
    text.append(bytes - text.size(), '\n');
    return text;
}

// The answers of one job "b" whose single output is `output`.
std::map<std::string, std::pair<int, std::string>> job_answers(const std::string& output) {
    // Size and hash are taken from the same string that the file route below serves, so the
    // download's checks agree with the bytes.
    const json entry = {{"toolId", 1}, {"fileType", "gcode"}, {"url", "/v1/jobs/b/files/1"},
                        {"bytes", output.size()}, {"sha256", fingerprint_job(output)}};
    // The table has no memory of earlier requests: each reservation gets job "b", and the first
    // status query already reports success. That lets one sink serve job after job.
    return {
        {"POST /v1/jobs/reserve",
         {202, json{{"jobId", "b"}, {"state", "queued"}, {"progress", 0}, {"uploadRequired", true},
                    {"uploadReady", true}, {"uploadUrl", "/v1/jobs/b/input"}}
                   .dump()}},
        {"PUT /v1/jobs/b/input", {202, json{{"jobId", "b"}, {"state", "running"}, {"progress", 10}}.dump()}},
        {"GET /v1/jobs/b",
         {200, json{{"jobId", "b"}, {"state", "succeeded"}, {"progress", 100}, {"outputs", json::array({entry})}}
                   .dump()}},
        {"GET /v1/jobs/b/files/1", {200, output}},
        {"PUT /bare", {200, "{}"}},
        {"GET /bare", {200, output}},
    };
}

double resident_mib() { return static_cast<double>(palvorin::bench::status_bytes("VmRSS")) / palvorin::bench::kMiB; }

// Returning the full count tells libcurl the data was taken; a smaller one would abort the
// transfer. Without a write function libcurl would print the reply to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// With a body this is a PUT whose reply is dropped; without one it is a GET into `received`, which
// must then not be null. A transfer that gets no response leaves the status at 0, so the callers'
// comparison with 200 catches it too.
long bare(const std::string& url, const std::string* body, std::string* received) {
    CURL* handle = curl_easy_init();
    // An empty "Expect:" removes that header. Otherwise libcurl could hold back a large body while
    // waiting for a "100 Continue", which the sink does not send.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // An empty string turns off proxies, including those named in the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (body) {
        // Setting the post fields selects POST; this replaces just the method word, so the request
        // matches the sink's "PUT /bare" key.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // libcurl keeps the pointer and makes no copy, so the body must outlive the transfer.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    } else {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, received);
    }
    curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return status;
}

// Runs one job and returns its final event; records the longest caller call.
ToolpathEvent run_job(ToolpathService& service, ToolpathRequest request, double& longest_us) {
    const std::uint64_t id = request.id;
    // Runs one call on the caller's thread, raises the running maximum if it took longer, and
    // passes on the result. The result is stored first, so the call must return a value.
    const auto timed = [&](const auto& call) {
        const auto start = std::chrono::steady_clock::now();
        auto result = call();
        longest_us = std::max(longest_us, std::chrono::duration<double, std::micro>(
                                              std::chrono::steady_clock::now() - start).count());
        return result;
    };
    // submit only tries the lock: a refusal may just mean the worker held it.
    while (!timed([&] { return service.submit(request); })) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (;;) {
        // Carries just the id of the job in hand, and its result is ignored: it is here to time
        // submit while a job runs.
        ToolpathRequest duplicate;
        duplicate.id = id;
        timed([&] { return service.submit(duplicate); });
        timed([&] {
            // An id this run has not submitted, as ids rise by one from 1, so cancel is timed
            // without naming the running job.
            service.cancel(id + 1000);
            return 0;
        });
        // Progress events and events of other ids are dropped. The first other event of this job
        // ends the loop, success or failure alike, so callers must check the kind.
        for (ToolpathEvent& event : timed([&] { return service.poll(); }))
            if (event.id == id && event.kind != kToolpathProgress) return std::move(event);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

ToolpathRequest job_request(std::uint64_t id, std::string input) {
    ToolpathRequest request;
    request.id = id;
    request.kind = "stl";
    request.input = std::move(input);
    request.toolConfig = R"({"operation":"cut"})";
    return request;
}

void BM_JobUpload100MiB(benchmark::State& state) {
    // Declared before the service, so it is destroyed after it and still answers while the service
    // shuts down.
    Sink sink(job_answers("G0 X0\n"));
    ToolpathService service(make_macos_http_adapter(sink.origin(), "", ""), true);
    const std::string input(kPayloadBytes, 's');
    double longest_us = 0;
    std::uint64_t id = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Copies the 100 MiB input with the clock stopped; the timed part then gets the request by
        // move.
        ToolpathRequest request = job_request(id++, input);
        state.ResumeTiming();
        const ToolpathEvent event = run_job(service, std::move(request), longest_us);
        if (event.kind != kToolpathSucceeded) state.SkipWithError(event.message.c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
    state.counters["longest_call_us"] = longest_us;
}

void BM_BarePut100MiB(benchmark::State& state) {
    Sink sink(job_answers("G0 X0\n"));
    const std::string input(kPayloadBytes, 's');
    for (auto _ : state)
        if (bare(sink.origin() + "/bare", &input, nullptr) != 200) state.SkipWithError("bare PUT failed");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
}

void BM_JobDownload100MiB(benchmark::State& state) {
    Sink sink(job_answers(gcode_text(kPayloadBytes)));
    ToolpathService service(make_macos_http_adapter(sink.origin(), "", ""), true);
    double longest_us = 0;
    std::uint64_t id = 1;
    // Read once the sink with its 100 MiB reply and the service exist, so neither counts as
    // growth.
    const double before = resident_mib();
    for (auto _ : state) {
        const ToolpathEvent event = run_job(service, job_request(id++, "solid x"), longest_us);
        // The kind is tested first, so a failed job, which may have no outputs, does not reach
        // at(0).
        if (event.kind != kToolpathSucceeded || event.outputs.at(0).content.size() != kPayloadBytes)
            state.SkipWithError(event.message.c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
    state.counters["longest_call_us"] = longest_us;
    // Each event died with its iteration, so no output is counted here, while the service is still
    // alive.
    state.counters["held_after_MiB"] = resident_mib() - before;
}

void BM_BareGet100MiB(benchmark::State& state) {
    Sink sink(job_answers(gcode_text(kPayloadBytes)));
    for (auto _ : state) {
        // Fresh for each round, so the cost of growing it to 100 MiB is part of the figure.
        std::string received;
        if (bare(sink.origin() + "/bare", nullptr, &received) != 200 || received.size() != kPayloadBytes)
            state.SkipWithError("bare GET failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
}

// The adapter alone, given a request it may consume: the transport without
// the job around it (which shares its input with every upload attempt).
void BM_AdapterPut100MiB(benchmark::State& state) {
    Sink sink(job_answers("G0 X0\n"));
    const auto adapter = make_macos_http_adapter(sink.origin(), "", "");
    const std::string input(kPayloadBytes, 's');
    for (auto _ : state) {
        state.PauseTiming();
        ToolpathHttpRequest request{"PUT", "/bare", input, 4096, "", "", "application/octet-stream", false};
        state.ResumeTiming();
        // The move hands over the body copied while the clock stood still.
        if (adapter(std::move(request), [] { return false; }).status != 200) state.SkipWithError("PUT failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
}
}  // namespace

// Real time, because the transfer runs largely on other threads, whose work the calling thread's
// CPU time would miss.
BENCHMARK(BM_JobUpload100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePut100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AdapterPut100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_JobDownload100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareGet100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();

// HTTPS transport and remote authentication against the local stub
// (tests/support/https_stub.py, a Python server, so the figures include its
// own cost; compare each row with its bare libcurl neighbour):
//  - a small GET through the toolpath adapter (a new TLS connection each time)
//    beside a bare libcurl GET of the same URL: median and p99 in ms;
//  - a 100 MiB PUT through the adapter beside a bare libcurl PUT of the same
//    buffer: MB/s;
//  - 16 logins against an endpoint answering after 500 ms beside one alone:
//    time until every result is in;
//  - the time from cancel to the end of a request waiting on a silent server.
// The validator trusts the system store only: the program adds the stub's
// throwaway authority to libcurl's default bundle inside its own mount
// namespace, which needs root.
#include "net/http_adapter.hpp"
#include "net/macos_http_request.hpp"
#include "net/remote_auth_service.hpp"

#include "support/https_stub.hpp"
#include "support/percentile.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

constexpr std::size_t kUploadBytes = std::size_t{100} << 20;
constexpr int kSlowLoginMs = 500;

// One stub and authority for the whole program.
struct Peer {
    TempDir dir{"https-bench"};
    TestCertificates certificates = make_test_certificates(dir.path());
    HttpsStub stub{dir / "stub",
                   {StubRoute("/small", 200, std::string(64, 's')), StubRoute("/upload", 200, "stored"),
                    StubRoute("/login", 200, R"({"code":200,"data":true})").after_delay(kSlowLoginMs),
                    StubRoute("/silent").silent()},
                   StubMode::Tls,
                   certificates.loopback};
};

Peer& peer() {
    static Peer instance;
    return instance;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A bare libcurl exchange: same URL, same authority, nothing else set.
long bare_curl(const std::string& url, const std::string* body, std::string& response) {
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, peer().certificates.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (body) {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    }
    long status = 0;
    if (curl_easy_perform(handle) == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return status;
}

const HttpCancelPredicate kNeverCancel = [] { return false; };

ToolpathHttpAdapter adapter() {
    return make_private_ca_http_adapter(peer().stub.origin(), "", peer().certificates.ca_file.string());
}

// range(0): 0 through the adapter, 1 bare libcurl.
void BM_SmallGet(benchmark::State& state) {
    const bool bare = state.range(0) == 1;
    const auto through = adapter();
    const std::string url = peer().stub.origin() + "/small";
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        if (bare) {
            bare_curl(url, nullptr, body);
        } else {
            body = through({"GET", "/small", "", 1024, "tok", "", "", false}, kNeverCancel).body;
        }
        millis.push_back(elapsed_ms(start));
        if (body.size() != 64) state.SkipWithError("wrong body");
    }
    state.counters["median_ms"] = percentile(millis, 0.5);
    state.counters["p99_ms"] = percentile(millis, 0.99);
}
BENCHMARK(BM_SmallGet)->Arg(0)->Arg(1)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// range(0): 0 through the adapter, 1 bare libcurl.
void BM_Put100MiB(benchmark::State& state) {
    const bool bare = state.range(0) == 1;
    const auto through = adapter();
    const std::string payload(kUploadBytes, 'p');
    for (auto _ : state) {
        std::string body;
        if (bare) {
            bare_curl(peer().stub.origin() + "/upload", &payload, body);
        } else {
            // The toolpath client hands each request over by value; its copy
            // of the body is made outside the measured time.
            state.PauseTiming();
            ToolpathHttpRequest request{"PUT", "/upload", payload, 1024, "tok", "", "application/octet-stream", false};
            state.ResumeTiming();
            body = through(std::move(request), kNeverCancel).body;
        }
        if (body != "stored") state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kUploadBytes));
}
BENCHMARK(BM_Put100MiB)->Arg(0)->Arg(1)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// range(0): logins submitted at once.
void BM_LoginsAgainstSlowEndpoint(benchmark::State& state) {
    const auto logins = static_cast<std::uint64_t>(state.range(0));
    RemoteAuthService service(peer().stub.localhost_origin() + "/login", true);
    std::uint64_t client = 0;
    for (auto _ : state) {
        const std::uint64_t first = client + 1;
        for (std::uint64_t i = 0; i < logins; ++i) {
            ++client;
            poll_until([&] { return service.submit(client, "token-" + std::to_string(client), ""); });
        }
        std::uint64_t accepted = 0;
        std::uint64_t done = 0;
        poll_until(
            [&] {
                for (const auto& result : service.poll()) {
                    ++done;
                    if (result.accepted && result.client >= first) ++accepted;
                }
                return done == logins;
            },
            std::chrono::seconds(120));
        if (accepted != logins) state.SkipWithError("a login was not accepted");
    }
}
BENCHMARK(BM_LoginsAgainstSlowEndpoint)->Arg(1)->Arg(16)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CancelSilentRequest(benchmark::State& state) {
    const std::string url = peer().stub.origin() + "/silent";
    std::vector<double> millis;
    for (auto _ : state) {
        const std::size_t seen = peer().stub.requests().size();
        std::atomic<bool> cancelled{false};
        std::thread requester([&] {
            try {
                macos_http_request(url, {"GET", "/silent", "", 1024, "", "", "", false},
                                   {}, [&] { return cancelled.load(); }, peer().certificates.ca_file.string(), 0);
            } catch (const std::exception&) {
            }
        });
        peer().stub.wait_for_requests(seen + 1);
        const auto start = std::chrono::steady_clock::now();
        cancelled = true;
        requester.join();
        millis.push_back(elapsed_ms(start));
    }
    state.counters["median_ms"] = percentile(millis, 0.5);
    state.counters["max_ms"] = percentile(millis, 1.0);
}
BENCHMARK(BM_CancelSilentRequest)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return palvorin::bench::run_benchmarks(
        argc, argv, [] { trust_in_default_bundle(peer().certificates.ca_file, peer().dir.path()); });
}

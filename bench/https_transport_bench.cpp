// HTTPS transport and remote authentication against the local stub
// (tests/support/https_stub.py, a Python server, so the figures include its
// own cost; compare each row with its bare libcurl neighbour):
//  - a small GET through the toolpath adapter (a new TLS connection each time)
//    beside a bare libcurl GET of the same URL: median and p99 in ms;
//  - a 100 MiB PUT through the adapter beside a bare libcurl PUT of the same
//    buffer: MB/s;
//  - 16 logins against an endpoint answering after 500 ms beside one alone:
//    time until every result is in; beside them, the same-run references of
//    16 bare libcurl GETs of that endpoint started at once, sharing one CA
//    store loaded before them (range 1) or each loading the default bundle
//    itself (range 0), and the bundle decodings the logins caused;
//  - the time from cancel to the end of a request waiting on a silent server.
// The validator trusts the system store only: the program adds the stub's
// throwaway authority to libcurl's default bundle inside its own mount
// namespace, which needs root.
#include "https/http_adapter.hpp"
#include "https/macos_http_request.hpp"
#include "https/remote_auth_service.hpp"
#include "https/shared_trust_store.hpp"

#include "support/https_stub.hpp"
#include "support/percentile.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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
    const std::uint64_t decodings = trust_store_loads();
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
    state.counters["bundle_decodings"] = static_cast<double>(trust_store_loads() - decodings);
}
BENCHMARK(BM_LoginsAgainstSlowEndpoint)->Arg(1)->Arg(16)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// libcurl's default bundle and folder, loaded once into a store of our own.
X509_STORE* OneLoadedStore() {
    static X509_STORE* const store = [] {
        CURL* probe = curl_easy_init();
        char* bundle = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
        X509_STORE* loaded = X509_STORE_new();
        if (bundle) X509_STORE_load_file(loaded, bundle);
        if (folder) X509_STORE_load_path(loaded, folder);
        X509_STORE_set_flags(loaded, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        curl_easy_cleanup(probe);
        return loaded;
    }();
    return store;
}

CURLcode UseOneLoadedStore(CURL*, void* context, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), OneLoadedStore());
    return CURLE_OK;
}

// A bare GET of the login endpoint with libcurl's default trust: the
// default bundle decoded for this request, or (shared) the store loaded once.
bool BareLogin(const std::string& url, bool shared) {
    CURL* handle = curl_easy_init();
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    if (shared) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &UseOneLoadedStore);
    }
    long status = 0;
    if (curl_easy_perform(handle) == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    return status == 200 && body == R"({"code":200,"data":true})";
}

// range(0): 1 the requests share one store loaded before them, 0 each
// request loads the default bundle. 16 requests at once.
void BM_BareRequestsAgainstSlowEndpoint(benchmark::State& state) {
    const bool shared = state.range(0) == 1;
    const std::string url = peer().stub.localhost_origin() + "/login";
    if (shared) OneLoadedStore();
    constexpr int kRequests = 16;
    for (auto _ : state) {
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            threads.emplace_back([&] {
                if (BareLogin(url, shared)) ++succeeded;
            });
        }
        for (std::thread& thread : threads) thread.join();
        if (succeeded.load() != kRequests) state.SkipWithError("a request failed");
    }
}
BENCHMARK(BM_BareRequestsAgainstSlowEndpoint)->Arg(1)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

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

/*
 * Tests macos_http_request, the call that performs one HTTP exchange through libcurl, against stub
 * servers on loopback. It takes the URL, request, header lines, cancel predicate, CA file and
 * time-out, and returns the status and body or throws. The tests cover the time-out derived from
 * the body size, the response limit, certificate checks, independence from the environment,
 * cancelling, and a peer that resets the connection. Failures are compared by their full text.
 * Where a call must send nothing, a good request follows or the stub's list is checked for being
 * empty.
 */
#include "https/macos_http_request.hpp"

#include "support/allocation_hooks.hpp"
#include "support/https_stub.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/thrown_message.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

// Path and token are left unset because macos_http_request gets the URL and the header lines as
// arguments of their own.
ToolpathHttpRequest request_of(std::string method, std::uint64_t limit, std::string body = {}) {
    ToolpathHttpRequest request;
    request.method = std::move(method);
    request.body = std::move(body);
    request.maxResponseBytes = limit;
    return request;
}

const HttpCancelPredicate kNeverCancel = [] { return false; };

// Returns the text of the runtime_error. A call that succeeds or throws another type gives a text
// in angle brackets instead, so comparing the result also checks the type. With a time-out of 0
// the request gets the derived one, 30 s without a body.
std::string request_failure(const std::string& url, const ToolpathHttpRequest& request,
                            const std::vector<std::string>& headers, const std::string& ca_file,
                            std::int64_t timeout_seconds = 0) {
    return thrown_message<std::runtime_error>(
        [&] { macos_http_request(url, request, headers, kNeverCancel, ca_file, timeout_seconds); });
}

// A test with one stub hands it dir itself; a test with several gives each stub a subdirectory, so
// their files do not collide.
class HttpRequestTest : public ::testing::Test {
protected:
    TempDir dir{"http-request"};
    TestCertificates certificates = make_test_certificates(dir.path());
};

TEST(HttpRequestTimeout, GrowsWithTheBodyBetweenFloorAndCeiling) {
    // The rows sit on the edges of 120 s plus 1 s per started 64 KiB. 7,798,784 bytes are exactly
    // 119 blocks, which makes 239 s and is lifted to 240; one byte more starts block 120 and
    // reaches 240 by itself. 113,967,104 bytes are 1739 blocks, so 1859 s, and one byte more meets
    // the ceiling. The largest 64-bit value makes sure that rounding up does not wrap round to a
    // short time-out.
    const struct {
        std::uint64_t body_bytes;
        std::int64_t seconds;
    } cases[] = {
        {0, 30},           {1, 240},          {7'798'784, 240},   {7'798'785, 240},     {8 * 1024 * 1024, 248},
        {113'967'104, 1859}, {113'967'105, 1860}, {200'000'000, 1860}, {~std::uint64_t{0}, 1860},
    };
    for (const auto& c : cases) EXPECT_EQ(derived_http_timeout_seconds(c.body_bytes), c.seconds) << c.body_bytes;
}

TEST_F(HttpRequestTest, ReturnsEveryStatusAsItIsAndFollowsNoRedirect) {
    HttpsStub stub(dir.path(),
                   {StubRoute("/moved", 302, "gone").with_header("Location", "/target"),
                    StubRoute("/target", 200, "target"),
                    StubRoute("/broken", 503, "busy")},
                   StubMode::Tls, certificates.loopback);
    const struct {
        std::string path;
        std::int32_t status;
        // /target is asked for last on purpose: had the 302 been followed, /target would be the
        // second request the stub saw, in the place where /broken is expected, and there would be
        // four in all.
        std::string body;
    } cases[] = {{"/moved", 302, "gone"}, {"/broken", 503, "busy"}, {"/target", 200, "target"}};
    for (const auto& c : cases) {
        const auto response = macos_http_request(stub.origin() + c.path, request_of("GET", 100), {}, kNeverCancel,
                                                 certificates.ca_file.string(), 0);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
    }
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].request_line, "GET /moved HTTP/1.1");
    EXPECT_EQ(seen[1].request_line, "GET /broken HTTP/1.1");
}

TEST_F(HttpRequestTest, HoldsTheBodyToTheResponseLimit) {
    HttpsStub stub(dir.path(), {StubRoute("/ten", 200, "0123456789")}, StubMode::Tls, certificates.loopback);
    const std::string url = stub.origin() + "/ten";
    const std::string ca = certificates.ca_file.string();
    EXPECT_EQ(macos_http_request(url, request_of("GET", 10), {}, kNeverCancel, ca, 0).body, "0123456789");
    EXPECT_EQ(request_failure(url, request_of("GET", 9), {}, ca), "HTTP response exceeds size limit");
    // A limit of 0 means that no body byte is allowed; it does not switch the limit off.
    EXPECT_EQ(request_failure(url, request_of("GET", 0), {}, ca), "HTTP response exceeds size limit");
}

TEST_F(HttpRequestTest, ADeclaredBodyIsReceivedIntoOneBufferHeldToTheLimit) {
    constexpr std::size_t kBody = std::size_t{12} << 20;
    HttpsStub stub(dir.path(), {StubRoute("/file", 200).with_body_size(kBody)}, StubMode::Tls,
                   certificates.loopback);
    const std::string url = stub.origin() + "/file";
    const std::string ca = certificates.ca_file.string();
    // The declared size is a hint for the first buffer, not a promise. 1 TiB must be cut down to
    // the 12 MiB limit before any memory is taken, and 3 MiB must still let the whole 12 MiB
    // arrive.
    const struct {
        const char* label;
        std::uint64_t declared;
        std::uint64_t limit;
    } cases[] = {
        {"declared as it is", kBody, kBody},
        {"declared larger than the limit", std::uint64_t{1} << 40, kBody},
        {"declared smaller than it is", kBody / 4, kBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolpathHttpRequest request = request_of("GET", c.limit);
        request.declaredResponseBytes = c.declared;
        ToolpathHttpResponse response;
        std::size_t large = 0;
        {
            // Buffers of 4 MiB and more: libcurl and OpenSSL make smaller ones of their own.
            const AllocationCount count(std::size_t{4} << 20);
            // Nothing else that is large may happen while count lives. The 12 MiB string to
            // compare with is therefore built after this block, or it would be counted as a second
            // buffer.
            response = macos_http_request(url, request, {}, kNeverCancel, ca, 0);
            large = count.count();
        }
        ASSERT_EQ(response.body, std::string(kBody, 'x'));
        EXPECT_LE(response.body.capacity(), c.limit) << "room never beyond the limit";
        // With 3 MiB declared the buffer has to grow on the way, so the number of allocations is
        // left open for that row.
        if (c.declared >= kBody) {
            EXPECT_EQ(large, 1u) << "one buffer, made before the first byte";
        }
    }
    // Beyond the limit it still fails as before, whatever was declared.
    ToolpathHttpRequest small = request_of("GET", kBody - 1);
    small.declaredResponseBytes = kBody;
    EXPECT_EQ(request_failure(url, small, {}, ca), "HTTP response exceeds size limit");
}

TEST_F(HttpRequestTest, TransportFailuresNameOnlyLibcurlsReason) {
    const std::string secret = "Bearer secret-token-value";
    const std::vector<StubRoute> routes = {
        StubRoute("/ok", 200, "fine"),
        StubRoute("/reset", 200, std::string(100, 'r')).reset_after_body_bytes(5),
        StubRoute("/drip", 200, std::string(100, 'd')).dripping(200),
    };
    // The three stubs serve the same routes and differ only in their certificate, so a different
    // outcome for /ok comes from the certificate check.
    HttpsStub trusted(dir / "trusted", routes, StubMode::Tls, certificates.loopback);
    HttpsStub other_name(dir / "other", routes, StubMode::Tls, certificates.other_name);
    HttpsStub self_signed(dir / "self", routes, StubMode::Tls, certificates.self_signed);
    const std::string ca = certificates.ca_file.string();
    // The first row meets a good certificate but gives no CA file. The drip row sets 2 s itself,
    // because the derived time-out would make the test wait 30 s. The last two rows show that
    // libcurl's other protocols are shut off, so a URL cannot read a local file.
    const struct {
        std::string what;
        std::string url;
        std::string ca_file;
        std::int64_t timeout_seconds;
        CURLcode code;
    } cases[] = {
        {"authority unknown to the system store", trusted.origin() + "/ok", "", 0, CURLE_PEER_FAILED_VERIFICATION},
        {"certificate for another name", other_name.origin() + "/ok", ca, 0, CURLE_PEER_FAILED_VERIFICATION},
        {"self-signed certificate", self_signed.origin() + "/ok", ca, 0, CURLE_PEER_FAILED_VERIFICATION},
        {"reset in the middle of the body", trusted.origin() + "/reset", ca, 0, CURLE_RECV_ERROR},
        {"dripping past the total time-out", trusted.origin() + "/drip", ca, 2, CURLE_OPERATION_TIMEDOUT},
        {"nothing listening", "https://127.0.0.1:1/ok", ca, 0, CURLE_COULDNT_CONNECT},
        {"protocol other than HTTP(S)", "ftp://127.0.0.1:1/ok", ca, 0, CURLE_UNSUPPORTED_PROTOCOL},
        {"local file", "file:///etc/hostname", ca, 0, CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const auto& c : cases) {
        const std::string message =
            request_failure(c.url, request_of("GET", 1000), {"Authorization: " + secret}, c.ca_file, c.timeout_seconds);
        // Comparing the whole text leaves no room for the URL, a header or a path in the message;
        // the search for the secret states the part that matters most.
        EXPECT_EQ(message, std::string("HTTP request failed: ") + curl_easy_strerror(c.code)) << c.what;
        EXPECT_EQ(message.find("secret"), std::string::npos) << c.what;
    }
    // The refused certificates never let a request through.
    EXPECT_TRUE(other_name.requests().empty());
    EXPECT_TRUE(self_signed.requests().empty());
}

TEST_F(HttpRequestTest, RefusesLineBreaksAndNulInHeadersBeforeAnyTraffic) {
    HttpsStub stub(dir.path(), {StubRoute("/ok", 200, "fine")}, StubMode::Tls, certificates.loopback);
    const std::string url = stub.origin() + "/ok";
    const std::string ca = certificates.ca_file.string();
    // The NUL line needs an explicit length, or the string would end before it. Each bad line is
    // passed second, behind a valid one, so checking just the first header would not be enough.
    for (const std::string& line : {std::string("X-A: 1\r\nX-B: 2"), std::string("X-A: 1\nX-B: 2"),
                                    std::string("X-A: 1\rX-B: 2"), std::string("X-A: 1\0X-B: 2", 14)}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { macos_http_request(url, request_of("GET", 100), {"X-Ok: 1", line}, kNeverCancel, ca, 0); }),
                  "Invalid HTTP header");
    }
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // libcurl reads the URL as a C string, so without a check it would stop at the
                  // NUL and quietly fetch /ok. This is reported as a runtime_error, unlike a bad
                  // header.
                  macos_http_request(url + std::string("\0/other", 7), request_of("GET", 100), {}, kNeverCancel, ca, 0);
              }),
              "Cannot configure HTTP transport");
    // A good request afterwards is the only one the stub ever saw.
    EXPECT_EQ(macos_http_request(url, request_of("GET", 100), {"X-Ok: 1"}, kNeverCancel, ca, 0).body, "fine");
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Ok"), "1");
}

TEST_F(HttpRequestTest, EnvironmentNeitherProxiesNorAddsCredentials) {
    HttpsStub stub(dir / "stub", {StubRoute("/ok", 200, "fine")}, StubMode::Tls, certificates.loopback);
    HttpsStub plain(dir / "plain", {StubRoute("/ok", 200, "plain")}, StubMode::PlainHttp);
    // libcurl can take credentials from .netrc in HOME. If it did so here, the requests would
    // carry an Authorization header, which the loop below looks for.
    write_file(dir / ".netrc", "machine 127.0.0.1 login someone password hunter2\n");
    const ScopedEnv home("HOME", dir.path().string());
    // Nothing listens on port 1, so a request that obeyed one of these proxy variables would fail
    // to connect rather than return the stub's body.
    const ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:1");
    const ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
    const ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
    const ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    const ScopedEnv ca_bundle("CURL_CA_BUNDLE", certificates.ca_file.string());
    const ScopedEnv ssl_cert("SSL_CERT_FILE", certificates.ca_file.string());

    const auto via_ca = macos_http_request(stub.origin() + "/ok", request_of("GET", 100), {}, kNeverCancel,
                                           certificates.ca_file.string(), 0);
    EXPECT_EQ(via_ca.body, "fine");
    const auto over_http =
        macos_http_request(plain.origin() + "/ok", request_of("GET", 100), {}, kNeverCancel, "", 0);
    EXPECT_EQ(over_http.body, "plain");
    for (const auto& request : {stub.requests().at(0), plain.requests().at(0)})
        EXPECT_FALSE(request.header("Authorization").has_value()) << request.request_line;
    // The CA variables of the environment do not make the system store trust the stub.
    EXPECT_EQ(request_failure(stub.origin() + "/ok", request_of("GET", 100), {}, ""),
              std::string("HTTP request failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
}

TEST_F(HttpRequestTest, CancelEndsAWaitOnASilentServer) {
    // Two different waits are covered: one for an answer after the request was sent, the other
    // inside the TLS handshake, before any request can be sent.
    HttpsStub after_request(dir / "request", {StubRoute("/silent").silent()}, StubMode::Tls,
                            certificates.loopback);
    HttpsStub in_handshake(dir / "handshake", {}, StubMode::SilentHandshake);
    for (const HttpsStub* stub : {&after_request, &in_handshake}) {
        std::atomic<bool> cancelled{false};
        // Written by the requester thread and read after join, so it needs no lock. The cancel
        // flag is read while the other thread sets it and has to be atomic.
        std::string message;
        std::thread requester([&] {
            message = thrown_message<std::runtime_error>([&] {
                macos_http_request(stub->origin() + "/silent", request_of("GET", 100), {},
                                   [&] { return cancelled.load(); }, certificates.ca_file.string(), 0);
            });
        });
        // Cancelling must wait until the exchange has reached the stub; otherwise the test would
        // merely repeat a cancel before the start.
        ASSERT_TRUE(stub->wait_for_requests(1));
        const auto start = std::chrono::steady_clock::now();
        cancelled = true;
        requester.join();
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(message, "HTTP request cancelled");
        // The time-outs are 30 s (total) and 5 s (connect); a cancel ends it in about a second.
        EXPECT_LT(waited, std::chrono::seconds(4));
    }
}

TEST_F(HttpRequestTest, CancelBeforeTheStartSendsNothing) {
    HttpsStub stub(dir.path(), {StubRoute("/ok", 200, "fine")}, StubMode::Tls, certificates.loopback);
    // A predicate that throws counts as a cancel: the caller sees the usual message, and "clock
    // broke" does not get through.
    const struct {
        std::string what;
        HttpCancelPredicate cancel;
    } cases[] = {
        {"predicate true", [] { return true; }},
        {"predicate throwing", []() -> bool { throw std::runtime_error("clock broke"); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                      macos_http_request(stub.origin() + "/ok", request_of("GET", 100), {}, c.cancel,
                                         certificates.ca_file.string(), 0);
                  }),
                  "HTTP request cancelled")
            << c.what;
    }
    macos_http_request(stub.origin() + "/ok", request_of("GET", 100), {}, kNeverCancel, certificates.ca_file.string(),
                       0);
    // The one request is the good one just made; the two cancelled calls left nothing at the stub.
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(HttpRequestTest, PeerResettingDuringAnUploadFailsTheRequestNotTheProcess) {
    // SIGPIPE keeps its default action (ending the process) in this test.
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    // The old action is saved so that it can be put back at the end. With the default one in
    // force, an unhandled SIGPIPE would end the whole test program, not just fail this test.
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);

    HttpsStub tls(dir / "tls", {StubRoute("/upload").reset_on_arrival()}, StubMode::Tls, certificates.loopback);
    HttpsStub plain(dir / "plain", {StubRoute("/upload").reset_on_arrival()}, StubMode::PlainHttp);
    // Meant to be far more than the socket buffers hold, so that the client is still writing when
    // the reset arrives.
    const std::string body(48 * 1024 * 1024, 'u');
    for (const HttpsStub* stub : {&tls, &plain}) {
        // The reset can meet the upload at a different point in each run, so it is tried several
        // times, and only the start of the message is compared because libcurl's reason may vary.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // An empty Expect: makes libcurl drop its own Expect: 100-continue, so the body is
            // sent at once instead of waiting for the server's consent.
            const std::string message = request_failure(stub->origin() + "/upload", request_of("PUT", 100, body),
                                                        {"Expect:"}, certificates.ca_file.string());
            EXPECT_TRUE(message.starts_with("HTTP request failed: ")) << message;
        }
    }
    // A signal raised while it is blocked stays pending and would strike once it is unblocked.
    // Blocking SIGPIPE around a transfer is therefore not enough; none may be left behind.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace

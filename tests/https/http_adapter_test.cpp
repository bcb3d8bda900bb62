/*
 * Tests the path from a ToolpathHttpRequest to the bytes a local stub server receives. Adapters
 * come from three factories; make_private_ca_http_adapter and production_adapter check their
 * endpoint when the adapter is built, and the adapter checks a request when it is called with a
 * cancel predicate. It then returns status and body or throws. Refusals are compared through
 * thrown_message, which gives the message of the expected exception type, or a text in angle
 * brackets for another type or none. Where a test must show that nothing was sent, it counts the
 * requests the stub recorded after the calls.
 */
#include "https/http_adapter.hpp"
#include "https/production_adapter.hpp"

#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

const HttpCancelPredicate kNeverCancel = [] { return false; };
// 32 lower-case hex digits, the form a trace must have: the table of refused requests turns down
// 31 and 33 characters and upper-case letters.
const std::string kTrace = "0123456789abcdef0123456789abcdef";

// The header lines a request arrived with, Host aside.
std::vector<std::string> lines_without_host(const StubRequest& request) {
    // Order and repeats are kept, so comparing the result with a list fails on a missing, added,
    // doubled or moved line. Host is dropped because it names the stub's address, which is no part
    // of the request.
    std::vector<std::string> lines;
    for (const std::string& line : request.headers)
        if (!line.starts_with("Host:")) lines.push_back(line);
    return lines;
}

// The total time-out grows with the larger of the body and the declared
// answer: a 100 MiB download over 20 Mbit/s takes about 42 s, far beyond the
// 30 s a bodyless request gets.
TEST(HttpAdapterTimeout, GrowsWithTheBodyOrTheDeclaredAnswer) {
    // The limit on the answer is left unset: the time-out must follow from the body and the
    // declared size alone.
    const auto request = [](std::string method, std::size_t body_bytes, std::uint64_t declared) {
        ToolpathHttpRequest r;
        r.method = std::move(method);
        r.path = "/v1/jobs";
        r.body = std::string(body_bytes, 'b');
        r.declaredResponseBytes = declared;
        return r;
    };
    // The numbers fit 120 s plus 1 s for each started 64 KiB, held between 240 s and 1860 s. 100
    // MiB is 1600 such blocks, so 1720 s; 8 MiB is 128 blocks, so 248 s; 300,000,000 bytes would
    // come to 4698 s and stop at the ceiling. One byte already gets the 240 s floor. In the last
    // row the larger size counts, as 10 bytes of body alone would give 240 s.
    const struct {
        const char* what;
        ToolpathHttpRequest request;
        std::int64_t seconds;
    } cases[] = {
        {"poll: no body, no declared size", request("GET", 0, 0), 30},
        {"download of one byte", request("GET", 0, 1), 240},
        {"download of 100 MiB", request("GET", 0, 100 * 1024 * 1024), 1720},
        {"download beyond the ceiling", request("GET", 0, 300'000'000), 1860},
        {"upload of 8 MiB", request("PUT", 8 * 1024 * 1024, 0), 248},
        {"small body, large declared answer", request("POST", 10, 100 * 1024 * 1024), 1720},
    };
    for (const auto& c : cases) EXPECT_EQ(toolpath_request_timeout_seconds(c.request), c.seconds) << c.what;
}

class HttpAdapterTest : public ::testing::Test {
protected:
    // Must stay declared before certificates, whose initializer writes into this directory:
    // members are initialized in the order they are declared. GoogleTest builds a new fixture for
    // each test, so no test sees another's files.
    TempDir dir{"http-adapter"};
    TestCertificates certificates = make_test_certificates(dir.path());
};

TEST_F(HttpAdapterTest, SendsExactlyTheHeaderLinesOfEachRequest) {
    HttpsStub stub(dir / "stub", {StubRoute("/v1/jobs", 201, "{\"id\":1}")}, StubMode::Tls, certificates.loopback);
    const std::string ca = certificates.ca_file.string();
    const auto login_adapter = make_private_ca_http_adapter(stub.origin(), "", ca);
    // The slash at the end of this origin must not double the one the path starts with; the DELETE
    // row still expects /v1/jobs.
    const auto key_adapter = make_private_ca_http_adapter(stub.origin() + "/", "key-123", ca);
    const std::string json_body = "{\"a\":1}";

    // The request is filled by position: method, path, body, response limit, token, trace, content
    // type, client lease. The declared size is not given and keeps its default. The adapter is
    // held by pointer, so both adapters must outlive the table.
    struct Case {
        std::string what;
        const ToolpathHttpAdapter* adapter;
        ToolpathHttpRequest request;
        std::string request_line;
        std::vector<std::string> lines;
        long long body_length;
    };
    // A login token goes out as given: tok-1 gets no Bearer in front, and "Bearer tok-2" keeps its
    // own. An API key does get the prefix and displaces the token. A body without a named content
    // type is sent as JSON, while an empty one gets no content type. The empty POST still states a
    // length of 0; the bodyless GET and DELETE state none.
    const std::vector<Case> cases = {
        {"empty POST: zero length and no content type",
         &login_adapter,
         {"POST", "/v1/jobs", "", 100, "tok-1", "", "", false},
         "POST /v1/jobs HTTP/1.1",
         {"Accept: application/json, text/plain", "Authorization: tok-1", "Content-Length: 0"},
         0},
        {"octet-stream PUT with lease and trace",
         &login_adapter,
         {"PUT", "/v1/jobs", "abc", 100, "Bearer tok-2", kTrace, "application/octet-stream", true},
         "PUT /v1/jobs HTTP/1.1",
         {"Accept: application/json, text/plain", "Authorization: Bearer tok-2",
          "Content-Type: application/octet-stream", "X-Toolpath-Client-Lease: 1", "X-Toolpath-Trace: " + kTrace,
          "Content-Length: 3"},
         3},
        {"JSON body without a content type",
         &login_adapter,
         {"POST", "/v1/jobs", json_body, 100, "tok-3", "", "", false},
         "POST /v1/jobs HTTP/1.1",
         {"Accept: application/json, text/plain", "Authorization: tok-3",
          "Content-Type: application/json; charset=utf-8", "Content-Length: 7"},
         7},
        {"GET without a token, query kept",
         &login_adapter,
         {"GET", "/v1/jobs?after=2&limit=5", "", 100, "", "", "", false},
         "GET /v1/jobs?after=2&limit=5 HTTP/1.1",
         {"Accept: application/json, text/plain"},
         0},
        {"API key replaces the login token",
         &key_adapter,
         {"DELETE", "/v1/jobs", "", 100, "tok-ignored", "", "", false},
         "DELETE /v1/jobs HTTP/1.1",
         {"Accept: application/json, text/plain", "Authorization: Bearer key-123"},
         0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto response = (*c.adapter)(c.request, kNeverCancel);
        EXPECT_EQ(response.status, 201) << c.what;
        EXPECT_EQ(response.body, "{\"id\":1}") << c.what;
        // The stub must have recorded this request before its list is read. An ASSERT is used
        // because at(i) would throw on a missing entry.
        ASSERT_TRUE(stub.wait_for_requests(i + 1)) << c.what;
        // The calls run one after another, so entry i belongs to case i.
        const StubRequest seen = stub.requests().at(i);
        EXPECT_EQ(seen.request_line, c.request_line) << c.what;
        EXPECT_EQ(lines_without_host(seen), c.lines) << c.what;
        EXPECT_EQ(seen.body_length, c.body_length) << c.what;
        EXPECT_EQ(seen.body, c.request.body) << c.what;
    }
}

TEST_F(HttpAdapterTest, RefusesBadRequestsBeforeAnyTraffic) {
    HttpsStub stub(dir / "stub", {StubRoute("/ok", 200, "fine")}, StubMode::Tls, certificates.loopback);
    const std::string ca = certificates.ca_file.string();
    // The private CA factory refuses an origin that ends in "//", so this test builds its adapters
    // with the more general factory. The good request at the end shows what becomes of the
    // slashes.
    const auto adapter = make_macos_http_adapter(stub.origin() + "//", "", ca);
    // The limit applies to the whole header value: 8186 bytes of key and the 7 of "Bearer " make
    // 8193, one more than the 8192 that fit. Building the adapter succeeds; the refusal comes with
    // the request.
    const auto long_key_adapter = make_macos_http_adapter(stub.origin(), std::string(8186, 'k'), ca);
    const ToolpathHttpRequest good{"GET", "/ok", "", 100, "tok", "", "", false};
    // Works on a copy, so good stays valid and a row differs from it just in what its label names.
    // The message can then be put down to that one change.
    const auto with = [&](auto change) {
        ToolpathHttpRequest request = good;
        change(request);
        return request;
    };
    // Strings with a NUL are built with an explicit length, since a plain literal would end at the
    // NUL and "/ok" would pass as a good path. The oversized body throws a type other than
    // invalid_argument, which is why its expected text has the angle brackets.
    const struct {
        std::string what;
        const ToolpathHttpAdapter* adapter;
        ToolpathHttpRequest request;
        std::string message;
    } cases[] = {
        {"body too large", &adapter,
         with([](auto& r) { r.method = "PUT"; r.body.assign(kMaxToolpathRequestBodyBytes + 1, 'b'); }),
         "<other exception: Toolpath HTTP request is too large>"},
        {"empty path", &adapter, with([](auto& r) { r.path = ""; }), "Invalid toolpath request path"},
        {"path without slash", &adapter, with([](auto& r) { r.path = "ok"; }), "Invalid toolpath request path"},
        {"path with fragment", &adapter, with([](auto& r) { r.path = "/ok#x"; }), "Invalid toolpath request path"},
        {"path with line feed", &adapter, with([](auto& r) { r.path = "/ok\nX: 1"; }), "Invalid toolpath request path"},
        {"path with return", &adapter, with([](auto& r) { r.path = "/ok\r"; }), "Invalid toolpath request path"},
        {"path with NUL", &adapter, with([](auto& r) { r.path = std::string("/ok\0/x", 6); }),
         "Invalid toolpath request path"},
        {"method PATCH", &adapter, with([](auto& r) { r.method = "PATCH"; }), "Invalid toolpath request method"},
        {"method lower case", &adapter, with([](auto& r) { r.method = "get"; }), "Invalid toolpath request method"},
        {"token with TAB", &adapter, with([](auto& r) { r.token = "tok\tx"; }), "Invalid account authorization header"},
        {"token with NUL", &adapter, with([](auto& r) { r.token = std::string("tok\0x", 5); }),
         "Invalid account authorization header"},
        {"token of spaces", &adapter, with([](auto& r) { r.token = "   "; }), "Invalid account authorization header"},
        {"API key too long with Bearer", &long_key_adapter, good, "Invalid account authorization header"},
        {"JSON content type", &adapter, with([](auto& r) { r.contentType = "application/json"; }),
         "Invalid toolpath content type"},
        {"octet-stream in capitals", &adapter, with([](auto& r) { r.contentType = "Application/Octet-Stream"; }),
         "Invalid toolpath content type"},
        {"uppercase trace", &adapter, with([](auto& r) { r.traceId = "0123456789ABCDEF0123456789abcdef"; }),
         "Invalid trace header"},
        {"trace of 31", &adapter, with([](auto& r) { r.traceId = kTrace.substr(1); }), "Invalid trace header"},
        {"trace of 33", &adapter, with([](auto& r) { r.traceId = kTrace + "0"; }), "Invalid trace header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { (*c.adapter)(c.request, kNeverCancel); }), c.message)
            << c.what;
    }
    // Trailing slashes of the base URL are dropped: "//" + "/ok" reaches "/ok".
    EXPECT_EQ(adapter(good, kNeverCancel).body, "fine");
    // One entry, from the good request just made, shows that the refused ones were stopped before
    // they reached the stub.
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "GET /ok HTTP/1.1");
}

TEST_F(HttpAdapterTest, PassesTheResponseLimitOn) {
    HttpsStub stub(dir / "stub", {StubRoute("/big").with_body_size(4096)}, StubMode::Tls, certificates.loopback);
    const auto adapter = make_private_ca_http_adapter(stub.origin(), "", certificates.ca_file.string());
    // The limit is inclusive: 4096 bytes pass a limit of 4096. With 4095 the call throws and hands
    // back no shortened body.
    EXPECT_EQ(adapter({"GET", "/big", "", 4096, "", "", "", false}, kNeverCancel).body, std::string(4096, 'x'));
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { adapter({"GET", "/big", "", 4095, "", "", "", false}, kNeverCancel); }),
              "HTTP response exceeds size limit");
}

TEST_F(HttpAdapterTest, PrivateAuthorityOnlyForLoopbackOrigins) {
    const std::string ca = certificates.ca_file.string();
    // The messages tell the stages apart: form of the URL, empty host, host outside loopback, then
    // anything after the authority but a single slash. The host is compared exactly, so LOCALHOST
    // is refused. The explicit length of 26 keeps the NUL and the ".example" behind it, which a C
    // string would hide. The last two rows show that the CA file is opened while the adapter is
    // built, not at the first request.
    const struct {
        std::string origin;
        std::string ca_file;
        std::string message;  // empty: accepted
    } cases[] = {
        {"https://127.0.0.1:8443", ca, ""},
        {"https://127.0.0.1:8443/", ca, ""},
        {"https://localhost", ca, ""},
        {"https://[::1]:8443", ca, ""},
        {"http://127.0.0.1:8443", ca, "Private CA requires an HTTPS origin"},
        {"https://127.0.0.1:8443/?x", ca, "Private CA requires an HTTPS origin"},
        {"https://user@127.0.0.1:8443", ca, "Private CA requires an HTTPS origin"},
        {"https://127.0.0.1:8443#x", ca, "Private CA requires an HTTPS origin"},
        {"https://127.0.0.1:8443\\", ca, "Private CA requires an HTTPS origin"},
        {"https://127.0.0.1:8443\n", ca, "Private CA requires an HTTPS origin"},
        {std::string("https://127.0.0.1\0.example", 26), ca, "Private CA requires an HTTPS origin"},
        {"https://", ca, "Private CA endpoint host is empty"},
        {"https:///", ca, "Private CA endpoint host is empty"},
        {"https://LOCALHOST:8443", ca, "Private CA transport is limited to loopback"},
        {"https://example.com", ca, "Private CA transport is limited to loopback"},
        {"https://[::2]:8443", ca, "Private CA transport is limited to loopback"},
        {"https://127.0.0.1:8443/v1", ca, "Private CA endpoint must be an origin"},
        {"https://127.0.0.1:8443//", ca, "Private CA endpoint must be an origin"},
        {"https://127.0.0.1:8443", dir.path().string(), "<other exception: Cannot open private CA PEM file>"},
        {"https://127.0.0.1:8443", (dir / "missing.pem").string(), "<other exception: Cannot open private CA PEM file>"},
    };
    for (const auto& c : cases) {
        // Nothing needs to listen at these origins, because the adapter is built but not called.
        // EXPECT_TRUE checks that an accepted origin yields an adapter that can be called.
        const std::string message = thrown_message<std::invalid_argument>(
            [&] { EXPECT_TRUE(make_private_ca_http_adapter(c.origin, "", c.ca_file)) << c.origin; });
        EXPECT_EQ(message, c.message.empty() ? "<no exception>" : c.message) << c.origin;
    }
}

TEST_F(HttpAdapterTest, ProductionAdapterChecksTheConfiguredEndpoint) {
    const std::string ca = certificates.ca_file.string();
    const std::string url_refused = "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment";
    // Each refused row is meant to pass the checks before the one it names, so moving a check can
    // change the message. The host of 2041 letters makes a URL of 2049 bytes. Port 123456 is
    // invalid for having six digits, while 65536 has five and is out of range. Plain HTTP is
    // accepted for loopback hosts only, where LOCALHOST in capitals counts too; with a private CA,
    // "Localhost" is refused. An underscore is fine in the base path but not in the host.
    const struct {
        std::string url;
        std::string api_key;
        std::string ca_file;
        std::string message;  // empty: accepted
    } cases[] = {
        {"https://toolpath.example.com/api/v1_x", "", "", ""},
        {"https://toolpath.example.com:8443", std::string(8192, 'k'), "", ""},
        {"http://LOCALHOST:8080", "", "", ""},
        {"http://127.0.0.1", "", "", ""},
        {"http://[::1]:9000/base/", "", "", ""},
        {"https://127.0.0.1:8443/", "key", ca, ""},
        {"", "", "", url_refused},
        {"https://" + std::string(2041, 'a'), "", "", url_refused},
        {"https://a b", "", "", url_refused},
        {"https://host/a#b", "", "", url_refused},
        {"https://host/a?b", "", "", url_refused},
        {"https://user@host", "", "", url_refused},
        {"https://host\\x", "", "", url_refused},
        {"ftp://host", "", "", "Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)"},
        {"HTTPS://host", "", "", "Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)"},
        {"https:///base", "", "", "Toolpath endpoint host is empty"},
        {"https://[::1", "", "", "Toolpath endpoint has malformed IPv6 host"},
        {"https://[::1]x", "", "", "Toolpath endpoint authority is invalid"},
        {"https://[::1]:", "", "", "Toolpath endpoint port is empty"},
        {"https://host:", "", "", "Toolpath endpoint port is empty"},
        {"https://[fe80::1]", "", "", "Only loopback IPv6 toolpath hosts are supported"},
        {"https://:8443", "", "", "Toolpath endpoint host is invalid"},
        {"https://host_name", "", "", "Toolpath endpoint host is invalid"},
        {"https://host:80a", "", "", "Toolpath endpoint port is invalid"},
        {"https://host:123456", "", "", "Toolpath endpoint port is invalid"},
        {"https://host:0", "", "", "Toolpath endpoint port is out of range"},
        {"https://host:65536", "", "", "Toolpath endpoint port is out of range"},
        {"http://192.168.1.20:8080", "", "", "Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]"},
        {"http://[::1]:0", "", "", "Toolpath endpoint port is out of range"},
        {"https://host/a//b", "", "", "Toolpath endpoint base path is invalid"},
        {"https://host/a/../b", "", "", "Toolpath endpoint base path is invalid"},
        {"https://host/a%20b", "", "", "Toolpath endpoint base path is invalid"},
        {"https://host", "key with space", "", "Toolpath API key contains invalid bytes or exceeds limit"},
        {"https://host", std::string(8193, 'k'), "", "Toolpath API key contains invalid bytes or exceeds limit"},
        {"http://127.0.0.1:8080", "", ca, "A private CA requires an HTTPS toolpath endpoint"},
        {"https://Localhost:8443", "", ca, "Private CA transport is limited to loopback"},
        {"https://127.0.0.1:8443/v1", "", ca, "Private CA endpoint must be an origin"},
    };
    for (const auto& c : cases) {
        // As with the private CA origins, the adapter is built and not called, so the example
        // hosts are not contacted.
        const std::string message = thrown_message<std::invalid_argument>(
            [&] { EXPECT_TRUE(production_adapter(c.url, c.api_key, c.ca_file)) << c.url; });
        EXPECT_EQ(message, c.message.empty() ? "<no exception>" : c.message) << c.url;
    }
}

TEST_F(HttpAdapterTest, ProductionAdapterReachesTheEndpointAsConfigured) {
    HttpsStub tls(dir / "tls", {StubRoute("/v1/jobs", 200, "over tls")}, StubMode::Tls, certificates.loopback);
    HttpsStub plain(dir / "plain", {StubRoute("/base/v1/jobs", 200, "over http")}, StubMode::PlainHttp);
    const auto private_ca = production_adapter(tls.origin() + "/", "", certificates.ca_file.string());
    // The same server as for private_ca, but without its CA file, so the certificate has to be
    // judged by the system's store, which does not know the test authority.
    const auto system_store = production_adapter(tls.origin(), "", "");
    // The base path ends in a slash and the request path starts with one; the stub must see them
    // joined as /base/v1/jobs with a single slash between.
    const auto loopback_http = production_adapter(plain.localhost_origin() + "/base/", "", "");
    const ToolpathHttpRequest request{"GET", "/v1/jobs", "", 100, "tok", "", "", false};

    EXPECT_EQ(private_ca(request, kNeverCancel).body, "over tls");
    EXPECT_TRUE(thrown_message<std::runtime_error>([&] { system_store(request, kNeverCancel); })
                    .starts_with("HTTP request failed: "));
    EXPECT_EQ(loopback_http(request, kNeverCancel).body, "over http");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].request_line, "GET /base/v1/jobs HTTP/1.1");
    // Two adapters called the TLS stub, yet one request arrived: the other call failed on the
    // certificate before it could send its token.
    EXPECT_EQ(tls.requests().size(), 1u);
}

}  // namespace

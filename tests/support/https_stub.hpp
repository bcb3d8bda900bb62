#pragma once

// A local HTTP(S) peer for the transport tests: tests/support/https_stub.py
// run as a child process on 127.0.0.1 at a port the system picks, answering
// from a route table and reporting every request it received.

#include "support/child_process.hpp"
#include "support/test_certificates.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palvorin::test {

// What the stub answers to one method and path (the request target, or the
// path before "?"). An empty method matches every method.
struct StubRoute {
    explicit StubRoute(std::string route_path, int route_status = 200, std::string route_body = {})
        : path(std::move(route_path)), status(route_status), body(std::move(route_body)) {}

    StubRoute& only_for(std::string route_method) { method = std::move(route_method); return *this; }
    StubRoute& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    StubRoute& with_body_size(std::size_t bytes) { body_size = bytes; return *this; }
    StubRoute& after_delay(int milliseconds) { delay_ms = milliseconds; return *this; }
    StubRoute& dripping(int milliseconds_per_byte) { drip_ms = milliseconds_per_byte; return *this; }
    StubRoute& silent() { silence = true; return *this; }
    StubRoute& reset_after_body_bytes(std::size_t bytes) { reset_after = bytes; return *this; }
    StubRoute& reset_on_arrival() { reset_on_request = true; return *this; }
    StubRoute& keeping_alive() { keep_alive = true; return *this; }

    std::string method;
    std::string path;
    int status = 200;
    std::string body;
    std::optional<std::size_t> body_size;   // that many "x" bytes instead of `body`
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;                       // wait before answering
    int drip_ms = 0;                        // wait between body bytes
    bool silence = false;                   // answer nothing until the client goes
    std::optional<std::size_t> reset_after; // send that many body bytes, then reset
    bool reset_on_request = false;          // reset once the request head arrived
    bool keep_alive = false;                // keep the connection open after the answer
};

// One request as the stub received it.
struct StubRequest {
    std::string request_line;           // "GET /path HTTP/1.1"
    std::vector<std::string> headers;   // "Name: value", in the order received
    long long body_length = 0;          // -1: reset before the body was read
    std::string body;                   // the first 64 KiB
    int connection = 0;                 // the connection it came on, counted from 1

    // The value of the first header named `name` (any letter case).
    std::optional<std::string> header(const std::string& name) const;
};

enum class StubMode {
    PlainHttp,         // no TLS
    Tls,               // TLS with the given identity
    SilentHandshake,   // accepts connections and never answers, not even TLS;
                       // each connection is reported with an empty request line
};

class HttpsStub {
public:
    // Starts the stub with its files in `folder`; `identity` is used in Tls mode.
    HttpsStub(const std::filesystem::path& folder, const std::vector<StubRoute>& routes, StubMode mode,
              const std::optional<TestIdentity>& identity = std::nullopt);

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" (or "http://..." for PlainHttp).
    std::string origin() const;
    // "https://localhost:<port>" (or "http://...").
    std::string localhost_origin() const;

    // The requests reported so far, in arrival order.
    std::vector<StubRequest> requests() const;
    // Waits until at least `count` requests were reported.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    std::filesystem::path report_;
    bool tls_ = true;
    std::unique_ptr<ChildProcess> child_;
    std::uint16_t port_ = 0;
};

}  // namespace palvorin::test

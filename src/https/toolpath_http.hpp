#pragma once

#include "https/http_body.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace palvorin::driver {

// One HTTP(S) exchange as the toolpath client describes it. The adapter turns
// path, token, trace id, content type and lease flag into the URL and header
// lines; method, body and response limit go on to the transfer.
struct ToolpathHttpRequest {
    std::string method;             // "GET", "PUT", "POST" or "DELETE"
    std::string path;               // begins with "/", appended to the base URL; may carry a query
    HttpBody body;                  // request body bytes, shared by copies; empty for none
    std::uint64_t maxResponseBytes = 0;
    std::string token;              // login token, sent when the adapter has no API key
    std::string traceId;            // empty, or 32 lowercase hexadecimal characters
    std::string contentType;        // empty, or exactly "application/octet-stream"
    bool clientLease = false;       // sends "X-Toolpath-Client-Lease: 1"
    // The size the answer is declared to have (a download of a known file),
    // 0 when unknown: the total time-out grows with it as with a body.
    std::uint64_t declaredResponseBytes = 0;
};

// A complete HTTP response, whatever its status.
struct ToolpathHttpResponse {
    std::int32_t status = 0;
    std::string body;               // never longer than the request's maxResponseBytes
};

// True when a running request must be abandoned. Called on the requesting
// thread before, during and after the transfer; must be cheap and thread-safe.
using HttpCancelPredicate = std::function<bool()>;

// Performs one exchange; throws on transport failures and invalid request
// fields. Copyable and callable from several threads at once.
using ToolpathHttpAdapter =
    std::function<ToolpathHttpResponse(ToolpathHttpRequest, const HttpCancelPredicate&)>;

}  // namespace palvorin::driver

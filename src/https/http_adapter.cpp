/*
 * Checks toolpath requests and turns them into header lines for macos_http_request. Both factories
 * end in a MacosHttpAdapter, which holds the base URL, key and CA file and repeats its checks on
 * every call, before anything is sent. The private CA factory first confines the endpoint to
 * loopback, then delegates to the general one.
 */
#include "https/http_adapter.hpp"

#include "https/auth_rules.hpp"
#include "https/macos_http_request.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorin::driver {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::size_t kTraceIdLength = 32;

bool valid_path(std::string_view path) {
    return !path.empty() && path.front() == '/' &&
           path.find_first_of(std::string_view("\n\r#\0", 4)) == std::string_view::npos;
}

bool valid_method(std::string_view method) {
    return method == "GET" || method == "PUT" || method == "POST" || method == "DELETE";
}

bool valid_trace_id(std::string_view trace) {
    if (trace.size() != kTraceIdLength) return false;
    for (const char c : trace)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct MacosHttpAdapter {
    std::string base_url;
    std::string api_key;
    std::string ca_file;

    ToolpathHttpResponse operator()(ToolpathHttpRequest request, const HttpCancelPredicate& cancel) const {
        if (request.body.size() > kMaxToolpathRequestBodyBytes)
            throw std::runtime_error("Toolpath HTTP request is too large");
        if (!valid_path(request.path)) throw std::invalid_argument("Invalid toolpath request path");
        if (!valid_method(request.method)) throw std::invalid_argument("Invalid toolpath request method");

        std::vector<std::string> headers;
        headers.reserve(6);
        headers.emplace_back("Accept: application/json, text/plain");
        headers.emplace_back("Expect:");
        // A configured key wins over the request's token. Only the key gets the "Bearer " prefix
        // here; the token is sent as it stands, so it must already carry its scheme.
        const std::string authorization = api_key.empty() ? std::move(request.token) : "Bearer " + api_key;
        if (!authorization.empty()) {
            // The check covers the whole header value, so the 7 bytes of "Bearer " count towards
            // the limit of 8192 and a key may have at most 8185. It also keeps line breaks out of
            // the header line.
            if (!valid_auth_token(authorization))
                throw std::invalid_argument("Invalid account authorization header");
            headers.push_back("Authorization: " + authorization);
        }
        // Applies even when the body is empty and no Content-Type line will be written.
        if (!request.contentType.empty() && request.contentType != kOctetStream)
            throw std::invalid_argument("Invalid toolpath content type");
        if (!request.body.empty()) {
            headers.push_back("Content-Type: " +
                              (request.contentType.empty() ? std::string(kJsonContentType) : request.contentType));
        }
        if (request.clientLease) headers.emplace_back("X-Toolpath-Client-Lease: 1");
        if (!request.traceId.empty()) {
            if (!valid_trace_id(request.traceId)) throw std::invalid_argument("Invalid trace header");
            headers.push_back("X-Toolpath-Trace: " + request.traceId);
        }
        // The request's token may have been moved out by now; the header list carries the
        // authorization. The time-out depends only on the body and the declared response size,
        // which are untouched.
        return macos_http_request(base_url + request.path, request, headers, cancel, ca_file,
                                  toolpath_request_timeout_seconds(request));
    }
};

}  // namespace

std::int64_t toolpath_request_timeout_seconds(const ToolpathHttpRequest& request) {
    // The explicit type lets the two sizes be compared even where their integer types differ.
    return derived_http_timeout_seconds(std::max<std::uint64_t>(request.body.size(), request.declaredResponseBytes));
}

ToolpathHttpAdapter make_macos_http_adapter(std::string base_url, std::string api_key, std::string ca_file) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return MacosHttpAdapter{std::move(base_url), std::move(api_key), std::move(ca_file)};
}

ToolpathHttpAdapter make_private_ca_http_adapter(const std::string& origin, std::string api_key,
                                                 std::string ca_file) {
    constexpr std::string_view scheme = "https://";
    const std::string_view text = origin;
    if (!text.starts_with(scheme) ||
        text.find_first_of(std::string_view("\n\r#?@\\\0", 7)) != std::string_view::npos)
        throw std::invalid_argument("Private CA requires an HTTPS origin");
    const std::string_view rest = text.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.empty()) throw std::invalid_argument("Private CA endpoint host is empty");
    std::size_t host_end = authority.find(':');
    // An IPv6 literal has colons of its own, so the port is looked for behind the bracket:
    // "[::1]:8443" gives the host "[::1]". Without a closing bracket the whole authority becomes
    // the host and fails the comparison.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        host_end = close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
    }
    const std::string_view host = authority.substr(0, host_end);
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
        throw std::invalid_argument("Private CA transport is limited to loopback");
    if (slash != std::string_view::npos && rest.substr(slash) != "/")
        throw std::invalid_argument("Private CA endpoint must be an origin");
    std::error_code error;
    // With the error code, a failed file query returns false instead of throwing, so it ends in
    // the same message as a missing file.
    if (!std::filesystem::is_regular_file(ca_file, error))
        throw std::runtime_error("Cannot open private CA PEM file");
    return make_macos_http_adapter(origin, std::move(api_key), std::move(ca_file));
}

}  // namespace palvorin::driver

/*
 * Splits a URL into host, port, request target and TLS flag, and throws std::invalid_argument at
 * the first rule the URL breaks. The byte check over the whole URL runs first, so the later steps
 * cut up printable ASCII only. Scheme, authority and target are then read from left to right, and
 * the loopback rule for plain HTTP waits until the host is known in lowercase. No state is kept
 * between calls.
 */
#include "relay/oss_endpoint.hpp"

#include <stdexcept>

namespace palvorin::driver {
namespace {

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The five-character cap comes before the arithmetic, so value reaches 99999 at most and cannot
// overflow. Leading zeros pass within that length: "00443" gives 443, while "0" and "65536" fail
// the range check.
std::uint16_t parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) refuse("OSS URL port is malformed");
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') refuse("OSS URL port is malformed");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) refuse("OSS URL port is out of range");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Endpoint parse_endpoint(std::string_view url, bool require_https) {
    if (url.empty() || url.size() > kMaxOssUrlBytes) refuse("OSS URL is malformed");
    for (const char c : url) {
        // char may be signed, so the cast keeps bytes of 128 and above from comparing as negative.
        // Space (32) and DEL (127) fall just outside the accepted range.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126 || c == '#' || c == '\\') refuse("OSS URL is malformed");
    }
    Endpoint endpoint;
    const std::size_t colon = url.find(':');
    // Without a colon, substr takes the whole text, slashes stays false and the URL is refused, so
    // colon + 3 further down is never computed from npos.
    const std::string scheme = lower(url.substr(0, colon));
    const bool slashes = colon != std::string_view::npos && url.substr(colon, 3) == "://";
    if (scheme == "https" && slashes) {
        endpoint.tls = true;
        endpoint.port = 443;
    } else if (!require_https && scheme == "http" && slashes) {
        endpoint.port = 80;
    } else {
        refuse("OSS URLs require HTTPS (HTTP upload allowed only on loopback)");
    }
    const std::string_view rest = url.substr(colon + 3);
    const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) refuse("OSS URL authority is invalid");

    std::string_view port_text;
    bool has_port = false;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) refuse("OSS URL IPv6 host is malformed");
        // For "[::1]:8080" close is 4, which gives the host "::1" and leaves ":8080" in after.
        const std::string_view host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse("OSS URL authority is invalid");
            port_text = after.substr(1);
            if (port_text.empty()) refuse("OSS URL port is empty");
            has_port = true;
        }
        if (host != "::1") refuse("OSS URL IPv6 host is unsupported");
        endpoint.host = "::1";
    } else {
        const std::size_t port_colon = authority.find(':');
        const std::string_view host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            // The cut is at the first colon, so "host:1:2" leaves "1:2" for parse_port, which
            // refuses the second colon.
            port_text = authority.substr(port_colon + 1);
            if (port_text.empty()) refuse("OSS URL port is empty");
            has_port = true;
        }
        if (host.empty()) refuse("OSS URL host is malformed");
        for (const char c : host) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.';
            if (!ok) refuse("OSS URL host is malformed");
        }
        endpoint.host = lower(host);
    }
    if (has_port) endpoint.port = parse_port(port_text);
    if (!endpoint.tls && endpoint.host != "127.0.0.1" && endpoint.host != "localhost" && endpoint.host != "::1") {
        refuse("Unencrypted OSS uploads are restricted to loopback");
    }
    const std::string_view target = rest.substr(authority_end);
    if (target.empty()) {
        endpoint.target.push_back('/');
    } else {
        // A query may follow the authority directly: "host?a=1" gets the target "/?a=1".
        if (target.front() == '?') endpoint.target.push_back('/');
        endpoint.target.append(target.data(), target.size());
    }
    return endpoint;
}

}  // namespace palvorin::driver

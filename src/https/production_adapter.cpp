/*
 * Checks a configured endpoint URL, API key and CA file as text, then chooses which adapter to
 * build from them. production_adapter cuts the URL into scheme, authority and base path;
 * endpoint_host and check_port judge the authority, check_base_path the remainder. Each violation
 * leaves through refuse, so the first broken rule decides the error text. Nothing is kept between
 * calls, and the pieces cut from the URL serve the checks alone.
 */
#include "https/production_adapter.hpp"

#include "https/http_adapter.hpp"

#include <stdexcept>
#include <string_view>

namespace palvorin::driver {

namespace {

constexpr unsigned kLargestPort = 65535;
// Five digits keep the sum in check_port at 99999 or less, so it cannot overflow. Leading zeros
// count: "00080" passes as 80, "000080" is refused.
constexpr std::size_t kMaxPortDigits = 5;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Bytes of 0x80 and above fail whether char is signed or not: they are either below '!' or above
// '~'. Empty text passes, so callers test for emptiness themselves.
bool printable_without_space(std::string_view text) {
    for (const char c : text)
        if (c < '!' || c > '~') return false;
    return true;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void check_port(std::string_view port) {
    if (port.size() > kMaxPortDigits) refuse("Toolpath endpoint port is invalid");
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') refuse("Toolpath endpoint port is invalid");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > kLargestPort) refuse("Toolpath endpoint port is out of range");
}

// The host of the authority, lowercased; checks the port on the way.
std::string endpoint_host(std::string_view authority) {
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // front() needs a non-empty authority, which the caller has already ensured.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) refuse("Toolpath endpoint has malformed IPv6 host");
        // For "[::1]:8443" the bracket closes at index 4, so the host is the three characters
        // "::1" and ":8443" remains for the port.
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse("Toolpath endpoint authority is invalid");
            port = after.substr(1);
            if (port.empty()) refuse("Toolpath endpoint port is empty");
            has_port = true;
        }
        if (host != "::1") refuse("Only loopback IPv6 toolpath hosts are supported");
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            // The split is at the first colon, so in "host:1:2" the port becomes "1:2" and
            // check_port refuses it for the second colon.
            port = authority.substr(colon + 1);
            if (port.empty()) refuse("Toolpath endpoint port is empty");
            has_port = true;
        }
        if (host.empty()) refuse("Toolpath endpoint host is invalid");
        for (const char c : host)
            if (!is_ascii_alnum(c) && c != '-' && c != '.') refuse("Toolpath endpoint host is invalid");
    }
    // Host names ignore case, so "LOCALHOST" has to match the lowercase loopback names the caller
    // compares with.
    std::string lowered(host);
    for (char& c : lowered) c = lower(c);
    if (has_port) check_port(port);
    return lowered;
}

// The path starts at the first slash. ".." is refused even inside a name such as "a..b", and since
// '%' is not in the allowed set, percent-encoded dots or slashes cannot get in either.
void check_base_path(std::string_view path) {
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos)
        refuse("Toolpath endpoint base path is invalid");
    for (const char c : path)
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_')
            refuse("Toolpath endpoint base path is invalid");
}

}  // namespace

ToolpathHttpAdapter production_adapter(const std::string& endpoint_url, const std::string& api_key,
                                       const std::string& ca_file) {
    const std::string_view url = endpoint_url;
    if (url.empty() || url.size() > kMaxToolpathEndpointBytes || !printable_without_space(url) ||
        url.find_first_of("#?@\\") != std::string_view::npos)
        refuse("Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment");
    bool tls = false;
    std::string_view rest;
    if (url.starts_with("https://")) {
        tls = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        refuse("Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)");
    }
    // Without a slash the position is npos, so the authority takes the whole remainder and the
    // path check below is skipped.
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.empty()) refuse("Toolpath endpoint host is empty");
    const std::string host = endpoint_host(authority);
    if (!tls && host != "localhost" && host != "127.0.0.1" && host != "::1")
        refuse("Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]");
    if (slash != std::string_view::npos) check_base_path(rest.substr(slash));
    if (!api_key.empty() && (api_key.size() > kMaxToolpathApiKeyBytes || !printable_without_space(api_key)))
        refuse("Toolpath API key contains invalid bytes or exceeds limit");
    if (!ca_file.empty()) {
        if (!tls) refuse("A private CA requires an HTTPS toolpath endpoint");
        return make_private_ca_http_adapter(endpoint_url, api_key, ca_file);
    }
    return make_macos_http_adapter(endpoint_url, api_key, "");
}

}  // namespace palvorin::driver

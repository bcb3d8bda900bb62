/*
 * Classifies browser origins and checks the syntax of account tokens by plain, case-sensitive text
 * comparison, without general URL parsing. classify_auth_origin tries the two deployment hosts as
 * whole strings first, and only then takes the text apart for the loopback forms, where a port is
 * allowed.
 */
#include "https/auth_rules.hpp"


namespace palvorin::driver {

namespace {

constexpr unsigned kLargestPort = 65535;

bool is_exact_https_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "https://";
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
           origin.substr(scheme.size()) == host;
}

// Digits only, at least one, value within 0..65535; leading zeros allowed.
bool is_port(std::string_view text) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after every digit keeps the value below 655360, so a long run of digits cannot
        // overflow it.
        if (value > kLargestPort) return false;
    }
    return true;
}

}  // namespace

int classify_auth_origin(std::string_view origin) {
    if (origin.empty()) return kOriginMissing;
    if (is_exact_https_origin(origin, kWebApplicationHost)) return kOriginWebApplication;
    if (is_exact_https_origin(origin, kAuthServiceHost)) return kOriginServiceOrLoopback;

    std::string_view rest;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else {
        return kOriginRefused;
    }
    const std::size_t colon = rest.find(':');
    // Without a colon the count is npos and the host is all the rest, so a trailing "/" or path
    // fails the comparison below.
    const std::string_view host = rest.substr(0, colon);
    if (host != "localhost" && host != "127.0.0.1") return kOriginRefused;
    if (colon == std::string_view::npos) return kOriginServiceOrLoopback;
    return is_port(rest.substr(colon + 1)) ? kOriginServiceOrLoopback : kOriginRefused;
}

bool valid_auth_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxAuthTokenBytes) return false;
    bool only_spaces = true;
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
        if (byte != ' ') only_spaces = false;
    }
    return !only_spaces;
}

}  // namespace palvorin::driver

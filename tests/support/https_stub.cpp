/*
 * Serves canned answers from a Python child process and reads back what that process received. Two
 * files in the given folder connect the sides: the constructor writes the route table as JSON for
 * the script, and the report holds one JSON line per request. The child starts only after both
 * files are written, and its port is fetched before the constructor returns. requests() parses the
 * whole report anew on each call and keeps no position, so wait_for_requests() can simply poll it.
 */
#include "support/https_stub.hpp"

#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace palvorin::test {

namespace {

using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

// Optional settings are written only when used. The two std::optional sizes count as used even at
// 0, so reset_after_body_bytes(0) still writes "reset_after": 0, while a delay of 0 is left out.
json route_json(const StubRoute& route) {
    json entry = {{"path", route.path}, {"status", route.status}, {"body", route.body}};
    if (!route.method.empty()) entry["method"] = route.method;
    if (route.body_size) entry["body_size"] = *route.body_size;
    // Pairs in an array keep the order and let a name occur twice, which a JSON object would not.
    json headers = json::array();
    for (const auto& [name, value] : route.headers) headers.push_back({name, value});
    entry["headers"] = headers;
    if (route.delay_ms) entry["delay_ms"] = route.delay_ms;
    if (route.drip_ms) entry["drip_ms"] = route.drip_ms;
    if (route.silence) entry["silence"] = true;
    if (route.reset_after) entry["reset_after"] = *route.reset_after;
    if (route.reset_on_request) entry["reset_on_request"] = true;
    if (route.keep_alive) entry["keep_alive"] = true;
    return entry;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> StubRequest::header(const std::string& name) const {
    for (const std::string& line : headers) {
        // The colon must follow the name directly, so "Content" does not match "Content-Length:
        // 5"; the size test keeps the index inside the line.
        if (line.size() < name.size() + 1 || line[name.size()] != ':') continue;
        if (!std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return lower(a) == lower(b); }))
            continue;
        std::string value = line.substr(name.size() + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    return std::nullopt;
}

HttpsStub::HttpsStub(const std::filesystem::path& folder, const std::vector<StubRoute>& routes, StubMode mode,
                     const std::optional<TestIdentity>& identity)
    : report_(folder / "stub-requests.jsonl"), tls_(mode != StubMode::PlainHttp) {
    std::filesystem::create_directories(folder);
    json table = json::array();
    for (const StubRoute& route : routes) table.push_back(route_json(route));
    const auto routes_file = folder / "stub-routes.json";
    write_file(routes_file, table.dump());
    write_file(report_, "");
    std::vector<std::string> argv = {kPython, std::string(PALVORIN_SOURCE_DIR) + "/tests/support/https_stub.py",
                                     "--routes", routes_file.string(), "--report", report_.string()};
    if (mode == StubMode::Tls) {
        if (!identity) throw std::invalid_argument("a TLS stub needs a certificate");
        argv.insert(argv.end(), {"--cert", identity->certificate.string(), "--key", identity->key.string()});
    }
    if (mode == StubMode::SilentHandshake) argv.emplace_back("--silent-handshake");
    child_ = std::make_unique<ChildProcess>(argv, folder / "stub.out");

    port_ = wait_for_port_line(*child_, "the HTTPS stub");
}

// SilentHandshake counts as TLS here, so a client given this origin starts a handshake that is
// never answered.
std::string HttpsStub::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsStub::localhost_origin() const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::vector<StubRequest> HttpsStub::requests() const {
    std::vector<StubRequest> result;
    std::istringstream lines(read_file(report_));
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions turned off, a broken line comes back as a discarded value. The next call
        // starts from the top again and picks up the request cut off here.
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_discarded()) break;  // a line still being written
        StubRequest request;
        request.request_line = entry.at("request_line").get<std::string>();
        request.headers = entry.at("headers").get<std::vector<std::string>>();
        request.body_length = entry.at("body_length").get<long long>();
        request.body = entry.at("body").get<std::string>();
        // A line without "connection" gives 0, which no real connection has; a missing field above
        // makes at() throw.
        request.connection = entry.value("connection", 0);
        result.push_back(std::move(request));
    }
    return result;
}

bool HttpsStub::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return requests().size() >= count; }, timeout);
}

}  // namespace palvorin::test

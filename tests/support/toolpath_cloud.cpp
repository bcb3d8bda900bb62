/*
 * Runs a scripted HTTP or HTTPS server as a child process and reports what it received. The
 * constructor writes the routes to a JSON script, starts the child and obtains its port; from then
 * on the two sides share a report file with one JSON object per line. Each query rereads that file
 * from the start, so counts and waits rest on the freshly parsed list and no request is cached.
 */
#include "support/toolpath_cloud.hpp"

#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace palvorin::test {

namespace {

using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Each inner pair starts with a string, so nlohmann::json builds an object here, not an array.
json cloud_json(int status, const json& value) { return {{"status", status}, {"json", value}}; }

json cloud_text(int status, const std::string& text) { return {{"status", status}, {"text", text}}; }

json cloud_file(int status, const std::filesystem::path& path) {
    return {{"status", status}, {"file", path.string()}};
}

std::optional<std::string> CloudRequest::header(const std::string& name) const {
    for (const std::string& line : headers) {
        // The colon must come right after the name, so "Host" matches "host: a" but not "Hostname:
        // a". The first match wins and, with one leading space dropped, gives "a".
        if (line.size() < name.size() + 1 || line[name.size()] != ':') continue;
        if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return lower(a) == lower(b); }))
            continue;
        std::string value = line.substr(name.size() + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    return std::nullopt;
}

ToolpathCloud::ToolpathCloud(const std::filesystem::path& folder, const std::vector<CloudRoute>& routes,
                             const std::optional<TestIdentity>& tls)
    : report_(folder / "cloud-requests.jsonl"), tls_(tls.has_value()) {
    std::filesystem::create_directories(folder);
    json script = json::array();
    for (const CloudRoute& route : routes)
        script.push_back({{"method", route.method}, {"path", route.path}, {"answers", route.answers}});
    const auto script_file = folder / "cloud-script.json";
    write_file(script_file, script.dump());
    // Created empty before the child starts, so that requests() can open it even when nothing has
    // arrived.
    write_file(report_, "");
    std::vector<std::string> argv = {kPython, std::string(PALVORIN_SOURCE_DIR) + "/tests/support/toolpath_cloud.py",
                                     "--script", script_file.string(), "--report", report_.string()};
    if (tls) argv.insert(argv.end(), {"--cert", tls->certificate.string(), "--key", tls->key.string()});
    child_ = std::make_unique<ChildProcess>(argv, folder / "cloud.out");
    port_ = wait_for_port_line(*child_, "the toolpath cloud");
}

std::string ToolpathCloud::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<CloudRequest> ToolpathCloud::requests() const {
    std::vector<CloudRequest> result;
    std::istringstream lines(read_file(report_));
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions turned off, an incomplete line gives a discarded value instead of
        // throwing.
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_discarded()) break;  // a line still being written
        CloudRequest request;
        request.method = entry.at("method").get<std::string>();
        request.path = entry.at("path").get<std::string>();
        request.headers = entry.at("headers").get<std::vector<std::string>>();
        request.body_length = entry.at("body_length").get<long long>();
        request.body_sha256 = entry.at("body_sha256").get<std::string>();
        request.body = entry.at("body").get<std::string>();
        result.push_back(std::move(request));
    }
    return result;
}

std::size_t ToolpathCloud::count(const std::string& method, const std::string& path) const {
    const auto all = requests();
    // Method and path must match exactly, case included.
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const CloudRequest& request) {
        return request.method == method && request.path == path;
    }));
}

bool ToolpathCloud::wait_for(const std::string& method, const std::string& path, std::size_t wanted,
                             std::chrono::milliseconds timeout) const {
    // Extra arrivals also satisfy the wait, and requests from before the call count too.
    return poll_until([&] { return count(method, path) >= wanted; }, timeout);
}

}  // namespace palvorin::test

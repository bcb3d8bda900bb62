#pragma once

// A scripted toolpath cloud for the service tests: tests/support/toolpath_cloud.py
// run as a child process on 127.0.0.1 (plain HTTP, or TLS with a test
// identity), answering each route from its list of answers in turn.

#include "support/child_process.hpp"
#include "support/test_certificates.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::test {

struct CloudRoute {
    std::string method;
    std::string path;
    std::vector<nlohmann::json> answers;  // taken in turn; the last one repeats
};

// One request as the cloud received it.
struct CloudRequest {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long long body_length = 0;
    std::string body_sha256;
    std::string body;  // the first 64 KiB

    std::optional<std::string> header(const std::string& name) const;
};

// {"status": s, "json": value}
nlohmann::json cloud_json(int status, const nlohmann::json& value);
// {"status": s, "text": text}
nlohmann::json cloud_text(int status, const std::string& text);
// {"status": s, "file": path}: the file's bytes, read when asked for.
nlohmann::json cloud_file(int status, const std::filesystem::path& path);

class ToolpathCloud {
public:
    ToolpathCloud(const std::filesystem::path& folder, const std::vector<CloudRoute>& routes,
                  const std::optional<TestIdentity>& tls = std::nullopt);

    // "http://127.0.0.1:<port>", or "https://..." with TLS.
    std::string origin() const;
    std::vector<CloudRequest> requests() const;
    // Waits until `count` requests matching method and path arrived.
    bool wait_for(const std::string& method, const std::string& path, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::size_t count(const std::string& method, const std::string& path) const;

private:
    std::filesystem::path report_;
    bool tls_ = false;
    std::unique_ptr<ChildProcess> child_;
    std::uint16_t port_ = 0;
};

}  // namespace palvorin::test

/*
 * Checks how the toolpath service is configured at start-up, from single settings up to a whole
 * job over HTTPS. The table tests set the environment or write a toolpath-service.json into a
 * temporary directory, call a resolver and compare its result or exception text; refused endpoints
 * skip the resolvers and go straight to the factory. The last test joins the steps: it resolves
 * endpoint and authentication, builds the service from both, submits a request and collects its
 * events. Variables are set through a guard object, which has to exist before a resolver runs and
 * stay alive until it returns.
 */
#include "service/toolpath_service_config.hpp"

#include "base/fingerprint.hpp"
#include "support/toolpath_cloud.hpp"
#include "support/toolpath_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

using Env = std::optional<std::string>;

// The four toolpath variables for one case.
struct ToolpathEnv {
    // An absent value stands for an unset variable and "" for one that is set but empty. Mode and
    // key default to absent, so a case that names only the endpoint does not pick them up from the
    // caller's environment.
    ToolpathEnv(Env url, Env ca, Env mode = std::nullopt, Env key = std::nullopt)
        : url_("DRIVER_TOOLPATH_URL", url),
          ca_("DRIVER_TOOLPATH_CA_FILE", ca),
          mode_("DRIVER_TOOLPATH_AUTH_MODE", mode),
          key_("DRIVER_TOOLPATH_API_KEY", key) {}
    // The settings last as long as these members, so the tests give the object a name; an unnamed
    // temporary would be gone before the next statement.
    ScopedEnv url_, ca_, mode_, key_;
};

TEST(ToolpathServiceConfigTest, EndpointComesFromTheEnvironmentTheFileOrTheDefault) {
    struct Case {
        std::string what;
        Env url, ca;
        std::optional<std::string> file;  // content of toolpath-service.json
        std::string expected_url, expected_ca, expected_source;
    };
    TempDir dir("toolpath-config-sources");
    const std::string exe = dir.path().string();
    // The source follows the URL alone: a CA taken from the variable still leaves
    // "toolpath-service.json" or "default" as the source. A URL in the environment wins before the
    // file matters, so even malformed JSON does no harm there. A relative caFile is joined to the
    // directory passed in and normalised, which turns certs/../ca.pem into exe + "/ca.pem", while
    // an absolute one stays as written.
    const std::vector<Case> cases = {
        {"environment wins over a malformed file", "https://env.example/base", "/etc/ca.pem", "not json",
         "https://env.example/base", "/etc/ca.pem", "environment"},
        {"environment without a CA", "https://env.example", std::nullopt, std::nullopt, "https://env.example", "",
         "environment"},
        {"file with a relative CA", std::nullopt, std::nullopt,
         R"({"url":"https://file.example","caFile":"certs/../ca.pem","other":1})", "https://file.example",
         exe + "/ca.pem", "toolpath-service.json"},
        {"file with an absolute CA", std::nullopt, std::nullopt, R"({"url":"https://file.example","caFile":"/x/y.pem"})",
         "https://file.example", "/x/y.pem", "toolpath-service.json"},
        {"file with an empty CA", std::nullopt, std::nullopt, R"({"url":"https://file.example","caFile":""})",
         "https://file.example", "", "toolpath-service.json"},
        {"the CA variable replaces the file's", std::nullopt, "/env/ca.pem",
         R"({"url":"https://file.example","caFile":"ca.pem"})", "https://file.example", "/env/ca.pem",
         "toolpath-service.json"},
        {"nothing configured", std::nullopt, std::nullopt, std::nullopt, "https://toolpath.invalid", "", "default"},
        {"empty variables count as unset", "", "", std::nullopt, "https://toolpath.invalid", "", "default"},
        {"the CA variable with the default", std::nullopt, "/env/ca.pem", std::nullopt, "https://toolpath.invalid",
         "/env/ca.pem", "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "toolpath-service.json";
        // Clears the file of the previous case; removing a missing file is no error. Without this,
        // a case with no file would read its predecessor's.
        std::filesystem::remove(file);
        if (c.file) write_file(file, *c.file);
        const ToolpathEnv env(c.url, c.ca);
        const ToolpathEndpoint endpoint = resolve_toolpath_endpoint(dir.path());
        EXPECT_EQ(endpoint.url, c.expected_url);
        EXPECT_EQ(endpoint.caFile, c.expected_ca);
        EXPECT_EQ(endpoint.source, c.expected_source);
    }
    // The last case wrote no file, so with the variables unset as well only the default is left
    // for the banner.
    const ToolpathEnv none(std::nullopt, std::nullopt);
    EXPECT_EQ(toolpath_service_banner(resolve_toolpath_endpoint(dir.path())),
              "Toolpath service: https://toolpath.invalid (default)");
}

TEST(ToolpathServiceConfigTest, UnusableConfigurationFilesEndTheStartUp) {
    TempDir dir("toolpath-config-files");
    const auto file = dir / "toolpath-service.json";
    const std::string open_text = "Unable to open toolpath-service.json";
    const std::string read_text = "Unable to read toolpath-service.json (maximum 64 KiB)";
    const std::string shape_text = "toolpath-service.json requires a URL string and optional caFile string";
    // Valid JSON of 30 bytes. JSON allows trailing spaces, so 65536 - 30 = 65506 of them reach the
    // limit and one more passes it, with size as the only difference between the two cases.
    const std::string fitting = R"({"url":"https://file.example"})";
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string message;  // empty: accepted
    };
    // Entries that exist but cannot be read as a file must end in an error and not fall back to
    // the default. A plain open of a FIFO for reading blocks until a writer comes, so that case
    // would hang if the resolver waited. A dangling link looks absent to a check that follows
    // links, yet it has to be reported.
    const std::vector<Case> cases = {
        {"exactly 64 KiB", [&] { write_file(file, fitting + std::string(65536 - fitting.size(), ' ')); }, ""},
        {"one byte more", [&] { write_file(file, fitting + std::string(65537 - fitting.size(), ' ')); }, read_text},
        {"not JSON", [&] { write_file(file, "url=https://file.example"); }, shape_text},
        {"an array", [&] { write_file(file, "[]"); }, shape_text},
        {"empty url", [&] { write_file(file, R"({"url":""})"); }, shape_text},
        {"numeric url", [&] { write_file(file, R"({"url":5})"); }, shape_text},
        {"numeric caFile", [&] { write_file(file, R"({"url":"https://file.example","caFile":1})"); }, shape_text},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, open_text},
        {"a directory", [&] { std::filesystem::create_directory(file); }, open_text},
        {"a dangling link", [&] { std::filesystem::create_symlink(dir / "missing", file); }, open_text},
    };
    // A URL in the environment would win over the file, and the cases below would then test
    // nothing.
    const ToolpathEnv env(std::nullopt, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous entry may be a directory, a FIFO or a link; remove_all handles these and
        // deletes a link itself, not its target.
        std::filesystem::remove_all(file);
        c.make();
        const std::string message =
            thrown_message<std::runtime_error>([&] { (void)resolve_toolpath_endpoint(dir.path()); });
        EXPECT_EQ(message, c.message.empty() ? "<no exception>" : c.message);
    }
}

TEST(ToolpathServiceConfigTest, AuthenticationModes) {
    struct Case {
        std::string what;
        Env mode, key;
        std::string message;  // empty: accepted
        std::string banner;
        std::string api_key;
    };
    // Modes are matched with their case, so "API-KEY" is refused. Outside api-key mode a key that
    // is set is left out of the result, and in api-key mode it is kept byte for byte, including
    // the outer spaces.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, "ignored", "", "Toolpath authentication: account login token", ""},
        {"empty counts as unset", "", std::nullopt, "", "Toolpath authentication: account login token", ""},
        {"user-token", "user-token", "ignored", "", "Toolpath authentication: account login token", ""},
        {"api-key", "api-key", " key with spaces ", "", "Toolpath authentication: legacy service key",
         " key with spaces "},
        {"capitals", "API-KEY", "k", "Invalid toolpath authentication mode", "", ""},
        {"api-key without a key", "api-key", std::nullopt, "Toolpath api-key mode requires DRIVER_TOOLPATH_API_KEY",
         "", ""},
        {"api-key with an empty key", "api-key", "", "Toolpath api-key mode requires DRIVER_TOOLPATH_API_KEY", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolpathEnv env(std::nullopt, std::nullopt, c.mode, c.key);
        // Declared outside the lambda so that the resolved value survives the call; after a
        // refusal it holds nothing to compare, and the loop moves on.
        ToolpathAuthentication authentication;
        const std::string message =
            thrown_message<std::invalid_argument>([&] { authentication = resolve_toolpath_authentication(); });
        EXPECT_EQ(message, c.message.empty() ? "<no exception>" : c.message);
        if (!c.message.empty()) continue;
        EXPECT_EQ(toolpath_authentication_banner(authentication), c.banner);
        EXPECT_EQ(authentication.apiKey, c.api_key);
    }
}

TEST(ToolpathServiceConfigTest, RefusedEndpointsEndTheStartUp) {
    TempDir dir("toolpath-config-refusals");
    struct Case {
        std::string url, ca, message;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.2", "", "Unencrypted toolpath HTTP is restricted to localhost/127.0.0.1/[::1]"},
        {"ftp://host.example", "", "Toolpath endpoint requires HTTPS (HTTP allowed only for local loopback)"},
        {"https://user@host.example", "", "Toolpath endpoint must be an HTTP(S) URL without credentials, query or fragment"},
        {"https://127.0.0.1:8443", dir.path().string(), "Cannot open private CA PEM file"},
        {"https://127.0.0.1:8443/api", (dir / "ca.pem").string(), "Private CA endpoint must be an origin"},
    };
    // The file has to exist so that a missing CA cannot be what refuses the /api case; its content
    // is no certificate, since the expected refusal concerns the URL.
    write_file(dir / "ca.pem", "not checked here");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ToolpathEndpoint endpoint{c.url, c.ca, "environment"};
        const std::string message = thrown_message<std::exception>(
            [&] { (void)make_configured_toolpath_service(endpoint, ToolpathAuthentication{}, nullptr); });
        EXPECT_EQ(message, c.message);
    }
}

TEST(ToolpathServiceConfigTest, ConfiguredServiceRunsAJobOverHttpsWithAPrivateAuthority) {
    TempDir dir("toolpath-config-https");
    std::filesystem::create_directories(dir / "certs");
    const TestCertificates certificates = make_test_certificates(dir / "certs");
    const std::string gcode = "G0 X1\nG1 Y1\n";
    const std::string job = "/v1/jobs/tls-1";
    const json output = {{"toolId", 1}, {"fileType", "gcode"}, {"url", job + "/files/1"}, {"bytes", gcode.size()},
                         {"sha256", fingerprint_job(gcode)}};
    ToolpathCloud cloud(
        dir / "cloud",
        {{"POST", "/v1/jobs/reserve",
          {cloud_json(202, {{"jobId", "tls-1"}, {"state", "queued"}, {"progress", 0}, {"uploadRequired", true},
                            {"uploadReady", true}, {"uploadUrl", job + "/input"}})}},
         {"PUT", job + "/input", {cloud_json(202, {{"jobId", "tls-1"}, {"state", "running"}, {"progress", 20}})}},
         {"GET", job,
          {cloud_json(200, {{"jobId", "tls-1"}, {"state", "succeeded"}, {"progress", 100},
                            {"outputs", json::array({output})}})}},
         {"GET", job + "/files/1", {cloud_text(200, gcode)}}},
        certificates.loopback);
    // The cloud's address is an origin without a path, as a private CA demands, and api-key mode
    // makes the key below the expected credential.
    const ToolpathEnv env(cloud.origin(), certificates.ca_file.string(), "api-key", "svc-key-1");
    const ToolpathEndpoint endpoint = resolve_toolpath_endpoint(dir.path());
    const ToolpathAuthentication authentication = resolve_toolpath_authentication();
    // The callback holds references to the mutex and the lines, so both are declared before the
    // service and outlive it. The lock covers calls that arrive on another thread.
    std::mutex mutex;
    std::vector<std::string> lines;
    auto service = make_configured_toolpath_service(endpoint, authentication, [&](std::string line) {
        const std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    });
    // The id 1 given here is the one events_until_final waits for below.
    ToolpathRequest request = toolpath_request(1, "stl", "solid x");
    ASSERT_TRUE(submit_when_free(*service, request));
    const auto events = events_until_final(*service, 1);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().kind, kToolpathSucceeded) << events.back().message;
    ASSERT_EQ(events.back().outputs.size(), 1u);
    EXPECT_EQ(events.back().outputs[0].content, gcode);
    // Covers the reservation, the upload, the poll and the download of the result alike, since the
    // cloud records them in one list.
    for (const CloudRequest& sent : cloud.requests()) EXPECT_EQ(sent.header("Authorization"), "Bearer svc-key-1");
    // The service is destroyed before the lines are counted, so that it cannot add to them during
    // the checks.
    service.reset();
    const std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("toolpath_trace {"));
    // "toolpath_trace " is 15 characters long, so the substring starts at the opening brace and
    // parses as JSON.
    EXPECT_EQ(json::parse(lines[1].substr(15))["status"], "received");
    for (const std::string& line : lines) EXPECT_EQ(line.find("svc-key-1"), std::string::npos);
}

}  // namespace

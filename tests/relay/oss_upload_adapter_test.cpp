// The libcurl upload adapter against a loopback HTTP endpoint
// (tests/relay/upload_peer.py), through the publisher.

#include "relay/gcode_artifact_publisher.hpp"
#include "relay/oss_upload_adapter.hpp"

#include "support/poll_until.hpp"
#include "support/python_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "tok-Upload-5531";

struct UploadFixture {
    explicit UploadFixture(const std::string& name)
        : dir("palvorin-upload-" + name),
          tmp((fs::create_directory(dir / "tmp"), dir / "tmp")),
          env("TMPDIR", tmp.string()),
          peer("relay/upload_peer.py", {dir.path().string()}, dir / "peer.txt") {}

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer.port()) + path; }
    GcodeArtifactRequest request(std::uint64_t id, const fs::path& file) const {
        GcodeArtifactRequest r;
        r.id = id;
        r.token = kToken;
        r.deviceId = "cnc-01";
        r.files = {{file, "roughing", {}}};
        return r;
    }
    bool snapshots_gone() const { return fs::is_empty(tmp); }

    TempDir dir;
    fs::path tmp;
    ScopedEnv env;
    PythonPeer peer;
};

GcodeArtifactEvent run_one(GcodeArtifactPublisher& publisher, GcodeArtifactRequest request) {
    EXPECT_TRUE(publisher.submit(std::move(request)));
    std::vector<GcodeArtifactEvent> events;
    poll_until([&] {
        for (auto& event : publisher.poll()) events.push_back(std::move(event));
        return !events.empty();
    }, 60s);
    if (events.empty()) return {};
    return events.front();
}

}  // namespace

TEST(OssUploadAdapter, UploadsTheFileWithTheTokenAndReturnsTheUrl) {
    UploadFixture f("ok");
    ASSERT_NE(f.peer.port(), 0) << f.peer.output();
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes += "G1 X" + std::to_string(i) + " Y0\n";
    bytes.push_back('\0');
    bytes += "\r\n--tail";
    write_file(f.dir / "job 1.nc", bytes);
    GcodeArtifactPublisher publisher(f.url("/ok"));
    const GcodeArtifactEvent event = run_one(publisher, f.request(1, f.dir / "job 1.nc"));
    ASSERT_TRUE(event.ok) << event.error;
    EXPECT_EQ(event.manifest["files"][0]["url"], "https://cdn.example.test/job%201.nc?sig=1");
    EXPECT_EQ(read_file(f.dir / "received.bin"), bytes);
    const auto seen = nlohmann::json::parse(read_file(f.dir / "received.txt"));
    EXPECT_EQ(seen["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(seen["name"], "job 1.nc");
    EXPECT_TRUE(f.snapshots_gone());
}

TEST(OssUploadAdapter, BadAnswersGiveFixedTexts) {
    UploadFixture f("answers");
    ASSERT_NE(f.peer.port(), 0) << f.peer.output();
    write_file(f.dir / "a.nc", "G0 X1\n");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/403", "OSS upload rejected (HTTP 403)"},
        {"/500", "OSS upload rejected (HTTP 500)"},
        {"/redirect", "OSS upload rejected (HTTP 302)"},
        {"/huge", "OSS upload answer exceeds limit"},
        {"/nourl", "OSS upload answer has no download URL"},
        {"/junk", "OSS upload answer has no download URL"},
    };
    std::uint64_t id = 0;
    for (const auto& [path, text] : cases) {
        GcodeArtifactPublisher publisher(f.url(path));
        const GcodeArtifactEvent event = run_one(publisher, f.request(++id, f.dir / "a.nc"));
        EXPECT_FALSE(event.ok) << path;
        EXPECT_EQ(event.error, text) << path;
        EXPECT_EQ(event.error.find("server-secret-body"), std::string::npos);
        EXPECT_TRUE(f.snapshots_gone()) << path;
    }
    // The redirect was not followed: /ok never saw a request.
    EXPECT_EQ(read_file(f.dir / "requests.log").find("/ok"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.dir / "received.txt"));
}

TEST(OssUploadAdapter, StalledUploadEndsByCancelAndByDestruction) {
    UploadFixture f("stall");
    ASSERT_NE(f.peer.port(), 0) << f.peer.output();
    write_file(f.dir / "a.nc", "G0 X1\n");
    const auto stalled_requests = [&] {
        try {
            const std::string log = read_file(f.dir / "requests.log");
            return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
        } catch (...) {
            return std::size_t{0};
        }
    };
    {
        GcodeArtifactPublisher publisher(f.url("/stall"));
        ASSERT_TRUE(publisher.submit(f.request(1, f.dir / "a.nc")));
        ASSERT_TRUE(poll_until([&] { return stalled_requests() == 1; }, 20s));
        const auto begin = std::chrono::steady_clock::now();
        publisher.cancel(1);
        std::vector<GcodeArtifactEvent> events;
        ASSERT_TRUE(poll_until([&] {
            for (auto& event : publisher.poll()) events.push_back(std::move(event));
            return !events.empty();
        }, 20s));
        EXPECT_EQ(events[0].error, "G-code artifact upload cancelled");
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "well before the low-speed limit";
    }
    {
        auto publisher = std::make_unique<GcodeArtifactPublisher>(f.url("/stall"));
        ASSERT_TRUE(publisher->submit(f.request(2, f.dir / "a.nc")));
        ASSERT_TRUE(poll_until([&] { return stalled_requests() == 2; }, 20s));
        const auto begin = std::chrono::steady_clock::now();
        publisher.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    }
    EXPECT_TRUE(f.snapshots_gone());
}

TEST(OssUploadAdapter, RefusesEndpointsOutsideTheRules) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { production_adapter("http://example.test/upload"); }),
              "Unencrypted OSS uploads are restricted to loopback");
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { production_adapter("https://u:p@example.test/upload"); }),
              "OSS URL authority is invalid");
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { production_adapter("https://example.test/upload"); }),
              "<no exception>");
}

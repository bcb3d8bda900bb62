/*
 * Exercises the G-code publisher from submit, through the snapshot and the upload adapter, to the
 * events that poll returns. Adapters are local functions, so no test needs a network. Most tests
 * write files into a private temporary folder, submit a request and poll until its event arrives,
 * because the work runs on another thread. TMPDIR points into that folder, which lets a test count
 * the snapshot folders left behind. Injected clocks serve to act in the middle of a read or to
 * pass the deadline without waiting.
 */
#include "base/fingerprint.hpp"
#include "relay/gcode_artifact_publisher.hpp"

#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Snapshot folders of the publisher land in the test's own temporary folder.
struct PrivateTemp {
    explicit PrivateTemp(const std::string& name)
        : dir("palvorin-artifact-" + name), tmp(dir / "tmp"), env((fs::create_directory(tmp), "TMPDIR"), tmp.string()) {}
    std::size_t snapshot_folders() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            n += entry.path().filename().string().rfind(kArtifactSnapshotPrefix, 0) == 0 ? std::size_t{1} : std::size_t{0};
        }
        return n;
    }
    // Members are built in this order: env needs the path in tmp, which needs dir. The comma
    // expression in the constructor creates the folder before TMPDIR names it. Destruction runs
    // backwards, so env goes before the folder it refers to.
    TempDir dir;
    fs::path tmp;
    ScopedEnv env;
};

// An adapter that records what it saw and returns an HTTPS URL for it.
struct RecordingAdapter {
    struct Seen {
        std::string kind;
        std::string name;
        std::string bytes;
        std::string token;
        bool lease_empty = false;
    };
    // The list and its mutex are shared with the adapter function, which copies the pointers. The
    // function therefore works after the RecordingAdapter is gone, as with the temporary in
    // SubmitRefusesInvalidRequests, and the test still sees what it recorded.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
    std::string url_prefix = "https://cdn.example.test/";

    GcodeUploadAdapter adapter() const {
        return [mutex = mutex, seen = seen, prefix = url_prefix](const GcodeArtifactFile& file, const std::string& token,
                                                                  const std::function<bool()>&) {
            std::lock_guard lock(*mutex);
            // The bytes are read during the call because the snapshot is removed afterwards. The
            // entry is added before the URL is built, so the first upload gets sig=1.
            seen->push_back({file.kind, file.path.filename().string(), read_file(file.path), token, !file.lease});
            return prefix + file.path.filename().string() + "?sig=" + std::to_string(seen->size());
        };
    }
};

GcodeArtifactRequest request_for(std::uint64_t id, std::vector<GcodeArtifactFile> files) {
    GcodeArtifactRequest request;
    request.id = id;
    request.token = "account-token-1";
    request.deviceId = "cnc-01";
    request.files = std::move(files);
    return request;
}

// Gathers events over as many polls as it takes to have n of them. On a timeout it returns what it
// has, so callers must check the size before indexing.
std::vector<GcodeArtifactEvent> wait_events(GcodeArtifactPublisher& publisher, std::size_t n,
                                            std::chrono::milliseconds timeout = 20s) {
    std::vector<GcodeArtifactEvent> events;
    poll_until([&] {
        for (auto& event : publisher.poll()) events.push_back(std::move(event));
        return events.size() >= n;
    }, timeout);
    return events;
}

}  // namespace

TEST(GcodeArtifactPublisher, ManifestForRoughingAndFinishing) {
    PrivateTemp temp("manifest");
    write_file(temp.dir / "rough.nc", "G0 X1\nG1 X2 F100\n");
    write_file(temp.dir / "finish.nc", "G1 X3\n");
    RecordingAdapter recording;
    GcodeArtifactPublisher publisher(recording.adapter());
    // Only the first file carries a lease, which the adapter must not get to see.
    GcodeArtifactRequest request = request_for(
        7, {{temp.dir / "rough.nc", "roughing", std::make_shared<int>(1)}, {temp.dir / "finish.nc", "finishing", {}}});
    // The outer spaces of the device and job ids must be gone in the manifest.
    request.deviceId = " cnc-01  ";
    request.jobId = "  job-7 ";
    request.sourceFileId = "src-9";
    ASSERT_TRUE(publisher.submit(std::move(request)));
    const auto events = wait_events(publisher, 1);
    ASSERT_EQ(events.size(), 1u);
    const GcodeArtifactEvent& event = events[0];
    ASSERT_TRUE(event.ok) << event.error;
    EXPECT_EQ(event.id, 7u);
    EXPECT_EQ(event.error, "");
    const nlohmann::json& m = event.manifest;
    EXPECT_EQ(m["cmd"], "prepare_job");
    EXPECT_EQ(m["type"], "gcode_ready");
    EXPECT_EQ(m["protocolVersion"], 1);
    EXPECT_EQ(m["deviceId"], "cnc-01");
    EXPECT_EQ(m["jobId"], "job-7");
    // The manifest has no id of its own in the request; it takes the job's.
    EXPECT_EQ(m["manifestId"], "job-7");
    EXPECT_EQ(m["sourceFileId"], "src-9");
    // An optional id that was not given is left out, not written as empty text.
    EXPECT_FALSE(m.contains("taskId"));
    EXPECT_TRUE(std::regex_match(m["createdAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    ASSERT_EQ(m["files"].size(), 2u);
    // The size is 6 bytes for the first line and 11 for the second, newlines included, which makes
    // 17. The hash is of the same text, so both describe the file as written above.
    EXPECT_EQ(m["files"][0], (nlohmann::json{{"order", 1}, {"kind", "roughing"}, {"fileName", "rough.nc"},
                                             {"url", "https://cdn.example.test/rough.nc?sig=1"},
                                             {"sizeBytes", 17}, {"sha256", fingerprint_job("G0 X1\nG1 X2 F100\n")}}));
    EXPECT_EQ(m["files"][1]["kind"], "finishing");
    EXPECT_EQ(m["files"][1]["order"], 2);
    // Sorted keys on the wire.
    EXPECT_EQ(m.dump().rfind("{\"cmd\":", 0), 0u);

    ASSERT_EQ(recording.seen->size(), 2u);
    EXPECT_EQ((*recording.seen)[0].bytes, "G0 X1\nG1 X2 F100\n");
    EXPECT_EQ((*recording.seen)[0].token, "account-token-1");
    EXPECT_TRUE((*recording.seen)[0].lease_empty) << "the adapter sees only the snapshot";
    // The snapshot is already removed when the event can be polled, so no further wait is needed.
    EXPECT_EQ(temp.snapshot_folders(), 0u);
}

TEST(GcodeArtifactPublisher, KindsJobIdAndTaskId) {
    PrivateTemp temp("kinds");
    for (const char* name : {"a.nc", "b.nc", "c.nc"}) write_file(temp.dir / name, std::string("G0 ") + name);
    RecordingAdapter recording;
    GcodeArtifactPublisher publisher(recording.adapter());
    GcodeArtifactRequest request = request_for(
        1, {{temp.dir / "a.nc", "other", {}}, {temp.dir / "b.nc", "", {}}, {temp.dir / "c.nc", "finishing", {}}});
    request.taskId = " task 1 ";
    ASSERT_TRUE(publisher.submit(std::move(request)));
    auto events = wait_events(publisher, 1);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].ok) << events[0].error;
    const auto& files = events[0].manifest["files"];
    // An unrecognised or empty kind is replaced by a generic one: "other" in first place becomes
    // gcode and the empty kind in second place gcode_2. The known kind finishing stays.
    EXPECT_EQ(files[0]["kind"], "gcode");
    EXPECT_EQ(files[1]["kind"], "gcode_2");
    EXPECT_EQ(files[2]["kind"], "finishing");
    // Unlike the device and job ids, the task id keeps its outer spaces.
    EXPECT_EQ(events[0].manifest["taskId"], " task 1 ");
    const std::string job = events[0].manifest["jobId"];
    // Without a job id the publisher makes a random UUID: the third group starts with version 4,
    // and the fourth with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(job, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << job;
    EXPECT_EQ(events[0].manifest["manifestId"], job);
}

TEST(GcodeArtifactPublisher, SubmitRefusesInvalidRequests) {
    PrivateTemp temp("refusals");
    write_file(temp.dir / "a.nc", "G0");
    const GcodeArtifactFile file{temp.dir / "a.nc", "roughing", {}};
    struct Case {
        const char* name;
        std::function<void(GcodeArtifactRequest&)> change;
    };
    // Each case spoils one thing in an otherwise valid request, so a refusal can have only that
    // cause. Joining a path with an empty name leaves a trailing separator and hence no file name.
    const std::vector<Case> cases{
        {"id 0", [](auto& r) { r.id = 0; }},
        {"no files", [](auto& r) { r.files.clear(); }},
        {"17 files", [&](auto& r) { r.files.assign(17, file); }},
        {"kind of 33 bytes", [](auto& r) { r.files[0].kind.assign(33, 'k'); }},
        {"path without file name", [&](auto& r) { r.files[0].path = temp.dir.path() / ""; }},
        {"device of spaces", [](auto& r) { r.deviceId = "   "; }},
        {"device too long", [](auto& r) { r.deviceId.assign(513, 'd'); }},
        {"device with control byte", [](auto& r) { r.deviceId = "cnc\x01"; }},
        {"token with DEL", [](auto& r) { r.token = "tok\x7f"; }},
        {"empty token", [](auto& r) { r.token.clear(); }},
        {"job id too long", [](auto& r) { r.jobId.assign(129, 'j'); }},
        {"job id with tab", [](auto& r) { r.jobId = "a\tb"; }},
        {"source id too long", [](auto& r) { r.sourceFileId.assign(513, 's'); }},
        {"task id too long", [](auto& r) { r.taskId.assign(257, 't'); }},
    };
    GcodeArtifactPublisher publisher(RecordingAdapter{}.adapter());
    for (const Case& c : cases) {
        // The request is built anew for each case, so the changes do not add up.
        GcodeArtifactRequest request = request_for(5, {file});
        c.change(request);
        EXPECT_FALSE(publisher.submit(std::move(request))) << c.name;
    }
    GcodeArtifactRequest high_bytes = request_for(5, {file});
    // These bytes are negative where char is signed, so a plain comparison with the space
    // character would take them for control bytes.
    high_bytes.deviceId = "cnc-\xe4\xb8\xad";
    // Sixteen is the largest number of files accepted, one below the refused case above.
    high_bytes.files.assign(16, file);
    EXPECT_TRUE(publisher.submit(std::move(high_bytes))) << "16 files and bytes above 127 are fine";
}

TEST(GcodeArtifactPublisher, SlotsIdsAndPollOrder) {
    PrivateTemp temp("slots");
    write_file(temp.dir / "a.nc", "G0");
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    // Each upload blocks until release is set, which keeps the slots occupied. It also watches
    // cancelled, so destroying the publisher after a failed assertion does not hang.
    GcodeArtifactPublisher publisher(
        [&](const GcodeArtifactFile&, const std::string&, const std::function<bool()>& cancelled) -> std::string {
            ++calls;
            while (!release.load() && !cancelled()) std::this_thread::sleep_for(1ms);
            return "https://cdn.example.test/x";
        });
    const GcodeArtifactFile file{temp.dir / "a.nc", "", {}};
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(publisher.submit(request_for(id, {file}))) << id;
    EXPECT_FALSE(publisher.submit(request_for(5, {file}))) << "all four slots taken";
    // Only one upload has begun; the other three requests wait behind it and hold their slots all
    // the same.
    ASSERT_TRUE(poll_until([&] { return calls.load() == 1; }));
    EXPECT_TRUE(publisher.poll().empty()) << "nothing finished yet";
    release.store(true);
    auto events = wait_events(publisher, 4);
    ASSERT_EQ(events.size(), 4u);
    // Results come back in the order of submission.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events[i].id, i + 1);

    // An id stays taken until its result is polled.
    ASSERT_TRUE(publisher.submit(request_for(9, {file})));
    // release is still set, so this fifth upload returns at once. The id is refused next because
    // its result has not been polled, not because the upload is still running.
    ASSERT_TRUE(poll_until([&] { return calls.load() == 5; }));
    EXPECT_FALSE(publisher.submit(request_for(9, {file})));
    events = wait_events(publisher, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ok);
    EXPECT_TRUE(publisher.submit(request_for(9, {file}))) << "free again once polled";
}

TEST(GcodeArtifactPublisher, FailuresGiveTheirTextsAndRemoveTheSnapshot) {
    PrivateTemp temp("failures");
    write_file(temp.dir / "a.nc", "G0 X1");
    write_file(temp.dir / "empty.nc", "");
    fs::create_directory(temp.dir / "folder.nc");
    struct Case {
        const char* name;
        fs::path path;
        GcodeUploadAdapter adapter;
        std::string error;
    };
    // The parameter is generic so that the exact type is kept and thrown. Stored as a
    // std::exception, an ArtifactError would lose its type and the publisher could not tell it
    // from other failures.
    const auto throws = [](auto error) {
        return GcodeUploadAdapter([error](const GcodeArtifactFile&, const std::string&,
                                          const std::function<bool()>&) -> std::string { throw error; });
    };
    const auto returns = [](std::string url) {
        return GcodeUploadAdapter(
            [url](const GcodeArtifactFile&, const std::string&, const std::function<bool()>&) { return url; });
    };
    // The text of an ArtifactError reaches the event unchanged, while that of any other exception
    // is replaced by a fixed one, so "secret detail" stays inside. Plain HTTP is refused for a
    // download URL even on loopback, although an upload URL may use it there.
    const std::vector<Case> cases{
        {"missing file", temp.dir / "none.nc", returns("https://x.test/"), kArtifactInvalidFile},
        {"empty file", temp.dir / "empty.nc", returns("https://x.test/"), kArtifactInvalidFile},
        {"folder", temp.dir / "folder.nc", returns("https://x.test/"), kArtifactInvalidFile},
        {"artifact error passes", temp.dir / "a.nc", throws(ArtifactError("OSS upload rejected (HTTP 403)")),
         "OSS upload rejected (HTTP 403)"},
        {"other adapter failure", temp.dir / "a.nc", throws(std::runtime_error("secret detail")),
         kArtifactAdapterFailed},
        {"plain HTTP download URL", temp.dir / "a.nc", returns("http://127.0.0.1/a"), kArtifactDownloadUrlError},
        {"junk download URL", temp.dir / "a.nc", returns("not a url"), kArtifactDownloadUrlError},
    };
    for (const Case& c : cases) {
        GcodeArtifactPublisher publisher(c.adapter);
        // submit accepts even a missing file: the state of a file is judged later and reported in
        // the event.
        ASSERT_TRUE(publisher.submit(request_for(3, {{c.path, "", {}}}))) << c.name;
        const auto events = wait_events(publisher, 1);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_FALSE(events[0].ok) << c.name;
        // A failed request delivers no partial manifest, only the error text.
        EXPECT_TRUE(events[0].manifest.is_null()) << c.name;
        EXPECT_EQ(events[0].error, c.error) << c.name;
        // The snapshot folder must be gone whichever stage failed, be it reading, uploading or
        // checking the URL.
        EXPECT_EQ(temp.snapshot_folders(), 0u) << c.name;
    }
}

TEST(GcodeArtifactPublisher, FileGrowingWhileReadFails) {
    PrivateTemp temp("growing");
    const fs::path path = temp.dir / "grow.nc";
    // Three pieces leave more to read after the first one, so the change falls in the middle of
    // the file.
    write_file(path, std::string(3 * kGcodeArtifactReadPieceBytes, 'G'));
    // The clock is read once for the deadline and then by every cancellation
    // check; its fifth reading comes after the first 64 KiB piece (the file
    // is open and measured by then), and there the file grows by one byte.
    std::atomic<int> readings{0};
    GcodeArtifactPublisher publisher(RecordingAdapter{}.adapter(), [&] {
        // The temporary stream closes at the end of this statement, so the byte is in the file
        // before the clock returns. The number 5 depends on how many cancellation checks come
        // before the first piece; adding or removing one moves the moment of growth.
        if (++readings == 5) std::ofstream(path, std::ios::app) << 'X';
        return std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(publisher.submit(request_for(4, {{path, "", {}}})));
    const auto events = wait_events(publisher, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, kArtifactChanged);
    EXPECT_EQ(temp.snapshot_folders(), 0u);
}

// A file's content is held while it is read, hashed and copied into its
// snapshot, and released before the adapter uploads the snapshot: a large
// file costs no memory during its upload.
TEST(GcodeArtifactPublisher, ContentIsReleasedBeforeTheUpload) {
    PrivateTemp temp("released");
    // The 5 extra bytes make the last piece a partial one.
    const std::size_t size = 16 * kGcodeArtifactReadPieceBytes + 5;
    write_file(temp.dir / "big.nc", std::string(size, 'G'));
    write_file(temp.dir / "small.nc", "G1 X1\n");

    // The clock is passed to the constructor and may be read before the publisher's address is
    // known, so it skips measuring while this is null.
    std::atomic<GcodeArtifactPublisher*> watched{nullptr};
    std::atomic<std::uint64_t> most_while_reading{0};
    std::mutex mutex;
    std::vector<std::uint64_t> during_uploads;
    // The clock is read by every cancellation check, and so between the
    // pieces of each file being read.
    const auto clock = [&] {
        if (const GcodeArtifactPublisher* publisher = watched.load()) {
            const std::uint64_t held = publisher->content_bytes_held();
            if (held > most_while_reading.load()) most_while_reading = held;
        }
        return std::chrono::steady_clock::now();
    };
    const GcodeUploadAdapter adapter = [&](const GcodeArtifactFile& file, const std::string&,
                                           const std::function<bool()>&) -> std::string {
        {
            std::lock_guard lock(mutex);
            // Measured inside the adapter, and so while the upload is in progress.
            during_uploads.push_back(watched.load()->content_bytes_held());
        }
        return "https://cdn.example.test/" + file.path.filename().string();
    };
    GcodeArtifactPublisher publisher(adapter, clock);
    watched = &publisher;
    EXPECT_EQ(publisher.content_bytes_held(), 0u);
    ASSERT_TRUE(publisher.submit(request_for(5, {{temp.dir / "big.nc", "roughing", {}},
                                                 {temp.dir / "small.nc", "finishing", {}}})));
    const auto events = wait_events(publisher, 1);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].ok) << events[0].error;
    EXPECT_EQ(events[0].manifest["files"][0]["sizeBytes"], size);
    // Equality also shows that the files are not held together: with the 6 bytes of small.nc on
    // top, the peak would be above size.
    EXPECT_EQ(most_while_reading.load(), size) << "the file is in memory while it is read";
    std::lock_guard lock(mutex);
    // Two zeros, one for each upload. The first matters most, as it follows the reading of the big
    // file.
    EXPECT_EQ(during_uploads, (std::vector<std::uint64_t>{0, 0})) << "nothing of a file is held during its upload";
    EXPECT_EQ(publisher.content_bytes_held(), 0u);
}

TEST(GcodeArtifactPublisher, CancelDeadlineAndDestruction) {
    PrivateTemp temp("cancel");
    write_file(temp.dir / "a.nc", "G0");
    // Counts uploads across all three blocks below, which is why they wait for 1, 2 and 3 in turn.
    std::atomic<int> waiting{0};
    // Leaves by throwing an ordinary exception once cancelled. The same type gives
    // kArtifactAdapterFailed when nothing was cancelled, so the blocks below also show that
    // cancellation takes precedence over the adapter's own failure.
    const GcodeUploadAdapter stall = [&](const GcodeArtifactFile&, const std::string&,
                                         const std::function<bool()>& cancelled) -> std::string {
        ++waiting;
        while (!cancelled()) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("stopped");
    };
    {
        GcodeArtifactPublisher publisher(stall);
        ASSERT_TRUE(publisher.submit(request_for(1, {{temp.dir / "a.nc", "", {}}})));
        // Waits until the upload is running, so that the cancel interrupts it instead of removing
        // a request that has not started.
        ASSERT_TRUE(poll_until([&] { return waiting.load() == 1; }));
        publisher.cancel(99);  // unknown: nothing happens
        publisher.cancel(1);
        const auto events = wait_events(publisher, 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].error, kArtifactCancelled);
    }
    {
        TestClock clock;
        GcodeArtifactPublisher publisher(stall, clock.reader());
        ASSERT_TRUE(publisher.submit(request_for(2, {{temp.dir / "a.nc", "", {}}})));
        // The upload must have begun before the clock moves; otherwise the deadline could end the
        // request earlier and the adapter would not be called.
        ASSERT_TRUE(poll_until([&] { return waiting.load() == 2; }));
        // Moves the clock by the whole time allowed, so the next cancellation check reports true
        // without a real wait.
        clock.advance(kGcodeArtifactDeadline);
        const auto events = wait_events(publisher, 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].error, kArtifactCancelled);
    }
    {
        auto publisher = std::make_unique<GcodeArtifactPublisher>(stall);
        ASSERT_TRUE(publisher->submit(request_for(3, {{temp.dir / "a.nc", "", {}}})));
        ASSERT_TRUE(publisher->submit(request_for(4, {{temp.dir / "a.nc", "", {}}})));
        ASSERT_TRUE(poll_until([&] { return waiting.load() == 3; }));
        publisher.reset();  // the running upload stops, the queued one never runs
        // Had the queued request 4 reached the adapter, the count would be 4.
        EXPECT_EQ(waiting.load(), 3);
    }
    EXPECT_EQ(temp.snapshot_folders(), 0u);
}

TEST(GcodeArtifactPublisher, ConstructionRefusals) {
    // An empty std::function is refused at construction rather than at the first upload.
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { GcodeArtifactPublisher publisher(GcodeUploadAdapter{}); }),
              "G-code upload adapter must be callable");
    // Clears the variable so that the result depends on the argument alone, whatever the
    // environment of the test run holds.
    ScopedEnv unset("DRIVER_GCODE_UPLOAD_URL", std::nullopt);
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [] { GcodeArtifactPublisher publisher(std::string("http://10.0.0.2/upload")); }),
              "Unencrypted OSS uploads are restricted to loopback");
    // An empty argument makes the publisher take its URL from this variable, and the user name
    // before the host is what gets it refused.
    ScopedEnv named("DRIVER_GCODE_UPLOAD_URL", std::string("https://user@files.example.test/upload"));
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { GcodeArtifactPublisher publisher{std::string()}; }),
              "OSS URL authority is invalid");
    // The variable still holds the refused URL, so this also shows that a given argument wins over
    // it. Plain HTTP is allowed because the host is loopback.
    EXPECT_EQ(resolve_gcode_upload_url("http://localhost:8080/up"), "http://localhost:8080/up");
}

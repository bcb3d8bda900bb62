// Toolpath generation results: progress, failures, stored task files,
// binary results, replay to browsers that come back, and the time rules of
// the gateway's tick on the test's clock.
#include "scripted_host.hpp"
#include "toolpath_frames.hpp"

#include "support/allocation_hooks.hpp"
#include "support/toolpath_bodies.hpp"

#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string& kRough = kRoughBody;
const std::string& kFinish = kFinishBody;

json config(const std::string& file_id, const json& extra = json::object()) {
    // The extra keys are merged last, so they can replace a default as well as add to it.
    json value = {{"fileId", file_id}, {"firstToolDiameter", 3.175}, {"secondToolDiameter", 1}};
    value.update(extra);
    return value;
}

ToolpathOutput output(int tool, const std::string& type, const std::string& content, const std::string& side = {}) {
    ToolpathOutput out;
    out.toolId = tool;
    out.fileType = type;
    out.content = content;
    out.side = side;
    return out;
}

std::string read(const fs::path& path) {
    // Binary mode keeps the bytes as stored, for exact comparison. A file that can't be opened
    // reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> task_files(const GatewayFixture& f) {
    std::vector<fs::path> files;
    // A folder not created yet counts as holding no files; iterating over it would throw.
    if (!fs::exists(f.tasks.path())) return files;
    for (const auto& entry : fs::directory_iterator(f.tasks.path())) {
        if (entry.path().extension() == ".gc") files.push_back(entry.path());
    }
    // Directory order is unspecified, so the paths are sorted to give the same list each time.
    std::sort(files.begin(), files.end());
    return files;
}

// Takes a generation from login to its final event. Events are queued on the fake service and
// reach the gateway at the next tick, so the helpers that queue one also tick, and a test can look
// at the outcome straight after the call.
struct Generating : ToolpathGateway {
    // Logs in `connection` with `token` and starts a generation of `cfg`.
    std::uint64_t start(std::uint64_t connection, const std::string& token, const json& cfg) {
        f.login(connection, token);
        send(connection, toolpath_frame(0, cfg, "<svg/>"));
        // An ASSERT can't be used in a function that returns a value, so a refused start is
        // reported here and the id comes back as 0.
        EXPECT_FALSE(cloud.accepted.empty()) << last(connection).dump();
        return cloud.accepted.empty() ? 0 : cloud.accepted.back().id;
    }

    // A browser that logs in without forgetting what it receives.
    void come_back(std::uint64_t connection, const std::string& token) {
        f.open(connection);
        f.text(connection, json{{"type", "auth"}, {"token", token}}.dump());
        // The verdict on the token is queued by hand; the tick then completes the login and lets
        // the gateway send what it has kept for it.
        f.results.push_back(GatewayAuthResult{connection, true, ""});
        f.tick();
    }

    void finish(std::uint64_t id, std::vector<ToolpathOutput> outputs) {
        ToolpathEvent event;
        event.id = id;
        event.kind = kToolpathSucceeded;
        event.progress = 100;
        event.outputs = std::move(outputs);
        cloud.events.push_back(std::move(event));
        f.tick();
    }

    void event(std::uint64_t id, std::int32_t kind, double progress, const std::string& message) {
        ToolpathEvent e;
        e.id = id;
        e.kind = kind;
        e.progress = progress;
        e.message = message;
        cloud.events.push_back(std::move(e));
        f.tick();
    }
};

// The file id, the side bytes of a paired inlay, the cutter identity.
std::string result_prefix(const std::string& file_id, std::string side_bytes, char identity) {
    // The id's length takes one byte, so ids here must stay under 256 bytes. "job-two" gives the
    // byte 7, its seven letters, no side bytes, then 1 or 2 for the cutter.
    return std::string(1, static_cast<char>(file_id.size())) + file_id + side_bytes + std::string(1, identity);
}

TEST(ToolpathResult, TwoOutputsWithoutAMagazineBecomeTwoTaskFiles) {
    Generating g;
    const std::uint64_t id = g.start(1, "tok-two", config("job-two"));
    g.f.login(2, "tok-other-login");
    // Drops the stage message sent when the generation began, so the single stage counted below is
    // the result's.
    g.f.forget_traffic();
    // The second output has the general type "gcode" and is still filed as finishing, because its
    // cutter is number 2.
    g.finish(id, {output(1, "roughing", kRough), output(2, "gcode", kFinish)});

    const std::vector<fs::path> files = task_files(g.f);
    ASSERT_EQ(files.size(), 2u) << g.last(1).dump();
    const auto saved = g.of_type(1, "GCODE_FILE_SAVED");
    ASSERT_EQ(saved.size(), 2u);
    // The saved notices come with finishing first, while the binaries below come with roughing
    // first. Neither order may be used to read the other.
    EXPECT_EQ(saved[0]["data"]["fileType"], "finishing");
    EXPECT_EQ(saved[1]["data"]["fileType"], "roughing");
    EXPECT_EQ(saved[0]["data"]["fileId"], "job-two");
    const auto stages = g.of_type(1, "CNC_STAGE");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0]["data"]["stage"], "complete");
    EXPECT_EQ(stages[0]["data"]["progress"], 100.0);
    EXPECT_EQ(stages[0]["data"]["terminal"], true);

    const std::vector<std::string> binaries = g.f.binaries_to(1);
    ASSERT_EQ(binaries.size(), 2u);
    for (const auto& [identity, body, type] : {std::tuple{'\x01', kRough, "roughing"},
                                                std::tuple{'\x02', kFinish, "finishing"}}) {
        const std::string& message = binaries[identity == '\x01' ? 0 : 1];
        const std::string prefix = result_prefix("job-two", "", identity);
        ASSERT_TRUE(message.starts_with(prefix));
        const std::string text = message.substr(prefix.size());
        // A job line written as a comment goes ahead of the body, and the body follows it
        // unchanged.
        EXPECT_TRUE(text.starts_with("; JOB:{")) << text;
        EXPECT_TRUE(text.ends_with("\n" + body)) << text;
        // The file on disk holds exactly the delivered text.
        std::string name;
        // The file's name is known only from its notice, so it is looked up by type.
        for (const json& s : saved) {
            if (s["data"]["fileType"] == type) name = s["data"]["fileName"];
        }
        EXPECT_EQ(read(g.f.tasks.path() / name), text) << type;
    }
    // The other login hears nothing of it.
    EXPECT_TRUE(g.f.sent_to(2).empty());
    EXPECT_TRUE(g.f.binaries_to(2).empty());
}

TEST(ToolpathResult, BrowsersThatComeBackGetTheStoredResult) {
    Generating g;
    const std::uint64_t id = g.start(1, "tok-replay", config("job-replay"));
    g.finish(id, {output(1, "roughing", kRough)});
    const std::vector<std::string> delivered = g.f.binaries_to(1);
    ASSERT_EQ(delivered.size(), 1u);
    // The result belongs to the login, not to the connection: connection 4 uses the same token and
    // gets the same bytes as the closed one.
    g.f.event(WebSocketEvent::Kind::closed, 1);
    g.come_back(4, "tok-replay");
    const auto stages = g.of_type(4, "CNC_STAGE");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0]["data"]["stage"], "complete");
    EXPECT_EQ(g.f.binaries_to(4), delivered);
    // Registering replays it once more.
    g.f.text(4, R"({"action":"registerUserInfo","userId":"maker"})");
    EXPECT_EQ(g.f.binaries_to(4).size(), 2u);
    // A task upload forgets the generation: nothing is replayed any more.
    g.f.event(WebSocketEvent::Kind::binary, 4, "\x01G0 X1");
    ASSERT_EQ(g.last(4)["type"], "GCODE_FILE_SAVED") << g.last(4).dump();
    g.f.login(5, "tok-replay");
    // Clears what the login itself brought, so that only the registration, which replayed the
    // result above, is judged.
    g.f.forget_traffic();
    g.f.text(5, R"({"action":"registerUserInfo","userId":"maker"})");
    EXPECT_TRUE(g.f.binaries_to(5).empty());
    EXPECT_TRUE(g.of_type(5, "CNC_STAGE").empty());
}

// The gateway keeps no copy of a stored result: a replay reads each task
// file back, and a file gone from disk is left out rather than sent empty.
TEST(ToolpathResult, AReplayReadsTheTaskFilesFromDisk) {
    Generating g;
    const std::uint64_t id = g.start(1, "tok-replay-disk", config("job-disk"));
    g.finish(id, {output(1, "roughing", kRough), output(2, "finishing", kFinish)});
    const std::vector<fs::path> files = task_files(g.f);
    ASSERT_EQ(files.size(), 2u) << g.last(1).dump();
    const std::vector<std::string> delivered = g.f.binaries_to(1);
    ASSERT_EQ(delivered.size(), 2u);
    const std::string rough_prefix = result_prefix("job-disk", "", '\x01');
    // The two messages are told apart by the cutter byte in their prefix, so the test doesn't
    // depend on the order of delivery.
    const std::string& rough = delivered[0].starts_with(rough_prefix) ? delivered[0] : delivered[1];
    const std::string& finish = delivered[0].starts_with(rough_prefix) ? delivered[1] : delivered[0];
    for (const fs::path& path : files) {
        // A message ends with the exact text of its file, which finds the roughing file without
        // knowing its name.
        if (rough.ends_with(read(path))) fs::remove(path);
    }
    ASSERT_EQ(task_files(g.f).size(), 1u);

    g.come_back(2, "tok-replay-disk");
    // The stage message is still replayed although one of its two files is gone.
    EXPECT_EQ(g.of_type(2, "CNC_STAGE").size(), 1u);
    EXPECT_EQ(g.f.binaries_to(2), std::vector<std::string>{finish});
}

TEST(ToolpathResult, AMagazineComposesOneJob) {
    Generating g;
    const json magazine = {{"toolMagazine", {{"firstToolSlot", "A"}, {"secondToolSlot", "B"}}}};
    const std::uint64_t id = g.start(1, "tok-magazine", config("job-mag", magazine));
    // The outputs arrive with finishing first, and the composed job must still come out the same.
    g.finish(id, {output(2, "finishing", kFinish), output(1, "roughing", kRough)});
    const std::vector<fs::path> files = task_files(g.f);
    ASSERT_EQ(files.size(), 1u) << g.last(1).dump();
    const auto saved = g.of_type(1, "GCODE_FILE_SAVED");
    ASSERT_EQ(saved.size(), 1u);
    // The one composed file goes under roughing, and its binary carries cutter 1, although both
    // cutters' work is in it.
    EXPECT_EQ(saved[0]["data"]["fileType"], "roughing");
    const std::vector<std::string> binaries = g.f.binaries_to(1);
    ASSERT_EQ(binaries.size(), 1u);
    const std::string prefix = result_prefix("job-mag", "", '\x01');
    ASSERT_TRUE(binaries[0].starts_with(prefix));
    const std::string text = binaries[0].substr(prefix.size());
    EXPECT_EQ(read(files[0]), text);
    EXPECT_EQ(text, kMagazineJob);
}

TEST(ToolpathResult, APairedInlayStoresFourFilesWithSides) {
    Generating g;
    const json inlay = {{"fileId", "inlay-9"}, {"operation", "v_inlay"}, {"inlaySide", "both"}};
    const std::uint64_t id = g.start(1, "tok-inlay", inlay);
    // The outputs come in mixed order. They are told in a fixed one: female before male, and
    // within a side cutter 1 before cutter 2.
    g.finish(id, {output(2, "finishing", kFinish, "male"), output(1, "roughing", kRough, "female"),
                  output(1, "roughing", kRough, "male"), output(2, "finishing", kFinish, "female")});
    EXPECT_EQ(task_files(g.f).size(), 4u) << g.last(1).dump();
    // A pair sends no saved notices; its file names are listed in the outputs of the stage message
    // instead.
    EXPECT_TRUE(g.of_type(1, "GCODE_FILE_SAVED").empty());
    const auto stages = g.of_type(1, "CNC_STAGE");
    ASSERT_EQ(stages.size(), 2u);  // generation started, result
    const json& outputs = stages[1]["data"]["outputs"];
    ASSERT_EQ(outputs.size(), 4u) << stages[1].dump();
    const char* names[] = {"female-flat.nc", "female-v.nc", "male-flat.nc", "male-v.nc"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outputs[i]["fileName"], names[i]);
    const std::vector<std::string> binaries = g.f.binaries_to(1);
    ASSERT_EQ(binaries.size(), 4u);
    // The length has to be given, because the leading zero byte would otherwise end the string at
    // once. The second byte is 1 for female and 2 for male.
    const std::string sides[] = {std::string("\x00\x01", 2), std::string("\x00\x01", 2), std::string("\x00\x02", 2),
                                 std::string("\x00\x02", 2)};
    const char identities[] = {'\x01', '\x02', '\x01', '\x02'};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(binaries[i].starts_with(result_prefix("inlay-9", sides[i], identities[i]))) << i;
    }
}

TEST(ToolpathResult, RefusedResultsKeepTheTaskFiles) {
    struct Case {
        std::vector<ToolpathOutput> outputs;
        std::string message;
    };
    // Each case breaks one rule and names the message it must produce. The second cutter 1 output
    // is typed "gcode", which agrees with either cutter, so that only the duplicate is at fault.
    // The $H line stands between two valid moves, so checking just the start of a program would
    // miss it. The byte 0xFF never occurs in UTF-8.
    const Case cases[] = {
        {{}, kInvalidOutputCount},
        {{output(1, "roughing", kRough), output(2, "finishing", kFinish), output(2, "finishing", kFinish)},
         kInvalidOutputCount},
        {{output(3, "roughing", kRough)}, kInvalidCutter},
        {{output(1, "roughing", kRough, "male")}, kInvalidSide},
        {{output(1, "finishing", kRough)}, kFileTypeDisagrees},
        {{output(1, "roughing", kRough), output(1, "gcode", kFinish)}, kDuplicateCutter},
        {{output(1, "roughing", "G0 X1\n\xff\n")}, kOutputNotUtf8},
        {{output(1, "roughing", "")}, kEmptyOutput},
        {{output(1, "roughing", "G0 X1\n$H\nG1 X2\n")}, kFirmwareCommands},
        {{output(1, "roughing", "; only a comment\n")}, "Program must contain at least one executable command"},
    };
    for (const Case& c : cases) {
        Generating g;
        g.f.register_user(1, "tok-refused", "maker");
        g.f.event(WebSocketEvent::Kind::binary, 1, "\x01G0 X9");
        const std::vector<fs::path> before = task_files(g.f);
        ASSERT_EQ(before.size(), 1u);
        g.send(1, toolpath_frame(0, config("job-refused"), "<svg/>"));
        // Starting a generation forgets the uploaded file (it is replaced by the result).
        ASSERT_EQ(g.cloud.accepted.size(), 1u);
        g.finish(g.cloud.accepted[0].id, c.outputs);
        const json reply = g.last(1);
        EXPECT_EQ(reply["type"], "DEVICE_CONTROL_HANDLE_SVG") << c.message;
        // The trace id differs from run to run, so only the text up to it is compared.
        EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message + " (traceId: ")) << reply.dump();
        // The upload went when the generation started, and the refused result has added nothing,
        // so the folder is empty.
        EXPECT_TRUE(task_files(g.f).empty()) << c.message;
        EXPECT_TRUE(g.f.binaries_to(1).empty());
    }
}

TEST(ToolpathResult, ProgressNeverGoesBackAndUnknownJobsAreIgnored) {
    Generating g;
    const std::uint64_t id = g.start(1, "tok-progress", config("job-progress"));
    g.f.forget_traffic();
    // Progress is capped at 99, since 100 belongs to the finished result. The later 40 is lower
    // and leaves it at 99, though its message is still passed on. NaN compares false with any
    // number and must not replace the 99 either.
    g.event(id, kToolpathProgress, 150, "queued");
    g.event(id, kToolpathProgress, 40, "running");
    g.event(id, kToolpathProgress, std::numeric_limits<double>::quiet_NaN(), "still");
    g.event(id + 100, kToolpathFailed, 0, "not ours");
    const auto stages = g.of_type(1, "CNC_STAGE");
    ASSERT_EQ(stages.size(), 3u);
    EXPECT_EQ(stages[0]["data"]["progress"], 99.0);
    EXPECT_EQ(stages[1]["data"]["progress"], 99.0);
    EXPECT_EQ(stages[2]["data"]["progress"], 99.0);
    EXPECT_EQ(stages[1]["data"]["message"], "running");
    // Three messages for four events: the one with an id the gateway doesn't know is dropped
    // without a reply.
    EXPECT_EQ(g.f.sent_to(1).size(), 3u);
    // A failure without a message gets a standard text, so the browser is never shown an empty
    // reason.
    g.event(id, kToolpathFailed, 0, "");
    EXPECT_EQ(g.last(1)["message"].get<std::string>().substr(0, std::string(kServiceFailedSilently).size()),
              kServiceFailedSilently);
    // A browser that logs in later hears only the failure.
    g.come_back(2, "tok-progress");
    const auto heard = g.f.sent_to(2);
    ASSERT_EQ(heard.size(), 3u);  // version, login, failure
    // The kept failure is the very message the first browser got, not one made anew.
    EXPECT_EQ(heard[2], g.last(1));
}

TEST(ToolpathResult, ChunkedUploadsTimeOutAfterSixtySecondsWithoutAChunk) {
    Generating g;
    g.f.login(1, "tok-chunk-time");
    // The 250 ms is the time the chunk took to arrive; it counts towards the upload's duration
    // further down.
    g.send(1, toolpath_frame(2, chunk_meta(0, 2, config("job-slow")), "<svg>"), 250);
    g.f.forget_traffic();
    g.f.advance(std::chrono::seconds(60));
    g.f.tick();
    // Exactly sixty seconds is still in time; one nanosecond more ends the upload.
    EXPECT_TRUE(g.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").empty());
    g.f.advance(std::chrono::nanoseconds(1));
    g.f.tick();
    const json notice = g.last(1);
    ASSERT_EQ(notice["type"], "DEVICE_CONTROL_HANDLE_SVG") << notice.dump();
    EXPECT_TRUE(notice["message"].get<std::string>().starts_with(kChunkTimedOut));
    EXPECT_EQ(notice["data"]["trace"]["failedStage"], "browserUpload");
    // 250 ms of receiving and 60000 ms of waiting make 60250; the extra nanosecond is lost in
    // whole milliseconds.
    EXPECT_EQ(notice["data"]["trace"]["durationsMs"]["browserUpload"], 60250);
    // The time-out has forgotten the upload, so its second chunk is treated as the start of a new
    // one and refused for not being chunk 0.
    g.send(1, toolpath_frame(2, chunk_meta(1, 2, config("job-slow")), "</svg>"));
    EXPECT_EQ(g.last(1)["message"], kChunkZeroFirst);
}

TEST(ToolpathResult, GenerationsWhoseBrowsersLeftAreCancelledAfterFifteenSeconds) {
    // Accepted by the service: cancelled there, ended by its final event.
    Generating g;
    const std::uint64_t id = g.start(1, "tok-left", config("job-left"));
    g.f.event(WebSocketEvent::Kind::closed, 1);
    g.f.advance(std::chrono::seconds(10));
    g.f.login(2, "tok-left");  // back in time: the generation goes on
    g.f.event(WebSocketEvent::Kind::closed, 2);
    // The count begins anew when the second browser leaves. Had it run on from the first, 10 and
    // 14 seconds would already be past the limit.
    g.f.advance(std::chrono::seconds(14));
    g.f.tick();
    EXPECT_TRUE(g.cloud.cancelled.empty());
    g.f.advance(std::chrono::seconds(1));
    g.f.tick();
    // Here the limit itself is enough: at exactly fifteen seconds the cancellation goes out,
    // unlike the chunk time-out, which needs more than its sixty.
    EXPECT_EQ(g.cloud.cancelled, std::vector<std::uint64_t>{id});
    g.come_back(3, "tok-left");
    ASSERT_EQ(g.of_type(3, "CNC_STAGE").size(), 1u);
    // The service has been asked to cancel but has not sent its final event, so the generation is
    // shown as cancelling, not as ended.
    EXPECT_EQ(g.of_type(3, "CNC_STAGE")[0]["data"]["message"], kAbandonCancelling);
    // Its result, should it still come, is dropped.
    g.finish(id, {output(1, "roughing", kRough)});
    EXPECT_TRUE(g.last(3)["message"].get<std::string>().starts_with(kResultAfterBrowsersLeft));
    EXPECT_TRUE(task_files(g.f).empty());

    // Not accepted yet: failed at once.
    Generating pending;
    // A service that accepts nothing leaves the generation without an id there, so there is
    // nothing to cancel and the failure needs no final event.
    pending.cloud.accept = false;
    pending.f.login(1, "tok-left-pending");
    pending.send(1, toolpath_frame(0, config("job-pending"), "<svg/>"));
    pending.f.event(WebSocketEvent::Kind::closed, 1);
    pending.f.advance(std::chrono::seconds(15));
    pending.f.tick();
    pending.come_back(2, "tok-left-pending");
    EXPECT_TRUE(pending.last(2)["message"].get<std::string>().starts_with(kAbandonCancelled)) << pending.last(2);
    EXPECT_TRUE(pending.cloud.cancelled.empty());
}

TEST(ToolpathResult, GenerationsEndAfterThirtyMinutes) {
    Generating g;
    g.cloud.accept = false;
    g.f.login(1, "tok-thirty");
    g.send(1, toolpath_frame(0, config("job-thirty"), "<svg/>"));
    g.f.advance(std::chrono::minutes(30));
    g.f.tick();
    // Thirty minutes sharp is still allowed, as with the chunks; the next nanosecond ends it.
    EXPECT_TRUE(g.of_type(1, "DEVICE_CONTROL_HANDLE_SVG").empty());
    g.f.advance(std::chrono::nanoseconds(1));
    g.f.tick();
    EXPECT_TRUE(g.last(1)["message"].get<std::string>().starts_with(kGenerationTimedOut)) << g.last(1);
    const int offers = g.cloud.offers;
    g.f.tick();
    // An ended generation must not be offered to the service again, so another tick leaves the
    // count alone.
    EXPECT_EQ(g.cloud.offers, offers);
}

// The result part on its own: a stored result forgets the pending
// checkpoint resumes of the login's browsers (a later carve then runs the
// new program), and a busy machine refuses it, leaving everything as it was.
TEST(ToolpathResultStore, AStoredResultDiscardsTheLoginsPendingResumes) {
    // This host runs background jobs inline, so everything is done by the time generation_result
    // returns.
    ScriptedHost host;
    host.connections = {3, 5};
    ToolpathRecords records;
    ToolpathResults results(host, records, nullptr);
    Generation& record = records.generations["scope-r"];
    record.active = true;
    record.kind = "svg";
    record.file_id = "job-r";
    record.tool_config = config("job-r");

    host.locked = true;
    std::vector<ToolpathOutput> outputs{output(1, "roughing", kRough)};
    results.generation_result("scope-r", record, outputs);
    // The refusal still ends the generation, with the reason kept in the record; what stays
    // untouched is the files and the pending resumes.
    EXPECT_FALSE(record.active);
    EXPECT_EQ(record.error, kMachineBecameActive);
    EXPECT_EQ(host.jobs, 0);  // refused before any work
    EXPECT_TRUE(host.discarded.empty());
    EXPECT_TRUE(host.files.empty());

    host.locked = false;
    // The refusal ended the record, so it is made active again by hand before the second try.
    record.active = true;
    record.error.clear();
    // Checked without a string for each of the body's lines.
    std::string body;
    for (int i = 0; i < 20000; ++i) body += "G1 X" + std::to_string(i % 400) + ".125 Y" + std::to_string(i % 300) + ".5 F1500\n";
    outputs = {output(1, "roughing", body)};
    {
        // The braces limit the count to this one call, leaving out the building of the body. With
        // 20000 lines, a string for each would pass the limit of 1000 twenty times over.
        const AllocationCount allocations(1);
        results.generation_result("scope-r", record, outputs);
        EXPECT_LT(allocations.count(), 1000u);
    }
    // Both browsers of the login lose their pending resume, in the order the host lists them.
    EXPECT_EQ(host.discarded, (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(host.files["scope-r"].default_type, "roughing");
    EXPECT_FALSE(record.active);
    EXPECT_EQ(host.binaries.size(), 2u);  // one per browser
}

}  // namespace

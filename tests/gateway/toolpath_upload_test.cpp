// Toolpath upload frames: refusals, chunk assembly across connections of one
// login, the generation request the service receives, capacity and the
// re-offer of requests the service could not take yet.
#include "toolpath_frames.hpp"

#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// Base configuration for the uploads here. Tests that need another operation or extra members
// change a copy. The chunks of one upload have to carry equal configurations, so a test that
// alters it between chunks gets a refusal instead of progress.
const json kConfig = {{"fileId", "drawing-7"}, {"operation", "cut"}, {"firstToolDiameter", 3}};
// A reply's type names the file format, not the frame type: in the cases below, frame types 0 and
// 2 are answered as SVG, 3 and 4 as STL. Types 0 and 4 bring a whole file with the configuration
// itself as metadata; 2 and 3 bring chunks, with the configuration nested under toolConfig.
const char* const kSvg = "DEVICE_CONTROL_HANDLE_SVG";
const char* const kStl = "DEVICE_CONTROL_HANDLE_STL_DATA";

// Builds metadata whose brackets balance, so that it passes the balance check and is refused for
// depth alone: 40 arrays inside one object make 41 levels, against a limit of 32.
std::string deep_metadata() {
    std::string text = R"({"fileId":"x","a":)";
    for (int i = 0; i < 40; ++i) text += "[";
    for (int i = 0; i < 40; ++i) text += "]";
    return text + "}";
}

// Sends each malformed frame to a fresh gateway and compares the whole reply, so a state left by
// one case cannot hide or cause the result of the next. A refusal must also reach neither the
// service nor the chunk assembly.
TEST(ToolpathUpload, BadFramesAreRefusedAndLeaveNothingBehind) {
    struct Case {
        std::string frame;
        const char* type;
        std::string message;
    };
    // An inlay with both sides is valid by itself, as the whole-upload test shows; adding a tool
    // magazine, even an empty one, is what gets this copy refused.
    json paired_magazine = kConfig;
    paired_magazine["operation"] = "v_inlay";
    paired_magazine["inlaySide"] = "both";
    paired_magazine["toolMagazine"] = json::object();
    json leveling = kConfig;
    leveling["autoLevelingConfig"] = {{"enabled", true}};
    json long_id = kConfig;
    long_id["fileId"] = std::string(256, 'a');
    // Most frames break one rule and are otherwise well formed, so the message shows which check
    // refused them. The five-byte frame announces 9 bytes of metadata but brings 2. In
    // {"fileId":x} the braces balance, so the parser reports the x, the 11th byte counted from 1.
    // Chunk indexes start at 0: of 4 chunks the last is 3, so index 4 is out of range and index 2
    // cannot be isLast. The string with an embedded NUL needs its explicit length of 12, or it
    // would end after <svg>.
    const Case cases[] = {
        {std::string("\x02\x00", 2), kSvg, kInvalidFrameLength},
        {toolpath_frame(3, std::string(), "solid"), kStl, kInvalidMetadataLength},
        {std::string("\x00\x00\x09{}", 5), kSvg, kInvalidMetadataLength},
        {toolpath_frame(0, kConfig, ""), kSvg, kEmptyChunk},
        {toolpath_frame(0, std::string("{\"fileId\":"), "<svg/>"), kSvg, "Unbalanced JSON"},
        {toolpath_frame(0, std::string("{\"fileId\":x}"), "<svg/>"), kSvg, "Invalid JSON at byte 11"},
        {toolpath_frame(0, deep_metadata(), "<svg/>"), kSvg, "JSON nesting exceeds 32 levels"},
        {toolpath_frame(2, chunk_meta(0, 257, kConfig), "<svg"), kSvg, kInvalidChunkNumbers},
        {toolpath_frame(3, json{{"chunkIndex", 1.5}, {"totalChunks", 4}, {"toolConfig", kConfig}}, "s"), kStl,
         kInvalidChunkNumbers},
        {toolpath_frame(3, chunk_meta(4, 4, kConfig), "s"), kStl, kInvalidChunkNumbers},
        {toolpath_frame(3, json{{"chunkIndex", 0}, {"toolConfig", kConfig}}, "s"), kStl, kChunkMembersApart},
        {toolpath_frame(2, json{{"toolConfig", kConfig}}, "<svg"), kSvg, "Missing chunkIndex"},
        {toolpath_frame(3, json{{"chunkIndex", 1}, {"totalChunks", 4}, {"isFirst", true}, {"toolConfig", kConfig}},
                        "s"),
         kStl, kChunkFlagsDisagree},
        {toolpath_frame(3, json{{"chunkIndex", 2}, {"totalChunks", 4}, {"isLast", true}, {"toolConfig", kConfig}},
                        "s"),
         kStl, kChunkFlagsDisagree},
        {toolpath_frame(3, chunk_meta(1, 4, kConfig), "s"), kStl, kChunkZeroFirst},
        {toolpath_frame(0, kConfig, "<svg>\xff</svg>"), kSvg, kSvgNotUtf8},
        {toolpath_frame(0, kConfig, std::string("<svg>\0</svg>", 12)), kSvg, kSvgNotUtf8},
        {toolpath_frame(0, json{{"operation", "cut"}}, "<svg/>"), kSvg, "Missing or invalid fileId"},
        {toolpath_frame(0, long_id, "<svg/>"), kSvg, kInvalidFileId},
        {toolpath_frame(0, json::array({1}), "<svg/>"), kSvg, kConfigNotObject},
        {toolpath_frame(3, json{{"toolConfig", kConfig}, {"fileId", "other"}}, "s"), kStl, kChunkFileIdDiffers},
        {toolpath_frame(0, leveling, "<svg/>"), kSvg, kAutoLevelingUnsupported},
        {toolpath_frame(0, paired_magazine, "<svg/>"), kSvg, kInlayNeedsFiles},
        {toolpath_frame(4, kConfig, std::string(kMaxToolpathInputBytes + 1, 's')), kStl, kInputTooLarge},
    };
    for (const Case& c : cases) {
        ToolpathGateway g;
        g.f.register_user(1, "tok-bad-frames", "maker");
        g.send(1, c.frame);
        // The error code follows the format as well: SVG refusals use one code, STL refusals
        // another. The type is a char pointer, so one side is made a std::string to compare text
        // and not addresses.
        EXPECT_EQ(g.last(1), error_reply(c.type, c.type == std::string(kSvg) ? "23130001" : "23230002", c.message))
            << c.message;
        EXPECT_EQ(g.cloud.offers, 0) << c.message;
        // No assembly was left: a later chunk 1 still needs its chunk 0.
        g.send(1, toolpath_frame(3, chunk_meta(1, 2, kConfig), "s"));
        EXPECT_EQ(g.last(1)["message"], kChunkZeroFirst) << c.message;
    }
}

// Sends chunks 0, 2 and 1 over two connections that share one token. The assembly belongs to the
// login, so either connection can add to it, and refused chunks in between must leave the stored
// ones usable.
TEST(ToolpathUpload, ChunksOutOfOrderFromTwoConnectionsReachTheServiceAsSent) {
    ToolpathGateway g;
    g.f.login(1, "tok-chunks");
    g.f.login(2, "tok-chunks");
    // The middle part holds bytes that are not text, among them a NUL, and is built with an
    // explicit length so that the NUL counts. It shows that STL input is passed on byte for byte.
    const std::string parts[] = {"solid part\n", std::string("\x01\xff\x00", 3), "endsolid\n"};
    g.send(1, toolpath_frame(3, chunk_meta(0, 3, kConfig), parts[0]), 40);
    const json first = g.last(1);
    ASSERT_EQ(first["type"], "FILE_UPLOAD_PROGRESS") << first.dump();
    const std::string trace_id = first["data"]["traceId"];
    EXPECT_EQ(trace_id.size(), 32u);
    EXPECT_EQ(first["data"]["chunk"], 1);
    g.f.advance(std::chrono::milliseconds(500));
    g.send(2, toolpath_frame(3, chunk_meta(2, 3, kConfig), parts[2]));
    // Progress counts the chunks received, 2 of 3, while the chunk member is the index plus one.
    // That is why the repeat of index 2 below reports chunk 3 although only two chunks are stored.
    EXPECT_EQ(g.last(2)["data"]["progress"], 200.0 / 3.0);
    // A repeated chunk with the same bytes is answered again; other bytes are refused.
    g.send(2, toolpath_frame(3, chunk_meta(2, 3, kConfig), parts[2]));
    EXPECT_EQ(g.last(2)["data"]["chunk"], 3);
    g.send(2, toolpath_frame(3, chunk_meta(2, 3, kConfig), "endsolid!\n"));
    EXPECT_EQ(g.last(2), error_reply(kStl, "23230002", kDuplicateChunk));
    // Chunk 1 has not been stored yet, so this refusal comes from the changed operation and not
    // from a duplicate index. The same index is accepted later with the original configuration.
    json changed = kConfig;
    changed["operation"] = "pocket";
    g.send(1, toolpath_frame(3, chunk_meta(1, 3, changed), parts[1]));
    EXPECT_EQ(g.last(1), error_reply(kStl, "23230002", kChunkMetadataChanged));
    EXPECT_TRUE(g.cloud.accepted.empty());

    g.f.advance(std::chrono::milliseconds(500));
    g.send(1, toolpath_frame(3, chunk_meta(1, 3, kConfig), parts[1]));
    // The missing chunk completes the upload and starts the request at once. The input is joined
    // by index, not in the order of arrival, and the trace id is the one given out with chunk 0.
    ASSERT_EQ(g.cloud.accepted.size(), 1u) << g.last(1).dump();
    const ToolpathRequest& request = g.cloud.accepted[0];
    EXPECT_EQ(request.input, parts[0] + parts[1] + parts[2]);
    EXPECT_EQ(request.kind, "stl");
    EXPECT_EQ(request.fileId, "drawing-7");
    EXPECT_EQ(request.token, "tok-chunks");
    EXPECT_EQ(request.traceId, trace_id);
    EXPECT_EQ(json::parse(request.toolConfig), kConfig);
    // From the start of chunk 0 (40 ms before it arrived) to the last chunk.
    EXPECT_EQ(request.browserUploadMs, 1040u);
    // Both connections of the login see the generation start; nothing was stored yet.
    for (const std::uint64_t connection : {1u, 2u}) {
        const auto stages = g.of_type(connection, "CNC_STAGE");
        ASSERT_EQ(stages.size(), 1u) << connection;
        EXPECT_EQ(stages[0]["data"]["stage"], "generation");
        EXPECT_EQ(stages[0]["data"]["traceId"], trace_id);
    }
}

// Covers the two uploads that need no further frame: a whole file, and a chunk that is number 0 of
// 1. The first also shows which values are filled in when the configuration omits them.
TEST(ToolpathUpload, WholeUploadsAndSingleChunksStartAtOnce) {
    ToolpathGateway g;
    g.f.login(1, "tok-whole");
    json paired = {{"fileId", "inlay-1"}, {"operation", "v_inlay"}, {"inlaySide", "both"},
                   {"inlayParameters", {{"rpm", 12000}}}};
    g.send(1, toolpath_frame(0, paired, "<svg/>"));
    ASSERT_EQ(g.cloud.accepted.size(), 1u) << g.last(1).dump();
    const json sent = json::parse(g.cloud.accepted[0].toolConfig);
    // Only rpm was given, and it arrives as spindleSpeed; the diameters, feeds and depth are
    // defaults. A change to those defaults has to be made here too.
    EXPECT_EQ(sent["firstToolDiameter"], 3.175);
    EXPECT_EQ(sent["secondToolDiameter"], 3.175);
    EXPECT_EQ(sent["spindleSpeed"], 12000.0);
    EXPECT_EQ(sent["feedRate"], 500.0);
    EXPECT_EQ(sent["zFeedRate"], 150.0);
    EXPECT_EQ(sent["depthPerPass"], 0.5);
    EXPECT_EQ(g.cloud.accepted[0].kind, "svg");

    // A single chunk supersedes the running generation.
    g.send(1, toolpath_frame(3, chunk_meta(0, 1, kConfig), "solid"));
    ASSERT_EQ(g.cloud.accepted.size(), 2u);
    EXPECT_EQ(g.cloud.cancelled, std::vector<std::uint64_t>{g.cloud.accepted[0].id});
    // The error for the replaced job has the SVG type of that job, although the frame that
    // replaced it was STL.
    const auto errors = g.of_type(1, "DEVICE_CONTROL_HANDLE_SVG");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with(kSupersededByRequest));
    // Comparing the whole reply also shows that a single chunk gets no traceId in its progress,
    // unlike chunk 0 of a longer upload.
    EXPECT_EQ(g.last(1), json::parse(R"({"code":"23040001","data":{"chunk":1,"fileId":"drawing-7","progress":100.0,
        "totalChunks":1},"status":"progress","type":"FILE_UPLOAD_PROGRESS"})"));
}

TEST(ToolpathUpload, AFifthBusyLoginIsRefusedWhileABusyOneMayReplaceItsOwn) {
    ToolpathGateway g;
    for (std::uint64_t c = 1; c <= 5; ++c) g.f.login(c, "tok-busy-" + std::to_string(c));
    for (std::uint64_t c = 1; c <= 4; ++c) {
        // Odd logins send a whole file and are generating; even ones send chunk 0 of 2 and hold an
        // unfinished upload. Both kinds take up one of the four places.
        g.send(c, toolpath_frame(c % 2 ? 0 : 2, c % 2 ? kConfig : chunk_meta(0, 2, kConfig), "<svg/>"));
    }
    g.send(5, toolpath_frame(0, kConfig, "<svg/>"));
    EXPECT_EQ(g.last(5), error_reply(kSvg, "23130001", kGenerationCapacity));
    g.send(1, toolpath_frame(0, kConfig, "<svg/>"));
    EXPECT_EQ(g.of_type(1, "CNC_STAGE").size(), 2u);
    // Logins 1 and 3 account for two requests and the replacement by login 1 for the third; the
    // unfinished uploads of 2 and 4 were not offered.
    EXPECT_EQ(g.cloud.accepted.size(), 3u);
}

// Follows the count of offers: one when the frame arrives, one for each of two ticks while the
// service declines, and one on the tick that succeeds. The last tick must add none, which shows
// that an accepted request leaves the queue.
TEST(ToolpathUpload, RequestsTheServiceCannotTakeYetAreOfferedAgain) {
    ToolpathGateway g;
    g.f.login(1, "tok-offer");
    g.cloud.accept = false;
    g.send(1, toolpath_frame(0, kConfig, "<svg/>"));
    EXPECT_EQ(g.cloud.offers, 1);
    g.f.tick();
    g.f.tick();
    EXPECT_EQ(g.cloud.offers, 3);
    g.cloud.accept = true;
    g.f.tick();
    g.f.tick();
    EXPECT_EQ(g.cloud.offers, 4);
    ASSERT_EQ(g.cloud.accepted.size(), 1u);
    EXPECT_EQ(g.cloud.accepted[0].input, "<svg/>");
}

// A chunked upload may last longer than the service takes as an upload
// figure; the figure is capped so the request is not refused for good.
TEST(ToolpathUpload, ALongChunkedUploadIsStillAccepted) {
    ToolpathGateway g;
    g.f.login(1, "tok-long");
    // The upload lasts 3,590,000 ms before chunk 0 arrives plus 59,000 ms until chunk 1, 3,649,000
    // ms in all, and is expected to be reported as the maximum.
    g.send(1, toolpath_frame(2, chunk_meta(0, 2, kConfig), "<svg>"), 3'590'000);
    g.f.advance(std::chrono::seconds(59));
    g.send(1, toolpath_frame(2, chunk_meta(1, 2, kConfig), "</svg>"));
    ASSERT_EQ(g.cloud.accepted.size(), 1u);
    EXPECT_EQ(g.cloud.accepted[0].browserUploadMs, kMaxToolpathBrowserUploadMs);
    EXPECT_EQ(g.cloud.offers, 1);
}

// Walks one login through the three states a cancel can meet: nothing running, an unfinished
// upload, and a running generation. The order matters, as each step starts from what the one
// before it left.
TEST(ToolpathUpload, CancelGenerationEndsTheUploadOrTheJob) {
    ToolpathGateway g;
    g.f.login(1, "tok-cancel-gen");
    g.f.text(1, R"({"action":"cancelGeneration"})");
    EXPECT_EQ(g.last(1)["message"], kNothingToCancel);
    g.send(1, toolpath_frame(2, chunk_meta(0, 2, kConfig), "<svg>"));
    g.f.text(1, R"({"action":"cancelGeneration"})");
    EXPECT_EQ(g.last(1), json::parse(R"({"code":"20000001","data":{"operation":"toolpath.cancel","terminal":true},
        "status":"success","type":"OTHER"})"));
    // A cancelled upload is forgotten entirely, so its second chunk is treated as if no chunk 0
    // had come.
    g.send(1, toolpath_frame(2, chunk_meta(1, 2, kConfig), "</svg>"));
    EXPECT_EQ(g.last(1)["message"], kChunkZeroFirst);

    g.send(1, toolpath_frame(0, kConfig, "<svg/>"));
    ASSERT_EQ(g.cloud.accepted.size(), 1u);
    // "cancel" of a login that never registered cancels its generation.
    g.f.text(1, R"({"action":"cancel"})");
    EXPECT_EQ(g.last(1)["data"]["operation"], "toolpath.cancel");
    EXPECT_EQ(g.cloud.cancelled, std::vector<std::uint64_t>{g.cloud.accepted[0].id});
    // The refused chunk above was answered with the SVG type too, so the error of the cancelled
    // job is the last of several.
    const auto errors = g.of_type(1, "DEVICE_CONTROL_HANDLE_SVG");
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back()["message"].get<std::string>().starts_with(kGenerationCancelled));
}

TEST(ToolpathUpload, TaskUploadWaitsForThePendingGeneration) {
    ToolpathGateway g;
    g.f.register_user(1, "tok-task-wait", "maker");
    g.send(1, toolpath_frame(0, kConfig, "<svg/>"));
    // A leading byte 1 marks a G-code task upload. It is refused while a generation is pending,
    // with the type and code of task frames, not those of toolpath frames.
    g.f.event(WebSocketEvent::Kind::binary, 1, "\x01G0 X1");
    EXPECT_EQ(g.last(1), error_reply("DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001",
                                      "Cancel the pending toolpath generation before uploading G-code"));
}

}  // namespace

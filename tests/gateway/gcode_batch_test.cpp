// Batch G-code uploads (binary frames of kind 6) and the merge actions:
// refusals, capacity, the merged task file, its delivery, and the storage
// bounds of the batches.
#include "scripted_host.hpp"
#include "toolpath_frames.hpp"

#include "gateway/gcode_batches.hpp"
#include "gateway/task_file.hpp"
#include "gateway/toolpath_uploads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kBatchError = "GCODE_BATCH_ERROR";

// Builds a well-formed frame of kind 6. The case with broken JSON calls toolpath_frame itself,
// because a json value cannot hold malformed text.
std::string batch_frame(const json& metadata, const std::string& program) {
    return toolpath_frame(6, metadata, program);
}

std::string numbered(std::string prefix, int i) { return prefix.append(std::to_string(i)); }

// Reads in binary mode so that the text can be compared byte for byte with what was sent. A file
// that cannot be opened gives an empty string, which then shows up as a mismatch in the
// comparison.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The three programs differ in what a merge has to handle: kSquare ends in M30, kLine has no
// program end, and kDot makes its first XY move without lifting Z and has no width or height.
const std::string kSquare = "G21\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F200\nG1 X10 F600\nG1 Y10\nG1 X0\nG1 Y0\nG0 Z5\nM30\n";
const std::string kLine = "G21\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-0.5 F200\nG1 X20 Y5 F600\nG0 Z5\n";
const std::string kDot = "G21\nG90\nG0 X2 Y3\nG1 Z-2 F100\nG0 Z5\n";

const json kMergeRequest = {{"action", "mergeGcodeBatch"},
                            {"data",
                             {{"batchId", "board-1"},
                              {"mode", "APPLY_CLIENT_OFFSET"},
                              {"board", {{"width", 100}, {"height", 80}}},
                              {"layout", {{"offsetX", 5}, {"offsetY", 5}}}}}};

TEST(GcodeBatch, BadFramesAreRefusedAndStoreNothing) {
    struct Case {
        std::string frame;
        std::string message;
    };
    // The strings with a zero byte are given their length, 3 or 7, because a string built from a
    // plain literal would stop at that byte. Both three-byte frames end before any metadata. A
    // chunk field is refused even when it describes a single or first chunk, and a zero byte
    // counts as bad text although it is valid UTF-8. An id of 256 characters is one more than the
    // length byte of the merged-program message can express. In {"batchId":} the closing brace is
    // the 12th byte, counted from one.
    const Case cases[] = {
        {"\x06", kBatchFrameTooShort},
        {std::string("\x06\x00\x00", 3), kBatchMetadataLength},
        {std::string("\x06\x00\x01", 3), kBatchMetadataLength},
        {batch_frame(json{{"batchId", "b1"}, {"totalChunks", 1}}, kDot), kBatchChunked},
        {batch_frame(json{{"chunkIndex", 0}}, kDot), kBatchChunked},
        {batch_frame(json{{"batchId", "b1"}}, "G0 X1\xff\n"), kBatchNotUtf8},
        {batch_frame(json{{"batchId", "b1"}}, std::string("G0 X1\0\n", 7)), kBatchNotUtf8},
        {batch_frame(json{{"batchId", std::string(256, 'b')}}, kDot), kBatchIdTooLong},
        {toolpath_frame(6, std::string("{\"batchId\":}"), kDot), "Invalid JSON at byte 12"},
    };
    // A new fixture for each case keeps the check below honest: nothing from an earlier frame can
    // be found or hide a stored one.
    for (const Case& c : cases) {
        GatewayFixture f;
        f.login(1, "tok-batch-bad");
        f.event(WebSocketEvent::Kind::binary, 1, c.frame);
        EXPECT_EQ(f.sent_to(1).back(), error_reply(kBatchError, "23530001", c.message)) << c.message;
        // Several of the bad frames name "b1", so BATCH_NOT_FOUND here shows that the refusal did
        // not leave an empty batch behind.
        f.text(1, R"({"action":"mergeGcodeBatch","batchId":"b1"})");
        EXPECT_EQ(f.sent_to(1).back()["code"], "23530002") << c.message;
        EXPECT_EQ(f.sent_to(1).back()["data"]["errors"][0]["code"], "BATCH_NOT_FOUND");
    }
}

TEST(GcodeBatch, BatchesAndFilesHaveTheirCapacity) {
    GatewayFixture f;
    f.login(1, "tok-batch-capacity");
    // Fills the login with b0 to b63, one file in each. The upload of b64 after it is the 65th
    // batch and is refused.
    for (int i = 0; i < 64; ++i) {
        f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", numbered("b", i)}}, kDot));
    }
    EXPECT_EQ(f.sent_to(1).back()["code"], "23500002");
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", "b64"}}, kDot));
    EXPECT_EQ(f.sent_to(1).back(), error_reply(kBatchError, "23530001", kBatchCapacity));
    // Starts at 1 because b0 already holds the file from the first loop: 1 + 511 makes 512, and
    // f512 is then the 513th.
    for (int i = 1; i < 512; ++i) {
        f.event(WebSocketEvent::Kind::binary, 1,
                batch_frame(json{{"batchId", "b0"}, {"fileId", numbered("f", i)}}, kDot));
    }
    EXPECT_EQ(f.sent_to(1).back()["code"], "23500002");
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", "b0"}, {"fileId", "f512"}}, kDot));
    EXPECT_EQ(f.sent_to(1).back(), error_reply(kBatchError, "23530001", kBatchFileCapacity));
    // Replacing one of the 512 is still accepted.
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", "b0"}, {"fileId", "f7"}}, kSquare));
    EXPECT_EQ(f.sent_to(1).back()["code"], "23500002");
    // f7 held the five-line kDot before, so nine rows show that the reply describes the new
    // program.
    EXPECT_EQ(f.sent_to(1).back()["data"]["rows"], 9);
}

TEST(GcodeBatch, AMergedBatchBecomesTheLoginsBatchTaskFile) {
    GatewayFixture f;
    f.register_user(1, "tok-batch-merge", "maker");
    f.login(2, "tok-batch-other");
    f.event(WebSocketEvent::Kind::binary, 1,
            batch_frame(json{{"batchId", "board-1"}, {"fileId", "square"}, {"fileName", "square.nc"}}, kSquare));
    const json saved = f.sent_to(1).back();
    ASSERT_EQ(saved["code"], "23500002") << saved.dump();
    EXPECT_EQ(saved["data"]["fileName"], "square.nc");
    // The bounds cover X and Y alone; the Z moves of kSquare, from -1 to 5, do not appear in them.
    EXPECT_EQ(saved["data"]["boundsLocal"], json::parse(R"({"maxX":10.0,"maxY":10.0,"minX":0.0,"minY":0.0,"valid":true})"));
    // Without batchId the file goes into the current batch.
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"fileId", "line"}}, kLine));
    EXPECT_EQ(f.sent_to(1).back()["data"]["batchId"], "board-1");
    // Metadata that is valid JSON but not an object is accepted and treated as giving no fields:
    // the batch is the current one and the file id is made up. As the third file it appears as
    // "file-3" in the merged text.
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json::array({1}), kDot));
    const json defaulted = f.sent_to(1).back();
    EXPECT_TRUE(defaulted["data"]["fileId"].get<std::string>().starts_with("file-")) << defaulted.dump();
    EXPECT_EQ(defaulted["data"]["batchId"], "board-1");

    // The places follow from the bounds and the gap of 5. The square keeps X 0 to 10, the line
    // starts at 10 + 5 = 15 and ends at 35, and the dot lands at 35 + 5 = 40. The dot was drawn at
    // X2 Y3, so its offsets are 40 - 2 = 38 and 0 - 3 = -3.
    f.text(1, kMergeRequest.dump());
    const json merged = f.sent_to(1).back();
    ASSERT_EQ(merged["code"], "23500003") << merged.dump();
    EXPECT_EQ(merged["data"]["fileKind"], "BATCH_MERGED_GCODE");
    EXPECT_EQ(merged["data"]["placements"].size(), 3u);
    const std::string name = merged["data"]["fileName"];
    // The hex digits and the number in the name are matched by shape, so the file is then opened
    // by the name from the reply.
    EXPECT_TRUE(std::regex_match(name, std::regex("batch-gcode-merged-[0-9a-f]{24}-[0-9]+\\.gcode"))) << name;
    // The expected text shows what a merge does to an item. G21 and G90 move to the common
    // heading, and M30 is dropped, since it would end the program before the next item. The added
    // G0 Z5.000000 lifts the tool before kDot's first XY move. Z and F words stay as uploaded.
    const std::string text = read(f.tasks.path() / name);
    // Laid out left to right 5 mm apart on the board, each item shifted to its place.
    EXPECT_EQ(text, "; driver generated batch merged G-code\n; batchId: board-1\n; mode: APPLY_CLIENT_OFFSET\n"
              "G21\nG90\nG17\nG94\n\n"
              "; BEGIN ITEM square file=square.nc mode=APPLY_CLIENT_OFFSET offsetX=0.000000 offsetY=0.000000\n"
              "M5\nG0 Z5.000000\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F200\nG1 X10 F600\nG1 Y10\nG1 X0\nG1 Y0\nG0 Z5\n"
              "G0 Z5.000000\nM5\n; END ITEM square\n\n"
              "; BEGIN ITEM line file=line.gcode mode=APPLY_CLIENT_OFFSET offsetX=15.000000 offsetY=0.000000\n"
              "M5\nG0 Z5.000000\nG0 Z5\nG0 X15 Y0\nG1 Z-0.5 F200\nG1 X35 Y5 F600\nG0 Z5\nG0 Z5.000000\nM5\n"
              "; END ITEM line\n\n"
              "; BEGIN ITEM file-3 file=file-3.gcode mode=APPLY_CLIENT_OFFSET offsetX=38.000000 offsetY=-3.000000\n"
              "M5\nG0 Z5.000000\nG0 X40 Y0\nG1 Z-2 F100\nG0 Z5\nG0 Z5.000000\nM5\n; END ITEM file-3\n\n"
              "M5\nM2\n; Bounds: 0.000000 0.000000 40.000000 10.000000\n");

    f.text(1, R"({"action":"getMergedGcode"})");
    ASSERT_EQ(f.binaries_to(1).size(), 1u) << f.sent_to(1).back().dump();
    // The message starts with the length of the batch id, 7 for "board-1", then the id, a byte of
    // value 1 and the text exactly as it is in the file.
    std::string expected(1, '\x07');
    expected.append("board-1").append(1, '\x01').append(text);
    EXPECT_EQ(f.binaries_to(1)[0], expected);
    // Another login has no batch of that name.
    f.text(2, kMergeRequest.dump());
    EXPECT_EQ(f.sent_to(2).back()["data"]["errors"][0]["code"], "BATCH_NOT_FOUND");
    f.text(2, R"({"action":"getMergedGcode","batchId":"board-1"})");
    EXPECT_EQ(f.sent_to(2).back()["message"], kMergedNotFound);
    EXPECT_TRUE(f.binaries_to(2).empty());

    // A task upload takes the default file type: the merged program is no longer offered.
    f.event(WebSocketEvent::Kind::binary, 1, "\x01G0 X1");
    f.text(1, R"({"action":"getMergedGcode"})");
    EXPECT_EQ(f.sent_to(1).back(), error_reply(kBatchError, "23530001", kMergedNotFound));
}

// The gateway holds no copy of the merged program: "getMergedGcode" sends
// the task file as it is on disk, and refuses once it is gone.
TEST(GcodeBatch, TheMergedProgramIsSentFromItsTaskFile) {
    GatewayFixture f;
    f.login(1, "tok-batch-disk");
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", "disk"}, {"fileId", "square"}}, kSquare));
    // Mode, board and layout are left out, and the merge still succeeds.
    f.text(1, R"({"action":"mergeGcodeBatch","data":{"batchId":"disk"}})");
    const json merged = f.sent_to(1).back();
    ASSERT_EQ(merged["code"], "23500003") << merged.dump();
    const fs::path path = f.tasks.path() / merged["data"]["fileName"].get<std::string>();
    const std::string text = read(path);
    f.text(1, R"({"action":"getMergedGcode"})");
    ASSERT_EQ(f.binaries_to(1).size(), 1u) << f.sent_to(1).back().dump();
    // The literal is split because a hex escape takes in all the hex digits after it: in
    // "\x04disk" the "d" would become part of the escape.
    EXPECT_EQ(f.binaries_to(1)[0], std::string("\x04" "disk\x01") + text);

    fs::remove(path);
    f.text(1, R"({"action":"getMergedGcode"})");
    // The error differs from kMergedNotFound: the gateway still knows of a merged program, but its
    // file cannot be read.
    EXPECT_EQ(f.sent_to(1).back(), error_reply(kBatchError, "23530001", kCannotReadTaskFile));
    EXPECT_EQ(f.binaries_to(1).size(), 1u);
}

TEST(GcodeBatch, MergesThatFindProblemsStoreNothing) {
    GatewayFixture f;
    f.login(1, "tok-batch-problems");
    f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", "arc"}}, "G0 X0 Y0\nG2 X5 Y5 I2 J2\n"));
    EXPECT_EQ(f.sent_to(1).back()["data"]["errors"][0]["code"], "UNSUPPORTED_GCODE");
    f.text(1, R"({"action":"mergeGcodeBatch","data":{"batchId":"arc"}})");
    const json refused = f.sent_to(1).back();
    EXPECT_EQ(refused["code"], "23530002") << refused.dump();
    EXPECT_EQ(refused["data"]["batchId"], "arc");
    EXPECT_FALSE(refused["data"]["errors"].empty());
    // An unknown mode is an error of the request and gets 23530001 with one message, while
    // problems found in the programs get 23530002 with a list of errors.
    f.text(1, R"({"action":"mergeGcodeBatch","data":{"batchId":"arc","mode":"SPIRAL"}})");
    EXPECT_EQ(f.sent_to(1).back(), error_reply(kBatchError, "23530001", "Invalid batch merge mode"));
    f.text(1, R"({"action":"getMergedGcode"})");
    EXPECT_EQ(f.sent_to(1).back()["message"], kMergedNotFound);
    // The task directory may not exist at this point, and fs::is_empty throws for a missing path,
    // so existence is tested first.
    EXPECT_FALSE(fs::exists(f.tasks.path()) && !fs::is_empty(f.tasks.path()));
}

TEST(GcodeBatch, AMergeWaitsForTheLoginsToolpathWork) {
    ToolpathGateway g;
    g.f.login(1, "tok-batch-toolpath");
    g.send(1, toolpath_frame(0, json{{"fileId", "d"}}, "<svg/>"));
    g.f.event(WebSocketEvent::Kind::binary, 1, batch_frame(json{{"batchId", "b"}}, kDot));
    // A merge of one kDot in this mode succeeds in the storage test below, so what stops it here
    // is the toolpath work begun by the SVG frame.
    g.f.text(1, R"({"action":"mergeGcodeBatch","batchId":"b","mode":"KEEP_ORIGINAL_COORDS"})");
    EXPECT_EQ(g.last(1), error_reply(kBatchError, "23530001", kMergeDuringGeneration));
}

TEST(GcodeBatchStorage, BatchesAndMergedTextsStayWithinTheirBounds) {
    ScriptedHost host;
    ToolpathRecords toolpaths;
    const std::uint64_t dot = kDot.size();  // stored as sent: LF-ended, no blank lines
    // The limits are bytes in one batch, bytes in all batches together and bytes of a merged text.
    // kDot has 35 bytes, so a batch may hold 70 and all of them 105, and reaching a limit exactly
    // is allowed.
    GcodeBatches batches(host, toolpaths, BatchLimits{2 * dot, 3 * dot, 400});
    // The reply is in host.sent by the time upload returns, so the last entry belongs to this
    // call.
    const auto upload = [&](const json& metadata, const std::string& program) {
        std::string bytes = batch_frame(metadata, program);
        batches.upload(1, "scope-1", bytes);
        return host.sent.back();
    };
    EXPECT_EQ(upload(json{{"batchId", "a"}, {"fileId", "1"}}, kDot)["code"], "23500002");
    EXPECT_EQ(upload(json{{"batchId", "a"}, {"fileId", "2"}}, kDot)["code"], "23500002");
    // A third file would bring the total to 105, which the overall limit allows; it is the batch
    // limit of 70 that refuses it.
    EXPECT_EQ(upload(json{{"batchId", "a"}, {"fileId", "3"}}, kDot), error_reply(kBatchError, "23530001",
                                                                                  kBatchStorageFull));
    // A replacement counts only the difference.
    EXPECT_EQ(upload(json{{"batchId", "a"}, {"fileId", "2"}}, kDot)["code"], "23500002");
    EXPECT_EQ(upload(json{{"batchId", "b"}, {"fileId", "1"}}, kDot)["code"], "23500002");
    // Two files in "a" and one in "b" make 105. The refused third file and the replacement added
    // nothing, and batch "c" would have needed 140.
    EXPECT_EQ(batches.stored_bytes(), 3 * dot);
    EXPECT_EQ(upload(json{{"batchId", "c"}, {"fileId", "1"}}, kDot), error_reply(kBatchError, "23530001",
                                                                                  kBatchStorageFull));
    // Forgetting a login's batches gives their bytes back.
    batches.clear("scope-1");
    EXPECT_EQ(batches.stored_bytes(), 0u);

    // A merged text over its bound is refused before anything is written.
    GcodeBatches bounded(host, toolpaths, BatchLimits{kMaxBatchBytes, kMaxStoredBatchBytes, 2 * dot});
    // The upload limits are the normal ones here, so both files are stored and the merged text
    // alone can go over its 70 bytes. Two kDots are already 70, before the heading and the item
    // comments are added.
    for (const char* id : {"1", "2"}) {
        std::string bytes = batch_frame(json{{"batchId", "m"}, {"fileId", id}}, kDot);
        bounded.upload(1, "scope-1", bytes);
        EXPECT_EQ(host.sent.back()["code"], "23500002");
    }
    bounded.action(1, "scope-1", json{{"action", "mergeGcodeBatch"}, {"mode", "KEEP_ORIGINAL_COORDS"}},
                   "mergeGcodeBatch");
    EXPECT_EQ(host.sent.back(), error_reply(kBatchError, "23530001", kMergedTooLarge));
    EXPECT_TRUE(fs::is_empty(host.directory.path()));

    // Anything running on the machine keeps the task files as they are.
    GcodeBatches roomy(host, toolpaths);
    std::string small = batch_frame(json{{"batchId", "m"}}, kDot);
    roomy.upload(1, "scope-2", small);
    // The host's lock stands for a busy machine. The same request is sent again after it is
    // released, which shows that the refusal kept the batch.
    host.locked = true;
    roomy.action(1, "scope-2", json{{"action", "mergeGcodeBatch"}, {"mode", "KEEP_ORIGINAL_COORDS"}},
                 "mergeGcodeBatch");
    EXPECT_EQ(host.sent.back(), error_reply(kBatchError, "23530001", kMergeMachineActive));
    host.locked = false;
    roomy.action(1, "scope-2", json{{"action", "mergeGcodeBatch"}, {"mode", "KEEP_ORIGINAL_COORDS"}},
                 "mergeGcodeBatch");
    EXPECT_EQ(host.sent.back()["code"], "23500003") << host.sent.back().dump();
    // One host serves all three GcodeBatches, so this list covers the whole test: a single entry,
    // although three merges were requested.
    EXPECT_EQ(host.discarded, std::vector<std::uint64_t>{1});
    // The merge also makes "batch" the default file type of the scope, so its program is the one
    // selected afterwards.
    EXPECT_EQ(host.files["scope-2"].default_type, "batch");
}

}  // namespace

// A merged batch on the simulated board: a carve of file type "batch"
// streams exactly the prepared merged program, and a merge waits for an
// unlock to finish.
#include "board_gateway.hpp"

#include "gateway/gcode_batches.hpp"
#include "gcode/program_normalization.hpp"
#include "toolpath_frames.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// Puts the program into batch "plate". The merge request further down names no batch, so it relies
// on these uploads having made "plate" the current one.
std::string batch_file(const std::string& file_id, const std::string& program) {
    return toolpath_frame(6, json{{"batchId", "plate"}, {"fileId", file_id}}, program);
}

TEST(GcodeBatchBoard, CarvesTheMergedProgramAndMergesWaitForAnUnlock) {
    BoardGateway g;
    g.f.register_user(1, "tok-batch-board", "owner");
    g.connect(1);
    g.f.event(WebSocketEvent::Kind::binary, 1, batch_file("a", "G21\nG90\nG0 X1 Y1\nG1 Z-0.2 F300\nG1 X4 F900\n"));
    g.f.event(WebSocketEvent::Kind::binary, 1, batch_file("b", "G0 X0 Y0\nG1 Z-0.3 F300\nG1 Y3 F900\n"));
    g.f.event(WebSocketEvent::Kind::binary, 1, batch_file("c", "G0 X2 Y2\nG1 Z-0.1 F300\nG1 X3 Y3 F900\n"));
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23500002") << g.f.sent_to(1).back().dump();

    const json merge = {{"action", "mergeGcodeBatch"},
                        {"data",
                         {{"mode", "APPLY_CLIENT_OFFSET"},
                          {"board", {{"width", 60}, {"height", 40}}},
                          {"layout", {{"offsetX", 2}, {"offsetY", 2}}}}}};
    g.f.text(1, merge.dump());
    const json merged = g.f.sent_to(1).back();
    ASSERT_EQ(merged["code"], "23500003") << merged.dump();
    g.f.text(1, R"({"action":"getMergedGcode"})");
    ASSERT_EQ(g.f.binaries_to(1).size(), 1u);
    const std::string message = g.f.binaries_to(1)[0];
    // The message is one length byte, the batch id and one more byte before the program text, so 1
    // + 5 + 1 = 7 bytes are cut off here.
    const std::string text = message.substr(1 + std::string("plate").size() + 1);
    // The merged text also has comments and blank lines, so the lines the board receives are
    // compared with its normalized form, not with the raw text.
    const std::vector<std::string> program = normalize_gcode(text, 127);

    // The board's list also holds what it received before the carve. This count marks where the
    // carve's own lines begin.
    const std::size_t before = g.board.received_lines().size();
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"carve","data":{"fileType":"batch"}})");
    const json started = g.f.sent_to(1).back();
    ASSERT_EQ(started["code"], "23300001") << started.dump();
    // The carve request gives a file type and no name, so the name in the reply shows which file
    // was picked.
    EXPECT_EQ(started["data"]["fileName"], merged["data"]["fileName"]);
    ASSERT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(30)))
        << json(g.f.sent_to(1)).dump();
    const std::vector<std::string> lines = g.board.received_lines();
    const std::vector<std::string> streamed(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(streamed, program);

    // A merge never replaces the task files while an unlock is in progress.
    g.board.raise_alarm(9);
    ASSERT_TRUE(g.until([&] { return g.f.machine.snapshot().status && g.f.machine.snapshot().status->state == "Alarm"; }));
    g.f.text(1, R"({"action":"unlock"})");
    // Checked before any waiting: the refusal below tests the unlock only if it is still under way
    // when the merge arrives.
    ASSERT_TRUE(g.f.machine.unlocking());
    g.f.text(1, merge.dump());
    EXPECT_EQ(g.f.sent_to(1).back(), error_reply("GCODE_BATCH_ERROR", "23530001", kMergeMachineActive));
    // An unlock can report "progress" first, so the wait ends at the first last reply with another
    // status, whichever outcome that is.
    ASSERT_TRUE(g.until([&] {
        const auto replies = g.of_type(1, "DEVICE_CONTROL_UNLOCK");
        return !replies.empty() && replies.back()["status"] != "progress";
    }, std::chrono::seconds(20)));
    g.f.text(1, R"({"action":"getMergedGcode"})");
    EXPECT_EQ(g.f.binaries_to(1).back(), message) << "the refused merge left the merged program";
}

}  // namespace

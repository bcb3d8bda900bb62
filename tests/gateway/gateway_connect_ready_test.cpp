// The connect reply tells the browser that the machine can be used: a carve
// or a jog sent the moment it arrives is accepted, whatever the board does
// when its port opens.
#include "board_gateway.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

struct Board {
    const char* name;
    bool reset_on_open;
    double boot_seconds;
};

// A board that keeps running, one that resets when its port opens and
// answers what arrives after its banner, and one that resets like an
// Arduino: deaf while its boot loader runs, then the banner.
const Board kBoards[] = {
    {"steady", false, 0.0},
    {"reset on open", true, 0.0},
    {"boot loader", true, 0.5},
};

// A registered owner with a program uploaded, connected: returns as soon as
// the connect reply is there, in the same pass, as a browser that acts on it
// at once. Null after a test failure.
std::unique_ptr<BoardGateway> connected_on_reply(const Board& board) {
    SimulatedGrblOptions options = BoardGateway::board_options();
    options.reset_on_open = board.reset_on_open;
    options.boot_seconds = board.boot_seconds;
    auto g = std::make_unique<BoardGateway>(options);
    g->f.register_user(1, "tok-ready", "owner");
    EXPECT_TRUE(g->upload(1, "G21\nG90\nG1 X2 F600\nG1 X0 F600\n")) << g->f.sent_to(1).back().dump();
    g->f.text(1, json{{"action", "connect"}, {"port", g->board.device_path()}, {"baudRate", 115200}}.dump());
    const bool replied = g->until([&] { return g->has(1, "DEVICE_STATUS_CHANGE", "21000005"); },
                                  std::chrono::seconds(20));
    EXPECT_TRUE(replied) << json(g->f.sent_to(1)).dump();
    if (!replied) return nullptr;
    g->f.forget_traffic();
    return g;
}

TEST(GatewayConnectReady, ACarveSentOnTheConnectReplyIsAccepted) {
    for (const Board& board : kBoards) {
        SCOPED_TRACE(board.name);
        const std::unique_ptr<BoardGateway> g = connected_on_reply(board);
        ASSERT_TRUE(g);
        g->f.text(1, R"({"action":"carve"})");
        ASSERT_FALSE(g->of_type(1, "DEVICE_CONTROL_CARVE").empty());
        EXPECT_EQ(g->of_type(1, "DEVICE_CONTROL_CARVE").back()["code"], "23300001")
            << g->of_type(1, "DEVICE_CONTROL_CARVE").back().dump();
        EXPECT_TRUE(g->until([&] { return g->has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(20)))
            << json(g->f.sent_to(1)).dump();
    }
}

TEST(GatewayConnectReady, AJogSentOnTheConnectReplyIsAccepted) {
    for (const Board& board : kBoards) {
        SCOPED_TRACE(board.name);
        const std::unique_ptr<BoardGateway> g = connected_on_reply(board);
        ASSERT_TRUE(g);
        g->f.text(1, R"({"action":"jog","direction":"X","size":1,"feedRate":600})");
        ASSERT_FALSE(g->of_type(1, "DEVICE_CONTROL_JOG").empty());
        EXPECT_EQ(g->of_type(1, "DEVICE_CONTROL_JOG").back()["code"], "21100001")
            << g->of_type(1, "DEVICE_CONTROL_JOG").back().dump();
        EXPECT_TRUE(g->until([&] { return g->board_ran("$J="); }));
    }
}

}  // namespace

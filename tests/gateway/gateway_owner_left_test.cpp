// The machine of an owner whose last tab closed while something ran on it:
// let go once it stands idle with no job, so that another user can connect.
// A frame or a Z probe is stopped first (feed hold, then the reset once the
// machine stands); an unlock or a command in flight is let finish; a carve
// runs to its end. Against the simulated board.
#include "board_gateway.hpp"

#include "support/test_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

bool board_got(const SimulatedGrbl& board, std::uint8_t byte) {
    const std::vector<std::uint8_t> bytes = board.realtime_bytes();
    return std::find(bytes.begin(), bytes.end(), byte) != bytes.end();
}

bool answered_ok(const SimulatedGrbl& board, const std::string& line) {
    const std::vector<AnsweredLine> answered = board.answered_lines();
    return std::any_of(answered.begin(), answered.end(),
                       [&](const AnsweredLine& a) { return a.text == line && a.reply == "ok"; });
}

// The owner (connection 1) has gone: every registered browser hears that
// the machine was let go, the port is closed, and the other user
// (connection 2) connects.
void expect_let_go_to_the_other_user(BoardGateway& g) {
    ASSERT_TRUE(g.until([&] { return g.has(2, "DEVICE_STATUS_CHANGE", "21000006"); }, 20s))
        << "board " << g.board.state() << ": " << json(g.f.sent_to(2)).dump();
    EXPECT_FALSE(g.f.machine.native()->IsConnected());
    EXPECT_TRUE(g.board.wait_until([&] { return !g.board.snapshot().port_open; }));
    g.f.forget_traffic();
    ASSERT_NO_FATAL_FAILURE(g.connect(2));
    g.f.text(2, R"({"action":"machineControlResult"})");
    EXPECT_EQ(g.f.sent_to(2).back()["status"], "success") << g.f.sent_to(2).back().dump();
}

// A frame or a Z probe moves the machine when its owner's last tab closes:
// nobody else may stop it (another user is not the owner), so it is stopped
// as a jog is, held and reset once it stands, and the machine is let go.
TEST(GatewayOwnerLeft, AFrameOrAProbeWhoseOwnerLeftIsStoppedThenTheMachineIsLetGo) {
    for (const std::string operation : {"frame", "zProbe"}) {
        SCOPED_TRACE(operation);
        SimulatedGrblOptions options = BoardGateway::board_options();
        options.time_scale = 0.1;
        options.probe_contact_z = -100.0;  // 60 s of probing at F100
        BoardGateway g(options);
        // Rapids of 500 mm/min: each side of the 200 mm frame takes 24 s.
        for (const int setting : {110, 111, 112}) g.board.set_setting(setting, "500");
        g.f.register_user(1, "tok-left-" + operation, "owner");
        g.f.register_user(2, "tok-left-other-" + operation, "other");
        ASSERT_NO_FATAL_FAILURE(g.connect(1));
        ASSERT_TRUE(g.upload(1, "G21\nG90\nG1 X0 Y0 F1000\nG1 X200 Y200\n"));
        ASSERT_TRUE(g.until([&] { return g.f.machine.native()->CanZProbe(); }));
        g.f.text(1, operation == "frame" ? R"({"action":"frame"})"
                                         : R"({"action":"zProbe","plateThickness":10,"maxTravel":150})");
        ASSERT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
        ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; })) << g.board.state();

        g.f.event(WebSocketEvent::Kind::closed, 1);
        EXPECT_TRUE(g.f.machine.native()->IsConnected()) << "not closed under a moving machine";
        ASSERT_NO_FATAL_FAILURE(expect_let_go_to_the_other_user(g));
        // Held, then reset at a standstill: no alarm, the position kept.
        EXPECT_EQ(g.board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
        const SimulatedGrblSnapshot board = g.board.snapshot();
        EXPECT_EQ(board.last_alarm, 0);
        EXPECT_FALSE(board.position_lost);
        if (operation == "zProbe") {
            EXPECT_GT(board.mpos[2], -100.0) << "stopped before it reached the plate";
        }
    }
}

// An unlock, a manual command or a configuration read still in flight when
// the owner's last tab closes is let finish: no feed hold, the board
// answers it, and then the machine is let go.
TEST(GatewayOwnerLeft, AnUnlockOrACommandInFlightIsLetFinishThenTheMachineIsLetGo) {
    struct Case {
        const char* request;
        const char* line;
    };
    const Case cases[] = {
        {R"({"action":"unlock"})", "$X"},
        {R"({"action":"mdi","command":"G4 P0.2"})", "G4 P0.2"},
        {R"({"action":"machineConfigRead"})", "$$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TestClock clock{0.0};
        SimulatedGrblOptions options = BoardGateway::board_options();
        // The board takes a line only once it has answered a status query,
        // so the line stays in flight while the machine's clock stands.
        options.parse_after_status_request = true;
        BoardGateway g(&clock, options);
        g.f.register_user(1, std::string("tok-flight-") + c.line, "owner");
        g.f.register_user(2, std::string("tok-flight-other-") + c.line, "other");
        ASSERT_NO_FATAL_FAILURE(g.connect(1));
        ASSERT_TRUE(g.until([&] { return g.f.machine.native()->CanUnlock(); }));

        g.polling = false;
        g.f.text(1, c.request);
        ASSERT_NE(g.f.sent_to(1).back()["status"], "error") << g.f.sent_to(1).back().dump();
        ASSERT_TRUE(g.board.wait_until([&] { return g.board_ran(c.line); }));
        ASSERT_TRUE(g.f.machine.has_manual_operation()) << "in flight";

        g.f.event(WebSocketEvent::Kind::closed, 1);
        EXPECT_TRUE(g.f.machine.native()->IsConnected()) << "not closed under a command in flight";
        g.polling = true;
        ASSERT_NO_FATAL_FAILURE(expect_let_go_to_the_other_user(g));
        EXPECT_TRUE(answered_ok(g.board, c.line));
        EXPECT_FALSE(board_got(g.board, '!'));
        EXPECT_EQ(g.board.snapshot().last_alarm, 0);
    }
}

// A carve runs to its end without its owner's tab; then the machine is let go.
TEST(GatewayOwnerLeft, ACarveWhoseOwnerLeftRunsToItsEndThenTheMachineIsLetGo) {
    SimulatedGrblOptions options = BoardGateway::board_options();
    options.time_scale = 0.1;  // the carve takes 1.5 s
    BoardGateway g(options);
    g.f.register_user(1, "tok-left-carve", "owner");
    g.f.register_user(2, "tok-left-carve-other", "other");
    ASSERT_NO_FATAL_FAILURE(g.connect(1));
    ASSERT_TRUE(g.upload(1, "G21\nG90\nG1 X50 F200\n"));
    g.f.text(1, R"({"action":"carve"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300001") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; })) << g.board.state();

    g.f.event(WebSocketEvent::Kind::closed, 1);
    EXPECT_TRUE(g.f.machine.active()) << "the carve runs on";
    ASSERT_NO_FATAL_FAILURE(expect_let_go_to_the_other_user(g));
    EXPECT_DOUBLE_EQ(g.board.snapshot().mpos[0], 50.0) << "ran to its end";
    EXPECT_FALSE(board_got(g.board, '!'));
    EXPECT_EQ(g.board.snapshot().resets, 0u);
}

// The owner who comes back while the operation runs keeps the machine.
TEST(GatewayOwnerLeft, TheOwnerComingBackKeepsTheMachine) {
    TestClock clock{0.0};
    SimulatedGrblOptions options = BoardGateway::board_options();
    options.parse_after_status_request = true;
    BoardGateway g(&clock, options);
    g.f.register_user(1, "tok-back", "owner");
    g.f.register_user(2, "tok-back-other", "other");
    ASSERT_NO_FATAL_FAILURE(g.connect(1));
    ASSERT_TRUE(g.until([&] { return g.f.machine.native()->CanSendMDICommand(); }));
    g.polling = false;
    g.f.text(1, R"({"action":"mdi","command":"G4 P0.2"})");
    ASSERT_TRUE(g.board.wait_until([&] { return g.board_ran("G4 P0.2"); }));
    g.f.event(WebSocketEvent::Kind::closed, 1);
    g.f.register_user(3, "tok-back", "owner");
    g.polling = true;
    ASSERT_TRUE(g.until([&] { return answered_ok(g.board, "G4 P0.2") && !g.f.machine.has_manual_operation(); }));
    for (int pass = 0; pass < 20; ++pass) g.pass();
    EXPECT_TRUE(g.f.machine.native()->IsConnected());
    EXPECT_FALSE(g.has(2, "DEVICE_STATUS_CHANGE", "21000006"));
    g.f.text(2, R"({"action":"home"})");
    EXPECT_EQ(g.f.sent_to(2).back()["data"]["message"], "Device is owned by another user");
    g.f.text(3, R"({"action":"machineControlResult"})");
    EXPECT_EQ(g.f.sent_to(3).back()["status"], "success") << g.f.sent_to(3).back().dump();
}

}  // namespace

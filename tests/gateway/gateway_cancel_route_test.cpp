// Where a "cancel" goes while the login's toolpath generation is pending: to
// the machine when it stops the user's own machine that is not at rest, to
// the generation otherwise. Against the simulated board.
#include "board_gateway.hpp"
#include "toolpath_frames.hpp"

#include "support/test_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

const json kDrawing = {{"fileId", "drawing-route"}, {"operation", "cut"}, {"firstToolDiameter", 3}};

bool is_generation_cancel(const json& reply) {
    return reply["type"] == "OTHER" && reply["code"] == "20000001" && reply["data"].is_object() &&
           reply["data"].value("operation", "") == "toolpath.cancel";
}

bool board_got(const SimulatedGrbl& board, std::uint8_t byte) {
    const std::vector<std::uint8_t> bytes = board.realtime_bytes();
    return std::find(bytes.begin(), bytes.end(), byte) != bytes.end();
}

// Starts a generation for the login of `connection`; true when the service took it.
bool start_generation(BoardGateway& g, FakeToolpath& cloud, std::uint64_t connection) {
    const std::size_t before = cloud.accepted.size();
    g.f.event(WebSocketEvent::Kind::binary, connection, toolpath_frame(0, kDrawing, "<svg/>"));
    return cloud.accepted.size() == before + 1;
}

// A jog runs on the board with a generation of the same login pending.
// GRBL answers a jog at once and the motion goes on: the gateway follows
// nothing on the machine. The cancel stops the jog (feed hold, then the
// reset once the machine stands) and the generation stays pending, whether
// the machine's last report shows the jog or still predates it.
TEST(GatewayCancelRoute, ACancelDuringAJogStopsTheJogAndLeavesTheGenerationPending) {
    for (const bool reported : {true, false}) {
        SCOPED_TRACE(reported ? "the last report shows the jog" : "the last report predates the jog");
        FakeToolpath cloud;
        TestClock clock{0.0};
        SimulatedGrblOptions options = BoardGateway::board_options();
        options.time_scale = 0.1;  // the jog takes 12 s
        // The board parses a line only once it has answered a status query:
        // that report predates the line and comes ahead of its "ok".
        options.parse_after_status_request = !reported;
        BoardGateway g(&clock, options, &cloud);
        g.f.register_user(1, "tok-route-jog", "owner");
        ASSERT_NO_FATAL_FAILURE(g.connect(1));
        ASSERT_TRUE(g.until([&] { return g.f.machine.native()->CanJog(); }));
        ASSERT_TRUE(start_generation(g, cloud, 1)) << g.f.sent_to(1).back().dump();

        const CncController& core = *g.f.machine.native();
        g.f.text(1, R"({"action":"jogXYZ","x":200,"feedRate":100})");
        ASSERT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
        if (reported) {
            ASSERT_TRUE(g.until([&] { return core.GetState().state == "Jog" && core.GetRxBufferFill() == 0; }))
                << core.GetState().state;
        } else {
            g.polling = false;
            ASSERT_TRUE(g.board.wait_until([&] { return g.board_ran("$J="); }));
            ASSERT_TRUE(g.poll_status());
            ASSERT_TRUE(poll_until([&] { return core.GetRxBufferFill() == 0; }));
            ASSERT_EQ(core.GetState().state, "Idle") << "the last report predates the jog";
            g.pass();
            g.polling = true;
        }
        ASSERT_TRUE(g.board.state().starts_with("Jog")) << g.board.state();
        ASSERT_FALSE(g.f.machine.has_manual_operation()) << "the jog was answered";

        g.f.forget_traffic();
        g.f.text(1, R"({"action":"cancel"})");
        const json accepted = g.f.sent_to(1).back();
        EXPECT_EQ(accepted["type"], "DEVICE_CONTROL_CARVE_CANCEL") << accepted.dump();
        EXPECT_EQ(accepted["code"], "23300005") << accepted.dump();
        EXPECT_TRUE(cloud.cancelled.empty());
        EXPECT_TRUE(g.board.wait_until([&] { return board_got(g.board, '!'); }));
        EXPECT_TRUE(g.board.wait_until([&] { return !g.board.state().starts_with("Jog"); }, 10s)) << g.board.state();
        EXPECT_TRUE(g.until([&] { return g.has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }))
            << json(g.f.sent_to(1)).dump();
        EXPECT_LT(g.board.snapshot().mpos[0], 200.0);

        // The generation was left pending: "cancelGeneration" ends it now.
        g.f.text(1, R"({"action":"cancelGeneration"})");
        EXPECT_TRUE(is_generation_cancel(g.f.sent_to(1).back())) << g.f.sent_to(1).back().dump();
        EXPECT_EQ(cloud.cancelled, std::vector<std::uint64_t>{cloud.accepted.at(0).id});
    }
}

// The generation is the one cancelled for a login whose machine rests, and
// for a login that does not control the machine (another user owns it and
// jogs or carves): the machine is left as it is.
TEST(GatewayCancelRoute, ACancelOfAGenerationLeavesARestingOrSomeoneElsesMachineAlone) {
    enum class Machine { Resting, AnothersJog, AnothersCarve };
    for (const Machine machine : {Machine::Resting, Machine::AnothersJog, Machine::AnothersCarve}) {
        SCOPED_TRACE(static_cast<int>(machine));
        FakeToolpath cloud;
        BoardGateway g(nullptr, BoardGateway::board_options(), &cloud);
        g.f.register_user(1, "tok-route-owner", "owner");
        g.f.register_user(2, "tok-route-other", "other");
        ASSERT_NO_FATAL_FAILURE(g.connect(1));
        const std::uint64_t canceller = machine == Machine::Resting ? 1 : 2;
        // Started first: no generation starts while a carve runs.
        ASSERT_TRUE(start_generation(g, cloud, canceller)) << g.f.sent_to(canceller).back().dump();
        if (machine == Machine::AnothersCarve) {
            ASSERT_TRUE(g.upload(1, "G21\nG90\nG1 X200 F100\n"));
            g.f.text(1, R"({"action":"carve"})");
            ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300001") << g.f.sent_to(1).back().dump();
            ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; })) << g.board.state();
        } else if (machine == Machine::AnothersJog) {
            g.f.text(1, R"({"action":"jogXYZ","x":200,"feedRate":100})");
            ASSERT_TRUE(g.until([&] { return g.f.machine.native()->GetState().state == "Jog"; }));
        }

        g.f.text(canceller, R"({"action":"cancel"})");
        EXPECT_TRUE(is_generation_cancel(g.f.sent_to(canceller).back())) << g.f.sent_to(canceller).back().dump();
        EXPECT_EQ(cloud.cancelled, std::vector<std::uint64_t>{cloud.accepted.at(0).id});
        EXPECT_FALSE(board_got(g.board, '!'));
        if (machine == Machine::AnothersCarve) {
            EXPECT_TRUE(g.f.machine.active()) << "the carve runs on";
        }
    }
}

}  // namespace

// The browser's stop paths against the simulated board, with the machine's
// clock in the test's hand: no status query goes out, and no bound of the
// stop passes, unless the test says so.
#include "board_gateway.hpp"

#include "gateway/machine_status.hpp"
#include "support/test_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// A feed hold, then a soft reset after it.
bool held_then_reset(const std::vector<std::uint8_t>& bytes) {
    const auto hold = std::find(bytes.begin(), bytes.end(), '!');
    return hold != bytes.end() && std::find(hold, bytes.end(), 0x18) != bytes.end();
}

// The board got a feed hold and then the reset, at a standstill: no alarm,
// the position kept.
void expect_held_then_reset_at_rest(const SimulatedGrbl& board) {
    EXPECT_TRUE(poll_until([&] { return held_then_reset(board.realtime_bytes()); }))
        << json(board.realtime_bytes()).dump();
    EXPECT_EQ(board.snapshot().last_alarm, 0);
    EXPECT_FALSE(board.snapshot().position_lost);
}

// A long carve, cancelled: the stop's hold is out, and with the machine's
// clock standing no status query goes out until the test moves it.
void cancel_long_carve(BoardGateway& g, const std::string& token) {
    ASSERT_NO_FATAL_FAILURE(g.start_long_carve(token));
    g.polling = false;
    g.f.text(1, R"({"action":"cancel"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300005") << g.f.sent_to(1).back().dump();
}

// A disconnect or a shutdown that comes right after GRBL answered a jog, while
// the last status report still says Idle (it was written before the jog
// started), stops the machine: the jog would otherwise run out unattended.
TEST(GatewayStopBoard, DisconnectOrShutdownRightAfterAJogsAnswerHoldsThenResetsTheMachine) {
    for (const std::string ending : {"disconnect", "shutdown"}) {
        SCOPED_TRACE(ending);
        TestClock clock{0.0};
        SimulatedGrblOptions options = BoardGateway::board_options();
        // The board parses a line only once it has answered a status query:
        // that report predates the line and comes ahead of its "ok".
        options.parse_after_status_request = true;
        BoardGateway g(&clock, options);
        g.f.register_user(1, "tok-jog-" + ending, "owner");
        ASSERT_NO_FATAL_FAILURE(g.connect(1));
        ASSERT_TRUE(g.until([&] { return g.f.machine.native()->CanJog(); }));

        g.polling = false;
        g.f.text(1, R"({"action":"jogXYZ","x":200,"feedRate":100})");
        ASSERT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
        ASSERT_TRUE(g.board.wait_until([&] { return g.board_ran("$J="); }));
        ASSERT_TRUE(g.poll_status());
        const CncController& core = *g.f.machine.native();
        ASSERT_TRUE(poll_until([&] { return core.GetRxBufferFill() == 0; }));
        ASSERT_EQ(core.GetState().state, "Idle") << "the last report predates the jog";
        ASSERT_TRUE(g.board.state().starts_with("Jog"));
        g.pass();

        g.f.forget_traffic();
        g.polling = true;
        if (ending == "disconnect") {
            g.f.text(1, R"({"action":"disconnect"})");
            ASSERT_TRUE(g.until([&] { return g.has(1, "DEVICE_STATUS_CHANGE", "21000006"); }))
                << json(g.f.sent_to(1)).dump();
            EXPECT_FALSE(core.IsConnected());
        } else {
            g.f.gateway->shutdown(std::chrono::steady_clock::now());
            ASSERT_TRUE(poll_until([&] {
                g.poll_status();
                return !g.f.machine.stopping();
            }, 10s));
            EXPECT_TRUE(g.f.machine.stop_status().hold_completed);
        }
        EXPECT_TRUE(g.board.wait_until([&] { return !g.board.state().starts_with("Jog"); })) << g.board.state();
        expect_held_then_reset_at_rest(g.board);
    }
}

// A cancel while the machine homes: GRBL ignores a hold there (and answers
// no status request), so the soft reset goes out with the cancel, without
// waiting on the machine's clock. The browser hears the controller's note
// that homing was stopped and the machine must be homed again, and so does
// the service log; the cancel completes on the board's alarm.
TEST(GatewayStopBoard, ACancelWhileHomingResetsAtOnceAndSaysTheMachineMustBeHomedAgain) {
    TestClock clock{0.0};
    SimulatedGrblOptions options = BoardGateway::board_options();
    options.homing_seconds = 1000.0;
    BoardGateway g(&clock, options);
    g.f.register_user(1, "tok-homing-cancel", "owner");
    ASSERT_NO_FATAL_FAILURE(g.connect(1));
    ASSERT_TRUE(g.until([&] { return g.f.machine.native()->CanHome(); }));
    g.f.text(1, R"({"action":"home"})");
    ASSERT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.board.wait_for_state("Home"));
    ASSERT_TRUE(poll_until([&] { return g.f.machine.native()->IsHoming(); }));

    g.polling = false;
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"cancel"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300005") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.board.wait_until([&] { return g.board.snapshot().resets == 1; }))
        << "reset with the cancel, the machine's clock standing";
    const std::vector<std::uint8_t> bytes = g.board.realtime_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 0);
    EXPECT_EQ(g.board.snapshot().last_alarm, 6);

    g.polling = true;
    ASSERT_TRUE(g.until([&] { return !g.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").empty() &&
                                     g.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").back()["data"]["terminal"] == true; }))
        << json(g.f.sent_to(1)).dump();
    const auto told = [&] {
        for (const json& message : g.of_type(1, "MACHINE_MESSAGE_INFO")) {
            if (message["data"].value("rawMessage", "").find("homing was stopped, the machine must be homed again") !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(g.until(told)) << json(g.f.sent_to(1)).dump();
    EXPECT_NE(std::find(g.f.log_lines.begin(), g.f.log_lines.end(),
                        std::string("machine_stop outcome=homing_stopped note=") + kStopHomingStopped),
              g.f.log_lines.end())
        << json(g.f.log_lines).dump();
}

// While the stop of a cancel runs (its hold is out, the machine not yet
// reset), every control the controller refuses is answered with a refusal,
// and nothing of it reaches the board: a cycle start would set the held
// machine moving again.
TEST(GatewayStopBoard, ControlsTheStopRefusesAreRefusedToTheBrowser) {
    TestClock clock{0.0};
    BoardGateway g(&clock);
    ASSERT_NO_FATAL_FAILURE(cancel_long_carve(g, "tok-stop-controls"));
    ASSERT_TRUE(g.f.machine.stopping());
    const std::size_t lines = g.board.received_lines().size();

    struct Refused {
        const char* request;
        const char* message;
    };
    const Refused cases[] = {
        {R"({"action":"realtimeCommand","byte":126})",
         "Real-time command is unsupported by the connected firmware or machine state"},
        {R"({"action":"manualCommand","command":"~"})", "Machine cannot accept this real-time command"},
        {R"({"action":"mdi","command":"~"})", "Machine cannot accept this real-time command"},
        {R"({"action":"resume"})", "Machine cannot resume in its current state"},
        {R"({"action":"recover"})", "Machine cannot resume in its current state"},
        {R"({"action":"pause"})", "Machine cannot pause in its current state"},
        {R"({"action":"cancel"})", "No active task to cancel"},
        {R"({"action":"jogXYZ","x":5,"feedRate":100})", "Machine cannot jog in its current state"},
        {R"({"action":"home"})", "Machine cannot home in its current state"},
        {R"({"action":"unlock"})", "Machine cannot unlock in its current state"},
        {R"({"action":"manualCommand","command":"G0 X1"})", "Machine cannot accept this manual command"},
        {R"({"action":"spindle"})", "Machine cannot enable the spindle in its current state"},
        {R"({"action":"laser"})", "Machine cannot control the laser in its current state"},
        {R"({"action":"resetXY"})", "Machine cannot set zero in its current state or axis is invalid"},
        {R"({"action":"zProbe","plateThickness":10,"maxTravel":20})",
         "Machine cannot probe or probe parameters are invalid"},
        {R"({"action":"machineConfigRead"})", "Machine cannot read/write configuration or a setting is invalid"},
        {R"({"action":"frame"})", "Machine cannot frame in its current state or no toolpath bounds exist"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.request);
        g.f.text(1, c.request);
        const json reply = g.f.sent_to(1).back();
        EXPECT_EQ(reply["status"], "error") << reply.dump();
        EXPECT_EQ(reply["data"].is_object() ? reply["data"].value("message", "") : "", c.message) << reply.dump();
        EXPECT_TRUE(g.f.machine.stopping());
    }
    const std::vector<std::uint8_t> bytes = g.board.realtime_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '~'), 0);
    EXPECT_EQ(g.board.received_lines().size(), lines) << "nothing was written during the stop";

    // The stop goes on to its end: the cancel completes on a machine at rest.
    g.polling = true;
    ASSERT_TRUE(g.until([&] { return g.has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }))
        << json(g.f.sent_to(1)).dump();
    expect_held_then_reset_at_rest(g.board);
}

// A board that falls silent as its carve is cancelled: no status report
// comes, so the stop resets once it has lost its status requests (each
// asked again after the lost limit) and ends without the firmware's
// banner; no status report comes after it. Once the cancel's wait for one
// has passed, the cancel fails with the state the browser knows, the job's
// error and a line in the log.
TEST(GatewayStopBoard, ACancelOnABoardThatFallsSilentFailsOnceItsWaitAfterTheStopHasPassed) {
    TestClock clock{0.0};
    BoardGateway g(&clock);
    ASSERT_NO_FATAL_FAILURE(cancel_long_carve(g, "tok-silent-cancel"));
    g.board.set_frozen(true);
    g.f.forget_traffic();
    const CncController& core = *g.f.machine.native();
    const auto asked = [&](std::chrono::milliseconds step) {
        const std::uint64_t queries = core.GetExchangeCounters().status_queries;
        clock.advance(step);
        return poll_until([&] { return core.GetExchangeCounters().status_queries > queries; });
    };
    ASSERT_TRUE(asked(CncController::kStatusPollInterval));
    for (std::size_t loss = 0; loss < CncController::kStopSilentLosses; ++loss) {
        ASSERT_TRUE(asked(core.GetStatusLostLimit())) << loss;
    }
    // And the stall limit since the hold.
    ASSERT_TRUE(poll_until([&] {
        if (core.GetStopStatus().phase == StopPhase::Resetting) return true;
        clock.advance(100ms);
        return false;
    }));
    // The board never shows that it took the reset: the stop ends
    // unconfirmed once its reset phase has lasted its bound.
    clock.advance(core.GetStopTimeLeft());
    ASSERT_TRUE(poll_until([&] { return !g.f.machine.stopping(); }));
    EXPECT_TRUE(core.GetStopStatus().hold_timed_out);
    EXPECT_TRUE(core.GetStopStatus().reset_unconfirmed);
    EXPECT_TRUE(poll_until([&] { return held_then_reset(g.board.realtime_bytes()); }))
        << json(g.board.realtime_bytes()).dump();

    // The gateway's time from here on is the test's.
    const auto step = [&](DriverWebSocketGateway::TimePoint now) {
        g.f.now = now;
        g.f.machine.tick(now);
        g.f.tick();
    };
    const auto cancel_replies = [&] { return g.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL"); };
    const auto ended = std::chrono::steady_clock::now();
    step(ended);
    step(ended + 2999ms);
    ASSERT_TRUE(cancel_replies().empty()) << json(cancel_replies()).dump();
    step(ended + 3s);
    ASSERT_EQ(cancel_replies().size(), 1u) << json(g.f.sent_to(1)).dump();
    const json done = cancel_replies().back();
    EXPECT_EQ(done["status"], "error");
    EXPECT_EQ(done["code"], "23330006");
    EXPECT_EQ(done["data"]["phase"], "failed");
    EXPECT_EQ(done["data"]["terminal"], true);
    EXPECT_EQ(done["data"]["machineState"], "CONNECTING") << "no report since the reset: the machine is not known";
    ASSERT_TRUE(g.has(1, "CARVE_ERROR", "23330007"));
    EXPECT_EQ(g.of_type(1, "CARVE_ERROR").back()["data"]["message"], "Cancellation lost machine confirmation");
    EXPECT_NE(std::find(g.f.log_lines.begin(), g.f.log_lines.end(),
                        "machine_cancel outcome=unconfirmed machine_state=CONNECTING note=no status report showed "
                        "the machine at rest within 3 s of the end of its stop"),
              g.f.log_lines.end())
        << json(g.f.log_lines).dump();
    // Nothing more is pending: a new job may be carved once the board speaks.
    step(ended + 10s);
    EXPECT_EQ(cancel_replies().size(), 1u);
}

// The owner's last tab closing while the machine jogs: the machine is let go,
// but not mid-move: it is held, reset once it stands, and only then is the
// port closed (a carve, by contrast, runs on to its end).
TEST(GatewayStopBoard, TheOwnerLeavingMidJogStopsTheMachineBeforeLettingItGo) {
    BoardGateway g;
    g.f.register_user(1, "tok-leave-jog", "owner");
    ASSERT_NO_FATAL_FAILURE(g.connect(1));
    g.f.text(1, R"({"action":"jogXYZ","x":200,"feedRate":100})");
    // Answered: nothing is in flight any more, the machine jogs on its own.
    ASSERT_TRUE(g.until([&] {
        return g.board.state().starts_with("Jog") && g.f.machine.native()->GetRxBufferFill() == 0;
    })) << g.board.state();
    g.f.event(WebSocketEvent::Kind::closed, 1);
    EXPECT_TRUE(g.f.machine.native()->IsConnected()) << "not closed under a moving machine";
    ASSERT_TRUE(g.until([&] { return !g.f.machine.native()->IsConnected(); }));
    EXPECT_TRUE(g.board.wait_until([&] { return !g.board.state().starts_with("Jog"); })) << g.board.state();
    expect_held_then_reset_at_rest(g.board);
    EXPECT_TRUE(g.board.wait_until([&] { return !g.board.snapshot().port_open; }));
    // Another user may take the machine now.
    g.f.register_user(2, "tok-leave-jog-2", "second");
    g.f.text(2, R"({"action":"home"})");
    EXPECT_EQ(g.f.sent_to(2).back()["data"]["message"], "Device not connected");
}

}  // namespace

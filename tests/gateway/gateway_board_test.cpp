// The gateway driving the simulated GRBL board on a pty, under an accepted
// device name, the way the service loop drives it.
#include "board_gateway.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

TEST(GatewayBoard, ConnectJogAndCommandEvents) {
    BoardGateway g;
    g.f.register_user(1, "tok-board-1", "owner");
    g.f.register_user(2, "tok-board-2", "other");
    g.connect(1);
    // Stays null if no reply has the code. Indexing a null json that is not const gives null
    // again, so the checks below then fail instead of crashing.
    json ready;
    for (const json& reply : g.of_type(1, "DEVICE_STATUS_CHANGE")) {
        if (reply["code"] == "21000005") ready = reply;
    }
    EXPECT_EQ(ready["data"]["state"], "CONNECTED");
    EXPECT_EQ(ready["data"]["port"], g.board.device_path());
    EXPECT_EQ(ready["data"]["controls"].size(), 17u);

    // Drops the replies to the connect, so what is found from here on belongs to the jog.
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"jog","direction":"X","size":{"value":"+1.5"},"feedRate":600})");
    EXPECT_TRUE(g.has(1, "DEVICE_CONTROL_JOG", "21100001")) << json(g.f.sent_to(1)).dump();
    ASSERT_TRUE(g.until([&] { return g.board_ran("$J="); }));
    // The owner hears the command and its completion; the other user only status.
    const auto jog_completion = [&] {
        // The jog is picked by its $J= text because other commands complete too. A null result
        // means it has not completed yet, which the wait below tests for.
        for (const json& reply : g.of_type(1, "MACHINE_COMMAND_COMPLETE")) {
            if (reply["data"]["rawMessage"].get<std::string>().find("$J=") != std::string::npos) return reply;
        }
        return json();
    };
    ASSERT_TRUE(g.until([&] { return !jog_completion().is_null(); })) << json(g.f.sent_to(1)).dump();
    EXPECT_EQ(jog_completion()["data"]["command"]["ok"], true);
    EXPECT_FALSE(g.of_type(1, "MACHINE_COMMAND_SENT").empty());
    // Checked after the owner's events have arrived. Earlier, an empty list for the second browser
    // would prove nothing.
    EXPECT_TRUE(g.of_type(2, "MACHINE_COMMAND_SENT").empty());
    EXPECT_TRUE(g.of_type(2, "MACHINE_COMMAND_COMPLETE").empty());
    EXPECT_TRUE(g.until([&] { return !g.of_type(2, "DEVICE_STATUS_CHANGE").empty(); }));

    // A command the core would drop is refused, nothing reaches the board.
    // Wait until the browser is offered manual commands again.
    ASSERT_TRUE(g.until([&] {
        // Each round clears the traffic and asks again, so back() is the answer to this question
        // and not one from an earlier round. It relies on the reply being there when text()
        // returns.
        g.f.forget_traffic();
        g.f.text(1, R"({"action":"machineControlResult"})");
        const json result = g.f.sent_to(1).back();
        return result["code"] == "21100100" && result["data"]["controls"]["mdi"] == true;
    }));
    g.f.forget_traffic();
    // Marks where the lines of this part begin, so the scan at the end skips what the board
    // received earlier.
    const std::size_t before = g.board.received_lines().size();
    // dump() writes the line break as an escape, so the request is valid JSON and the refusal
    // concerns the command with its two lines.
    g.f.text(1, json{{"action", "mdi"}, {"command", "G0 X1\nG0 X2"}}.dump());
    EXPECT_EQ(g.f.sent_to(1).back(), error_reply("OTHER", "20030001", "Machine cannot accept this manual command"));
    // A short dwell that moves nothing serves as a marker. Once the board has run it, a line sent
    // before it would have arrived as well, so the scan below can trust that G0 X is absent.
    g.f.text(1, json{{"action", "mdi"}, {"command", "G4 P0.01"}}.dump());
    EXPECT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.until([&] { return g.board_ran("G4 P0.01"); }));
    const std::vector<std::string> lines = g.board.received_lines();
    for (std::size_t i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("G0 X"), std::string::npos) << lines[i];
}

TEST(GatewayBoard, UnlockAfterAlarmReportsPhasesThenTheReply) {
    BoardGateway g;
    g.f.register_user(1, "tok-unlock-1", "owner");
    g.connect(1);
    g.board.raise_alarm(9);
    // The status is tested before it is read because a snapshot may hold none.
    ASSERT_TRUE(g.until([&] { return g.f.machine.snapshot().status && g.f.machine.snapshot().status->state == "Alarm"; }));
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"unlock"})");
    // Phases and the final answer share one type, so the wait looks at the newest reply and goes
    // on while that is still progress. An empty list must be ruled out before back().
    ASSERT_TRUE(g.until([&] {
        const auto replies = g.of_type(1, "DEVICE_CONTROL_UNLOCK");
        return !replies.empty() && replies.back()["status"] != "progress";
    }, std::chrono::seconds(20)));
    const auto replies = g.of_type(1, "DEVICE_CONTROL_UNLOCK");
    // At least one phase and the final reply. The number of phases is left open.
    EXPECT_GE(replies.size(), 2u);
    EXPECT_EQ(replies.front()["status"], "progress");
    EXPECT_EQ(replies.back()["code"], "21100004") << replies.back().dump();
    EXPECT_EQ(replies.back()["data"]["phase"], "complete");
    EXPECT_EQ(replies.back()["data"]["terminal"], true);
    EXPECT_TRUE(g.board_ran("$X"));
}

TEST(GatewayBoard, DisconnectDuringAJogStopsTheMachineFirst) {
    BoardGateway g;
    g.f.register_user(1, "tok-disc-1", "owner");
    g.connect(1);
    // 200 units at 100 per minute take about two minutes, so the jog cannot end by itself within
    // the waits below.
    g.f.text(1, R"({"action":"jogXYZ","x":200,"feedRate":100})");
    ASSERT_TRUE(g.until([&] { return g.board.state().starts_with("Jog"); })) << g.board.state();
    // The connect has produced status changes as well. Without this, the wait below could be met
    // by one of them.
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"disconnect"})");
    // The port stays open for the stop; the reply comes once it is closed.
    ASSERT_TRUE(g.until([&] { return g.has(1, "DEVICE_STATUS_CHANGE", "21000006"); })) << json(g.f.sent_to(1)).dump();
    EXPECT_FALSE(g.f.machine.native()->IsConnected());
    // The board does not run out its jog unattended.
    EXPECT_TRUE(poll_until([&] { return !g.board.state().starts_with("Jog"); }, std::chrono::seconds(5)))
        << g.board.state();
    // GRBL raises an alarm when it is reset in motion. None here means the machine was brought to
    // a stand in order.
    EXPECT_EQ(g.board.snapshot().last_alarm, 0);
}

}  // namespace

namespace {

std::string program(int moves) {
    std::string text = "G21\nG90\n";
    // Odd moves go to 5 and even ones to 0, so program(4) visits 5, 0, 5, 0 and each line is real
    // travel. At F3000, 50 units a second, a move takes about a tenth of a second.
    for (int i = 1; i <= moves; ++i) text += "G1 X" + std::to_string(i % 2 ? 5 : 0) + " F3000\n";
    return text;
}

TEST(GatewayBoard, CarveReportsProgressThenSuccess) {
    BoardGateway g;
    g.f.register_user(1, "tok-carve-1", "owner");
    g.connect(1);
    // An upload frame is one leading byte of value 1 followed by the program text.
    std::string frame(1, '\x01');
    frame += program(40);
    g.f.event(WebSocketEvent::Kind::binary, 1, frame);
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23000001") << g.f.sent_to(1).back().dump();
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"carve","data":{"fileType":"gcode"}})");
    // Copied at once, because the refused upload below adds a newer reply and back() would then
    // mean that one.
    const json started = g.f.sent_to(1).back();
    ASSERT_EQ(started["code"], "23300001") << started.dump();
    EXPECT_TRUE(started["data"]["taskId"].get<std::string>().starts_with("task-"));
    // An upload during the job is refused.
    g.f.event(WebSocketEvent::Kind::binary, 1, "\x01G0 X1");
    EXPECT_EQ(g.f.sent_to(1).back()["data"]["message"],
              "Cannot replace uploaded task files while the machine is active");
    ASSERT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(30)));
    const auto progress = g.of_type(1, "CARVE_PROGRESS");
    ASSERT_FALSE(progress.empty());
    // The last progress event must report the end, so a browser that draws from these events does
    // not stop short of 100.
    EXPECT_EQ(progress.back()["data"]["progress"], 100.0);
    EXPECT_EQ(progress.back()["data"]["timeEstimateStatus"], "complete");
    EXPECT_TRUE(g.of_type(1, "CARVE_ERROR").empty());
}

// After an alarm and its unlock the board is Idle and takes lines: a carve
// loads and starts, the first time and with the program loaded before.
TEST(GatewayBoard, CarveStartsAfterAnAlarmIsUnlocked) {
    BoardGateway g;
    g.f.register_user(1, "tok-unlock-carve-1", "owner");
    g.connect(1);
    ASSERT_TRUE(g.upload(1, program(4))) << g.f.sent_to(1).back().dump();
    // The program is uploaded once, before the loop. The second round therefore carves what the
    // first one left loaded, again after an alarm.
    for (const char* round : {"first load", "program loaded before"}) {
        SCOPED_TRACE(round);
        g.board.raise_alarm(9);
        ASSERT_TRUE(g.until([&] { return g.machine_state_is("Alarm"); }));
        // Also drops the CARVE_SUCCESS of the round before, which would otherwise end this round's
        // wait at once.
        g.f.forget_traffic();
        EXPECT_EQ(g.unlock(1)["code"], "21100004");
        ASSERT_TRUE(g.until([&] { return g.machine_state_is("Idle"); }));
        g.f.text(1, R"({"action":"carve","data":{"fileType":"gcode"}})");
        ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300001") << g.f.sent_to(1).back().dump();
        EXPECT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(30)));
        // The next round raises its alarm on a standing machine, not on one still finishing the
        // job.
        ASSERT_TRUE(g.until([&] { return g.machine_state_is("Idle"); }));
    }
}

TEST(GatewayBoard, CancelAMovingJobCompletes) {
    BoardGateway g;
    // A fatal failure inside a helper leaves only the helper. The macro ends the test as well, so
    // the rest does not run without a moving job.
    ASSERT_NO_FATAL_FAILURE(g.start_long_carve("tok-cancel-1"));
    g.f.text(1, R"({"action":"cancel"})");
    const json accepted = g.f.sent_to(1).back();
    ASSERT_EQ(accepted["code"], "23300005") << accepted.dump();
    EXPECT_EQ(accepted["data"]["phase"], "accepted");
    // The stop holds the machine and resets it once it stands: the cancel
    // completes after that reset, on an Idle machine that kept its position.
    bool early = false;
    // The order is checked inside the wait, since afterwards both the reply and the reset are
    // there. If the final reply is seen while the board still counts no reset, early is set and
    // stays set.
    ASSERT_TRUE(g.until([&] {
        const bool terminal = !g.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").empty() &&
                              g.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").back()["data"]["terminal"] == true;
        if (terminal && g.board.snapshot().resets == 0) early = true;
        return terminal;
    }, std::chrono::seconds(15)))
        << json(g.f.sent_to(1)).dump();
    EXPECT_FALSE(early) << "the completion came before the reset";
    const json done = g.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").back();
    EXPECT_EQ(done["code"], "23300006") << done.dump();
    EXPECT_EQ(done["data"]["phase"], "completed");
    // The id ties the completion to the cancel that was accepted.
    EXPECT_EQ(done["data"]["cancelId"], accepted["data"]["cancelId"]);
    EXPECT_EQ(done["data"]["machineState"], "IDLE") << done.dump();
    // An empty optional does not equal one holding 0, so this asks for a measured count of no
    // lines, not just for a missing result.
    EXPECT_EQ(g.board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_EQ(g.board.snapshot().last_alarm, 0);
    EXPECT_FALSE(g.board.snapshot().position_lost);
    // std::find compares whole entries, so the log line must match exactly.
    EXPECT_NE(std::find(g.f.log_lines.begin(), g.f.log_lines.end(), "machine_stop outcome=held"), g.f.log_lines.end());
}

// A disconnect of a carving machine stops it first: the port is closed, and
// the reply sent, only once the machine stands after its reset.
TEST(GatewayBoard, DisconnectMidCarveStopsTheMachineBeforeClosingThePort) {
    BoardGateway g;
    ASSERT_NO_FATAL_FAILURE(g.start_long_carve("tok-disc-carve"));
    g.f.text(1, R"({"action":"disconnect"})");
    // Looked at right after the request, before any wait: the job has already been reported as
    // ended with CARVE_ERROR, while the port is open and the disconnect unanswered.
    EXPECT_FALSE(g.has(1, "DEVICE_STATUS_CHANGE", "21000006")) << "not before the machine stands";
    EXPECT_TRUE(g.f.machine.native()->IsConnected());
    EXPECT_TRUE(g.has(1, "CARVE_ERROR", "23330007"));
    ASSERT_TRUE(g.until([&] { return g.has(1, "DEVICE_STATUS_CHANGE", "21000006"); })) << json(g.f.sent_to(1)).dump();
    EXPECT_FALSE(g.f.machine.native()->IsConnected());
    EXPECT_EQ(g.board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    const SimulatedGrblSnapshot after = g.board.snapshot();
    // Exactly one reset, so neither the stop nor the closing of the port adds a second.
    EXPECT_EQ(after.resets, 1u);
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    // The carve had moved the machine, and the reset must not set its position back to zero.
    EXPECT_GT(after.mpos[0], 1.0);
    // The board may notice the closed port a little later than the gateway closes it, hence a wait
    // and not a plain check.
    EXPECT_TRUE(g.board.wait_until([&] { return !g.board.snapshot().port_open; }));
}

// The owner's last tab closing while a stop runs does not let the machine
// go mid-hold: the stop ends with its reset first.
TEST(GatewayBoard, TheOwnerLeavingDuringAStopLetsTheStopEnd) {
    BoardGateway g;
    ASSERT_NO_FATAL_FAILURE(g.start_long_carve("tok-leave-stop"));
    g.f.text(1, R"({"action":"cancel"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300005") << g.f.sent_to(1).back().dump();
    // With the only registered browser gone, the outcome is read from the board and not from
    // replies.
    g.f.event(WebSocketEvent::Kind::closed, 1);
    EXPECT_TRUE(g.f.machine.native()->IsConnected());
    ASSERT_TRUE(g.until([&] { return g.board.snapshot().resets == 1; })) << g.board.state();
    EXPECT_EQ(g.board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_EQ(g.board.snapshot().last_alarm, 0);
    EXPECT_FALSE(g.board.snapshot().position_lost);
}

// Shutdown stops a carving machine the same way; the stop goes on without
// the service loop, which only waits for its end before closing the port.
TEST(GatewayBoard, ShutdownMidCarveHoldsThenResetsTheMachine) {
    BoardGateway g;
    ASSERT_NO_FATAL_FAILURE(g.start_long_carve("tok-shutdown"));
    g.f.gateway->shutdown(std::chrono::steady_clock::now());
    // shutdown() returns while the stop is still running. The wait below uses poll_until, as the
    // stop has to end without the service loop.
    EXPECT_TRUE(g.f.machine.stopping());
    ASSERT_TRUE(poll_until([&] { return !g.f.machine.stopping(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(g.f.machine.stop_status().hold_completed);
    EXPECT_EQ(g.board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_TRUE(g.board.wait_until([&] { return g.board.snapshot().resets == 1; }));
    EXPECT_EQ(g.board.snapshot().last_alarm, 0);
    EXPECT_FALSE(g.board.snapshot().position_lost);
}

}  // namespace

#include "support/device_link.hpp"
#include "support/raw_pty.hpp"

#include <unistd.h>

namespace {

TEST(GatewayBoard, ConnectToASilentDeviceIsAnsweredAfterTenSeconds) {
    // Nothing answers on this pty, so the port opens but no status arrives. The link gives it a
    // device name the connect request can use.
    RawPty pty = open_raw_pty();
    DeviceLink link(make_test_device_name(), pty.slave_path);
    GatewayFixture f;
    // The fixture's clock starts at the present and is then moved by hand, so the ten seconds pass
    // without waiting.
    f.now = std::chrono::steady_clock::now();
    // The callbacks must be in place before the connect request, which opens the port at once. A
    // refused open has to be thrown, as the callback returns nothing.
    f.on_open = [&](const std::string& port, std::uint32_t baud) {
        if (!f.machine.native()->Connect(port, static_cast<int>(baud))) throw std::runtime_error("Could not open");
    };
    f.connected_probe = [&] { return f.machine.native()->IsConnected(); };
    f.on_close = [&] { f.machine.native()->Disconnect(); };
    f.register_user(1, "tok-silent", "owner");
    f.text(1, json{{"action", "connect"}, {"port", link.path()}}.dump());
    ASSERT_TRUE(f.machine.native()->IsConnected());
    // The clock moves first, then the machine and the gateway tick, so both work with the new
    // time.
    const auto pass = [&](std::chrono::nanoseconds step) {
        f.advance(step);
        f.machine.tick(f.now);
        f.tick();
    };
    // The connect replies only (status events go out meanwhile).
    const auto replies = [&] {
        std::vector<json> found;
        for (const json& reply : f.sent_to(1)) {
            // Looking up a key in a const json that is not an object throws, so other entries are
            // skipped. The success code is collected too: a connect wrongly reported as ready
            // would be counted.
            if (!reply.is_object()) continue;
            if (reply["type"] == "DEVICE_CONNECT" || reply["code"] == "21000005") found.push_back(reply);
        }
        return found;
    };
    pass(std::chrono::milliseconds(100));
    // 0.1 s and 9 s make 9.1 s, still inside the limit. The next second brings it to 10.1 s, past
    // the limit, and exactly one reply must follow.
    pass(std::chrono::seconds(9));
    EXPECT_TRUE(replies().empty()) << json(replies()).dump();
    pass(std::chrono::seconds(1));
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(replies().back(), error_reply("DEVICE_CONNECT", "21030001",
                                               "No machine status from " + link.path() + " within 10 s"));
    EXPECT_FALSE(f.machine.native()->IsConnected());
    // The owner is cleared: another user may connect.
    f.register_user(2, "tok-silent-2", "second");
    // The answer speaks of the missing connection, not of another owner, which shows that the
    // first user no longer holds the device.
    f.text(2, R"({"action":"home"})");
    EXPECT_EQ(f.sent_to(2).back()["data"]["message"], "Device not connected");
    ::close(pty.master);
    ::close(pty.slave);
}

}  // namespace

namespace {

TEST(GatewayBoard, CancelInAHoldCompletes) {
    BoardGateway g;
    g.f.register_user(1, "tok-hold-1", "owner");
    g.connect(1);
    // The single move takes about two minutes at F100, so the job is still under way when the
    // pause arrives.
    g.f.event(WebSocketEvent::Kind::binary, 1, "\x01G21\nG90\nG1 X200 F100\n");
    g.f.text(1, R"({"action":"carve"})");
    ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; })) << g.board.state();
    g.f.text(1, R"({"action":"pause"})");
    EXPECT_EQ(g.f.sent_to(1).back()["status"], "success") << g.f.sent_to(1).back().dump();
    // Hold:0 is GRBL's state for a finished hold. The cancel thus meets a standing machine, not
    // one still slowing down.
    ASSERT_TRUE(g.until([&] { return g.board.state() == "Hold:0"; })) << g.board.state();
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"cancel"})");
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23300005") << g.f.sent_to(1).back().dump();
    ASSERT_TRUE(g.until([&] { return g.has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }, std::chrono::seconds(15)))
        << json(g.f.sent_to(1)).dump();
    // The job was cancelled, not failed.
    EXPECT_TRUE(g.of_type(1, "CARVE_SUCCESS").empty());
    g.f.forget_traffic();
    // The program is not uploaded again, so the cancel must leave the upload usable as well as
    // free the machine for a job.
    g.f.text(1, R"({"action":"carve"})");
    EXPECT_EQ(g.f.sent_to(1).back()["code"], "23300001") << "a new job may start after the cancel";
}

}  // namespace

// Over the controller core the acknowledgement text names the reply first:
// the completion still pairs with the record of the command it answers.
TEST(GatewayBoard, ACommandCompletionPairsWithTheCommandItAnswers) {
    BoardGateway g;
    g.f.register_user(1, "tok-ack-pairing", "owner");
    g.connect(1);
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"jog","direction":"Y","size":{"value":"+2"},"feedRate":900})");
    json sent;
    ASSERT_TRUE(g.until([&] {
        for (const json& reply : g.of_type(1, "MACHINE_COMMAND_SENT")) {
            // The record holds the command as sent, so it starts with $J=. In the completion below
            // the reply text comes first, so there the command is searched for anywhere in
            // rawMessage.
            if (reply["data"]["command"]["commandString"].get<std::string>().starts_with("$J=")) {
                sent = reply["data"]["command"];
                return true;
            }
        }
        return false;
    })) << json(g.f.sent_to(1)).dump();
    json completion;
    ASSERT_TRUE(g.until([&] {
        for (const json& reply : g.of_type(1, "MACHINE_COMMAND_COMPLETE")) {
            if (reply["data"]["rawMessage"].get<std::string>().find("$J=") != std::string::npos) {
                completion = reply["data"];
                return true;
            }
        }
        return false;
    })) << json(g.f.sent_to(1)).dump();
    // The id decides the pairing. Equal text alone could come from another jog of the same size.
    EXPECT_EQ(completion["command"]["id"], sent["id"]) << completion.dump();
    EXPECT_EQ(completion["command"]["commandString"], sent["commandString"]);
    EXPECT_EQ(completion["command"]["response"], "ok");
    EXPECT_EQ(completion["command"]["done"], true);
}

namespace {

// A limit switch or the probe input the board reports triggered reaches
// every registered browser as its event, and the event ends when the pin
// is clear again.
TEST(GatewayBoard, TriggeredPinsReachEveryBrowser) {
    BoardGateway g;
    g.f.register_user(1, "tok-pins-1", "owner");
    g.f.register_user(2, "tok-pins-2", "watcher");
    g.connect(1);
    // The expected pin and event type are json so that they can be null. YZ and the cleared state
    // share code 22050003 and have no event type, so triggerPin is what tells them apart.
    const struct {
        std::string pins;
        std::string code;
        json trigger_pin;
        json event_type;
    } steps[] = {
        {"X", "22050004", "X", "limitTriggered"},
        {"P", "22050005", "P", "probeTriggered"},
        {"YZ", "22050003", "YZ", nullptr},
        {"", "22050003", nullptr, nullptr},
    };
    for (const auto& step : steps) {
        // Cleared before the pins change, so an event of the previous step cannot match. It is not
        // cleared between the browsers, as the second one's event may arrive during the wait for
        // the first.
        g.f.forget_traffic();
        g.board.set_input_pins(step.pins);
        for (const std::uint64_t browser : {1u, 2u}) {
            json seen;
            ASSERT_TRUE(g.until([&] {
                for (const json& event : g.of_type(browser, "DEVICE_STATUS_CHANGE")) {
                    // seen keeps the whole event, not the pin. In the last step the expected pin
                    // is null, and the test for null below still tells found from not found.
                    if (event["data"]["triggerPin"] == step.trigger_pin) seen = event;
                }
                return !seen.is_null();
            })) << step.pins << " " << json(g.f.sent_to(browser)).dump();
            EXPECT_EQ(seen["code"], step.code) << seen.dump();
            EXPECT_EQ(seen["data"]["eventType"], step.event_type) << seen.dump();
        }
    }
}

}  // namespace

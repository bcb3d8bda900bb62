// The real service stopping the local machine while the same user has a tab
// in MQTT mode, whose machine requests go to a remote device: the stop
// withdraws the local tab's start still waiting behind background work and
// leaves the MQTT tab's to the MQTT gateway.
#include "gateway/driver_websocket_gateway.hpp"

#include "support/poll_until.hpp"
#include "support/service_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kToken = "token-owner-tabs-5e21";
constexpr const char* kUser = "owner";
constexpr const char* kDevice = "cnc-remote-1";

// The browsers: a tab in MQTT mode, a local tab with a start of its own and
// the local tab that stops the machine, all of one login. The service
// numbers its connections from 1 in the order they open, which is this one.
constexpr int kRemoteTab = 0;
constexpr int kLocalTab = 1;
constexpr int kStoppingTab = 2;

std::string connection(int client) { return "client=" + std::to_string(client + 1) + " "; }

// About `bytes` of short moves: the background worker checks and writes
// them for a while, and what the tab sends next waits behind them.
std::string program_of(std::size_t bytes) {
    std::string program = "\x01G21\nG90\n";
    const std::string pair = "G1 X10.5 Y20.25 F1500\nG1 X11.5 Y21.25\n";
    program.reserve(bytes + pair.size());
    while (program.size() < bytes) program += pair;
    return program;
}

// The service log from `from` on.
std::string log_from(ServiceMachine& m, std::size_t from) {
    const std::string log = read_file(m.service().log_folder() / "native-driver.log");
    return from < log.size() ? log.substr(from) : std::string();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The reply of `type` that `client` received after its first `skip` messages.
std::optional<json> reply(ServiceMachine& m, int client, const std::string& type, std::size_t skip) {
    return m.browsers().wait_for(
        client,
        [&](const json& message) {
            // The service's keep-alive "ping" is plain text.
            return message.is_object() && message.value("type", "") == type &&
                   (message["status"] == "success" || message["status"] == "error");
        },
        60s, skip);
}

// The MQTT tab's frame and carve wait behind its upload, the local tab's
// frame behind its own upload (queued behind the MQTT tab's on the one
// worker), when another local tab of the user resets the machine. Whether
// the reset came before the MQTT tab's program was stored is read from the
// service log: when it did not, the round is repeated with a larger program.
TEST(ServiceStopTabs, ALocalStopLeavesTheWaitingStartsOfATabInMqttModeToRun) {
    ServiceMachine m("palvorin-service-stop-tabs", 3, ServiceMachine::board_options(0.05), false,
                     {{"DRIVER_MQTT_ENABLED", "true"}});
    ASSERT_TRUE(m.ready());
    BrowserPool& browsers = m.browsers();
    for (const int client : {kRemoteTab, kLocalTab, kStoppingTab}) {
        ASSERT_TRUE(browsers.login(client, kToken, kUser)) << browsers.output();
    }
    const auto remote = m.request(
        kRemoteTab,
        json{{"action", "registerUserInfo"}, {"userId", kUser}, {"connectionType", 3}, {"deviceId", kDevice}});
    ASSERT_TRUE(remote && (*remote)["code"] == "21000001") << browsers.output();
    const auto ready = m.request(kStoppingTab, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << browsers.output();

    for (const std::size_t bytes : {std::size_t{16} << 20, std::size_t{64} << 20}) {
        SCOPED_TRACE(bytes);
        const std::size_t log_mark = read_file(m.service().log_folder() / "native-driver.log").size();
        const std::size_t remote_mark = browsers.count(kRemoteTab);
        const std::size_t local_mark = browsers.count(kLocalTab);
        const std::size_t stopping_mark = browsers.count(kStoppingTab);

        browsers.send_binary(kRemoteTab, program_of(bytes));
        browsers.send(kRemoteTab, json{{"action", "frame"}});
        browsers.send(kRemoteTab, json{{"action", "carve"}});
        ASSERT_TRUE(poll_until(
            [&] { return contains(log_from(m, log_mark), "ws_event " + connection(kRemoteTab) + "binary"); }, 60s));
        browsers.send_binary(kLocalTab, "\x01G21\nG0 X1\n");
        browsers.send(kLocalTab, json{{"action", "frame"}});
        ASSERT_TRUE(poll_until(
            [&] {
                const std::string log = log_from(m, log_mark);
                return contains(log, "ws_event " + connection(kRemoteTab) + "action=carve") &&
                       contains(log, "ws_event " + connection(kLocalTab) + "action=frame");
            },
            60s))
            << log_from(m, log_mark);
        browsers.send(kStoppingTab, json{{"action", "mdi"}, {"command", "\x18"}});

        const auto stored = browsers.wait_for(kRemoteTab, "GCODE_FILE_SAVED", "23000001", 120s, remote_mark);
        ASSERT_TRUE(stored) << browsers.output();
        const auto remote_frame = reply(m, kRemoteTab, "DEVICE_CONTROL_CARVE_FRAME", remote_mark);
        const auto remote_carve = reply(m, kRemoteTab, "DEVICE_CONTROL_CARVE", remote_mark);
        const auto local_frame = reply(m, kLocalTab, "DEVICE_CONTROL_CARVE_FRAME", local_mark);
        ASSERT_TRUE(remote_frame && remote_carve && local_frame) << browsers.output();
        ASSERT_TRUE(browsers.wait_for(kLocalTab, "GCODE_FILE_SAVED", "23000001", 60s, local_mark));
        ASSERT_TRUE(reply(m, kStoppingTab, "OTHER", stopping_mark)) << browsers.output();

        // The log is written by a thread of its own: both lines reach the
        // file a little after the replies reach the browsers.
        const std::string stop_line = "ws_event " + connection(kStoppingTab) + "action=mdi";
        const std::string stored_line = "ws_response " + connection(kRemoteTab) + "type=GCODE_FILE_SAVED";
        std::string log;
        ASSERT_TRUE(poll_until(
            [&] {
                log = log_from(m, log_mark);
                return contains(log, stop_line) && contains(log, stored_line);
            },
            60s))
            << log;
        const std::size_t stop_at = log.find(stop_line);
        const std::size_t stored_at = log.find(stored_line);
        if (stored_at < stop_at) continue;  // the program was stored first: nothing waited

        // The reset went to the local machine, and the local tab's frame
        // never ran: the reset withdrew it.
        EXPECT_TRUE(m.board().wait_until(
            [&] {
                const std::vector<std::uint8_t> bytes = m.board().realtime_bytes();
                return std::find(bytes.begin(), bytes.end(), 0x18) != bytes.end();
            },
            30s));
        EXPECT_EQ((*local_frame)["code"], "23310003") << local_frame->dump();
        EXPECT_EQ((*local_frame)["message"], palvorin::driver::kWithdrawnByStop) << local_frame->dump();
        // The MQTT tab's frame and carve ran in turn, in MQTT mode: the MQTT
        // gateway refuses a frame, and a carve for a device that has not
        // reported.
        EXPECT_EQ(*remote_frame, json({{"status", "error"},
                                       {"type", "DEVICE_CONTROL_CARVE_FRAME"},
                                       {"code", "23330005"},
                                       {"data", nullptr}}));
        EXPECT_EQ(
            *remote_carve,
            json({{"status", "error"}, {"type", "DEVICE_CONTROL_CARVE"}, {"code", "23330002"}, {"data", nullptr}}));
        for (const BrowserMessage& message : browsers.received(kRemoteTab)) {
            if (!message.message.is_object()) continue;
            EXPECT_NE(message.message.value("message", ""), palvorin::driver::kWithdrawnByStop)
                << message.message.dump();
        }
        return;
    }
    FAIL() << "the reset never arrived while the MQTT tab's program was being stored";
}

}  // namespace

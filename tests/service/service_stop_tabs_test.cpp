// The real service stopping one machine while the same user has tabs with
// starts waiting behind background work for it and for others. A stop of
// the local machine withdraws the local tab's start and leaves the start of
// a tab in MQTT mode, whose machine requests go to a remote device, to the
// MQTT gateway; a stop from a tab in MQTT mode goes to its device, through a
// private broker to a scripted device, and withdraws the starts another tab
// of the user has waiting for that device.
#include "gateway/driver_websocket_gateway.hpp"

#include "support/mosquitto_broker.hpp"
#include "support/poll_until.hpp"
#include "support/python_peer.hpp"
#include "support/service_machine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// The service log from `from` on, once it holds every one of `lines`: the
// log is written by a thread of its own, a little after the replies reach
// the browsers. Nothing (and a failure with the log) when it does not.
std::optional<std::string> log_holding(ServiceMachine& m, std::size_t from, const std::vector<std::string>& lines) {
    std::string log;
    const bool held = poll_until(
        [&] {
            log = log_from(m, from);
            return std::all_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return contains(log, line); });
        },
        60s);
    if (held) return log;
    ADD_FAILURE() << "the service log lacks a line of " << json(lines).dump() << ":\n" << log;
    return std::nullopt;
}

// The reply of `type` that `client` received after its first `skip` messages.
std::optional<json> reply(ServiceMachine& m, int client, const std::string& type, std::size_t skip,
                          std::chrono::milliseconds timeout = 60s) {
    return m.browsers().wait_for(
        client,
        [&](const json& message) {
            // The service's keep-alive "ping" is plain text.
            return message.is_object() && message.value("type", "") == type &&
                   (message["status"] == "success" || message["status"] == "error");
        },
        timeout, skip);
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

        const std::string stop_line = "ws_event " + connection(kStoppingTab) + "action=mdi";
        const std::string stored_line = "ws_response " + connection(kRemoteTab) + "type=GCODE_FILE_SAVED";
        const std::optional<std::string> log = log_holding(m, log_mark, {stop_line, stored_line});
        ASSERT_TRUE(log);
        if (log->find(stored_line) < log->find(stop_line)) continue;  // the program was stored first: nothing waited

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

constexpr const char* kMosquittoPub = "/usr/bin/mosquitto_pub";

// A remote machine: a private broker and a scripted device on it
// (tests/mqtt/scripted_device.py) that acknowledges every command, fetches
// the jobs uploaded to its artifact store and logs every command it got.
struct RemoteDevice {
    explicit RemoteDevice(const std::string& device)
        : name(device),
          dir("palvorin-service-remote-" + device),
          certs(make_test_certificates(folder("certs"))),
          broker(folder("broker"), MosquittoOptions{}),
          peer("mqtt/scripted_device.py",
               {std::to_string(broker.port()), name, folder("device").string(), certs.loopback.certificate.string(),
                certs.loopback.key.string(), certs.ca_file.string()},
               dir / "device.txt") {}

    std::filesystem::path folder(const std::string& part) const {
        std::filesystem::create_directories(dir / part);
        return dir / part;
    }
    // Where the driver uploads the device's jobs.
    std::string upload_url() const { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/upload"; }
    // Has the device publish its status again: the driver may have
    // subscribed after the last one. True when that was asked.
    bool report_status() const {
        return run_program({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-t",
                            "test/" + name + "/control", "-m", R"({"op":"status"})"},
                           dir / "mosquitto_pub.txt") == 0;
    }
    // The commands the device received, in order.
    std::vector<json> commands() const {
        std::vector<json> received;
        std::ifstream in(dir / "device" / "commands.log");
        for (std::string line; std::getline(in, line);) {
            const json entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("command")) received.push_back(entry["command"]);
        }
        return received;
    }

    std::string name;
    TempDir dir;
    TestCertificates certs;
    MosquittoBroker broker;
    PythonPeer peer;
};

// Two tabs of one user in MQTT mode on one device: the first one's frame and
// carve wait behind its upload when the second one cancels. The device gets
// the stop, and the frame and the carve are withdrawn: the MQTT gateway never
// takes the carve, so the device never gets its "prepare_job". Whether the
// cancel came before the program was stored is read from the service log:
// when it did not, the carve ran before it, and the round is repeated with a
// larger program.
TEST(ServiceStopTabs, AStopFromATabInMqttModeWithdrawsTheStartsOfItsUsersTabsOnItsDevice) {
    constexpr int kCarvingTab = 0;
    constexpr int kCancellingTab = 1;
    constexpr const char* kMarker = "stopTabsMarker";
    RemoteDevice device(kDevice);
    ASSERT_NE(device.peer.port(), 0) << device.peer.output();
    ServiceMachine m("palvorin-service-remote-stop-tabs", 2, ServiceMachine::board_options(0.05), false,
                     {{"DRIVER_MQTT_ENABLED", "true"},
                      {"DRIVER_MQTT_BROKER", device.broker.url()},
                      // The device reports only when asked: its status never ages.
                      {"DRIVER_MQTT_STATUS_TIMEOUT_MS", "0"},
                      {"DRIVER_GCODE_UPLOAD_URL", device.upload_url()}});
    ASSERT_TRUE(m.ready());
    BrowserPool& browsers = m.browsers();
    for (const int client : {kCarvingTab, kCancellingTab}) {
        ASSERT_TRUE(browsers.login(client, kToken, kUser)) << browsers.output();
        const auto remote = m.request(
            client,
            json{{"action", "registerUserInfo"}, {"userId", kUser}, {"connectionType", 3}, {"deviceId", kDevice}});
        ASSERT_TRUE(remote && (*remote)["code"] == "21000001") << browsers.output();
    }
    // The device's status reaches both tabs once the driver is subscribed.
    const auto reported = [&](int client) {
        return browsers
            .wait_for(
                client,
                [](const json& message) {
                    return message.value("type", "") == "DEVICE_STATUS_CHANGE" &&
                           message.value("code", "") == "22050003";
                },
                2s)
            .has_value();
    };
    ASSERT_TRUE(
        poll_until([&] { return device.report_status() && reported(kCarvingTab) && reported(kCancellingTab); }, 60s))
        << browsers.output() << device.peer.output();

    for (const std::size_t bytes : {std::size_t{16} << 20, std::size_t{64} << 20}) {
        SCOPED_TRACE(bytes);
        const std::size_t log_mark = read_file(m.service().log_folder() / "native-driver.log").size();
        const std::size_t carving_mark = browsers.count(kCarvingTab);
        const std::size_t cancelling_mark = browsers.count(kCancellingTab);
        const std::size_t commands_mark = device.commands().size();

        browsers.send_binary(kCarvingTab, program_of(bytes));
        browsers.send(kCarvingTab, json{{"action", "frame"}});
        browsers.send(kCarvingTab, json{{"action", "carve"}});
        // An action the driver does not have, refused in turn after the
        // carve (and logged): by then the carve was taken or withdrawn.
        browsers.send(kCarvingTab, json{{"action", kMarker}});
        const std::string marker_line = "ws_event " + connection(kCarvingTab) + "action=" + kMarker;
        ASSERT_TRUE(poll_until([&] { return contains(log_from(m, log_mark), marker_line); }, 60s))
            << log_from(m, log_mark);
        browsers.send(kCancellingTab, json{{"action", "cancel"}});

        ASSERT_TRUE(browsers.wait_for(kCarvingTab, "GCODE_FILE_SAVED", "23000001", 120s, carving_mark))
            << browsers.output();
        const auto frame = reply(m, kCarvingTab, "DEVICE_CONTROL_CARVE_FRAME", carving_mark);
        // A carve that ran is answered once the device has taken its job.
        const auto carve = reply(m, kCarvingTab, "DEVICE_CONTROL_CARVE", carving_mark, 180s);
        const auto cancel = reply(m, kCancellingTab, "DEVICE_CONTROL_CARVE_CANCEL", cancelling_mark);
        ASSERT_TRUE(frame && carve && cancel) << browsers.output();
        ASSERT_TRUE(browsers.wait_for(kCarvingTab, "OTHER", "20010002", 60s, carving_mark)) << browsers.output();

        // The carve's handling is logged before the marker's refusal.
        const std::string stop_line = "ws_event " + connection(kCancellingTab) + "action=cancel";
        const std::string stored_line = "ws_response " + connection(kCarvingTab) + "type=GCODE_FILE_SAVED";
        const std::string answered_line = "ws_response " + connection(kCarvingTab) + "type=OTHER code=20010002";
        const std::optional<std::string> log = log_holding(m, log_mark, {stop_line, stored_line, answered_line});
        ASSERT_TRUE(log);
        if (log->find(stored_line) < log->find(stop_line)) continue;  // the program was stored first: nothing waited

        // The cancel went to the device, which took it.
        EXPECT_EQ((*cancel)["status"], "success") << cancel->dump();
        std::vector<json> commands = device.commands();
        commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(commands_mark));
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const json& command) {
            return command.value("cmd", "") == "job" && command.value("action", "") == "stop";
        })) << json(commands).dump();
        // The frame and the carve waiting for that device were withdrawn: the
        // MQTT gateway never took the carve, and the device got no job.
        EXPECT_EQ((*frame)["code"], "23310003") << frame->dump();
        EXPECT_EQ((*frame)["message"], palvorin::driver::kWithdrawnByStop) << frame->dump();
        EXPECT_EQ((*carve)["code"], "23330001") << carve->dump();
        EXPECT_EQ((*carve)["message"], palvorin::driver::kWithdrawnByStop) << carve->dump();
        EXPECT_FALSE(contains(*log, "JOB_TRACE stage=CARVE_ACCEPTED")) << *log;
        EXPECT_TRUE(std::none_of(commands.begin(), commands.end(), [](const json& command) {
            return command.value("cmd", "") == "prepare_job";
        })) << json(commands).dump();
        return;
    }
    FAIL() << "the cancel never arrived while the MQTT tab's program was being stored";
}

}  // namespace

// Uploads, merges, toolpath results and checkpoint clears are checked,
// written and deleted off the service loop: while the background worker is
// held at its gate, the loop answers everybody else at once, a connection's
// own requests wait in order behind its work (machine controls excepted),
// and shutdown or a closing connection leaves no file and sends no reply.
// Time is the fixture's clock.
#include "gateway_fixture.hpp"
#include "toolpath_frames.hpp"
#include "worker_gate.hpp"

#include "base/stop_point.hpp"
#include "checkpoint/checkpoint_file_store.hpp"
#include "checkpoint/checkpoint_values.hpp"
#include "gateway/gcode_batches.hpp"
#include "gateway/task_file.hpp"
#include "gateway/toolpath_results.hpp"
#include "gateway/toolpath_uploads.hpp"

#include "support/toolpath_bodies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = R"({"action":"checkDriverVersion"})";

std::string upload_frame(char kind, const std::string& text) { return std::string(1, kind) + text; }

std::string batch_frame(const json& metadata, const std::string& program) {
    const std::string text = metadata.dump();
    std::string frame(1, '\x06');
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
    return frame + text + program;
}

// The types of the JSON messages `connection` received, in order.
std::vector<std::string> types(const GatewayFixture& f, std::uint64_t connection) {
    std::vector<std::string> seen;
    for (const json& message : f.sent_to(connection)) {
        seen.push_back(message.is_object() ? message.value("type", "") : message.get<std::string>());
    }
    return seen;
}

std::size_t files_in(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A registered login whose background work is held at a gate and applied
// only when the test says so.
struct HeldGateway {
    // With `mqtt`, sessions in MQTT mode drive remote devices (with_mqtt).
    explicit HeldGateway(bool mqtt = false) : f(&cloud) {
        if (mqtt) f.with_mqtt();
        f.register_user(1, "tok-held", "u1");
        f.settle = false;
        f.gate = gate.hold();
    }

    void binary(std::uint64_t connection, std::string frame) {
        f.event(WebSocketEvent::Kind::binary, connection, std::move(frame));
    }

    // Lets the worker go, waits for it and runs one loop pass.
    void release() {
        gate.open();
        ASSERT_TRUE(poll_until([&] { return f.gateway->background_idle(); }, std::chrono::seconds(60)));
        f.tick();
    }

    WorkerGate gate;
    FakeToolpath cloud;
    GatewayFixture f;
};

json drawing(const std::string& file_id) {
    return json{{"fileId", file_id}, {"firstToolDiameter", 3.175}, {"secondToolDiameter", 1}};
}

ToolpathOutput output(int tool, const std::string& type, const std::string& content) {
    ToolpathOutput out;
    out.toolId = tool;
    out.fileType = type;
    out.content = content;
    return out;
}

// The login's generation, accepted by the cloud: its id. Its drawing is
// checked by the worker, let through for it; the gate holds again afterwards.
std::uint64_t start_generation(HeldGateway& h, std::uint64_t connection, const std::string& file_id) {
    h.binary(connection, toolpath_frame(0, drawing(file_id), "<svg/>"));
    h.release();
    h.gate.close();
    EXPECT_FALSE(h.cloud.accepted.empty()) << json(h.f.sent_to(connection)).dump();
    return h.cloud.accepted.empty() ? 0 : h.cloud.accepted.back().id;
}

// The first of two chunks of a drawing: the login is busy with toolpath
// work at once (no worker involved).
void begin_chunked_upload(HeldGateway& h, std::uint64_t connection, const std::string& file_id) {
    h.binary(connection, toolpath_frame(2, chunk_meta(0, 2, drawing(file_id)), "<svg"));
}

void succeed(HeldGateway& h, std::uint64_t id) {
    ToolpathEvent event;
    event.id = id;
    event.kind = kToolpathSucceeded;
    event.progress = 100;
    event.outputs = {output(1, "roughing", kRoughBody), output(2, "finishing", kFinishBody)};
    h.cloud.events.push_back(std::move(event));
    h.f.tick();
}

TEST(GatewayOffLoop, AConnectionsRequestsWaitInOrderBehindItsUpload) {
    HeldGateway h;
    h.binary(1, upload_frame('\x01', "G0 X1\r\nG1 X2 F100\r\n"));
    h.f.text(1, kVersion);
    h.binary(1, upload_frame('\x07', "G0 X3"));
    h.f.text(1, kVersion);
    ASSERT_TRUE(h.gate.arrived(1));
    // Held: nothing is answered yet, nothing is stored.
    h.f.tick();
    EXPECT_TRUE(h.f.sent_to(1).empty()) << json(h.f.sent_to(1)).dump();
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);

    h.release();
    // The first upload's reply, then the request behind it; the second
    // upload went to the worker in turn and its request waits again.
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"GCODE_FILE_SAVED", "APP_VERSION"}));
    ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
    h.f.tick();
    EXPECT_EQ(types(h.f, 1),
              (std::vector<std::string>{"GCODE_FILE_SAVED", "APP_VERSION", "GCODE_FILE_SAVED", "APP_VERSION"}));
    EXPECT_EQ(h.f.sent_to(1)[2]["data"]["fileType"], "roughing");
    EXPECT_GE(h.f.wakes.load(), 2);
}

TEST(GatewayOffLoop, OtherConnectionsAreAnsweredWhileAnUploadIsWorkedOn) {
    HeldGateway h;
    h.f.register_user(2, "tok-other", "u2");
    h.f.forget_traffic();
    h.binary(1, upload_frame('\x01', "G0 X1"));
    ASSERT_TRUE(h.gate.arrived(1));
    h.f.text(2, kVersion);
    h.f.text(1, "ping");
    EXPECT_EQ(types(h.f, 2), std::vector<std::string>{"APP_VERSION"});
    // The heartbeat never waits either.
    EXPECT_EQ(h.f.sent_to(1), std::vector<json>{json("pong")});
    h.release();
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"pong", "GCODE_FILE_SAVED"}));
}

TEST(GatewayOffLoop, MachineControlsDoNotWaitAndAStopWithdrawsTheStartsBehindTheUpload) {
    HeldGateway h;
    h.binary(1, upload_frame('\x01', "G0 X1"));
    ASSERT_TRUE(h.gate.arrived(1));
    h.f.text(1, R"({"action":"carve"})");
    h.f.text(1, R"({"action":"frame"})");
    h.f.text(1, kVersion);
    // Controls answer at once (here: no machine); the stop takes back the
    // carve and the frame, which would otherwise start after it.
    h.f.text(1, R"({"action":"jogCancel"})");
    h.f.text(1, R"({"action":"cancel"})");
    const std::vector<json> early = h.f.sent_to(1);
    ASSERT_EQ(early.size(), 4u) << json(early).dump();
    EXPECT_EQ(early[0], error_reply("DEVICE_CONTROL_JOG_CANCEL", "21130010", "Device not connected"));
    EXPECT_EQ(early[1], error_reply("DEVICE_CONTROL_CARVE", "23330001", kWithdrawnByStop));
    EXPECT_EQ(early[2], error_reply("DEVICE_CONTROL_CARVE_FRAME", "23310003", kWithdrawnByStop));
    EXPECT_EQ(early[3], error_reply("DEVICE_CONTROL_CARVE_CANCEL", "23330006", "Device not connected"));
    h.release();
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"DEVICE_CONTROL_JOG_CANCEL", "DEVICE_CONTROL_CARVE",
                                                       "DEVICE_CONTROL_CARVE_FRAME", "DEVICE_CONTROL_CARVE_CANCEL",
                                                       "GCODE_FILE_SAVED", "APP_VERSION"}));
}

// A stop withdraws the carves and frames of its user waiting behind the
// upload of any tab of that user, also when another tab sends it: each is
// answered as withdrawn to the tab that asked for it, at once, and never
// runs, while what starts nothing goes on in order. Another user's carve
// waiting behind its own upload is left alone, and so is everything when
// the control is not a stop.
TEST(GatewayOffLoop, AStopWithdrawsTheStartsWaitingInEveryTabOfItsUserOnly) {
    struct Case {
        const char* label;
        const char* control;
        bool stops;
    };
    const Case cases[] = {
        {"cancel", R"({"action":"cancel"})", true},
        {"feed hold byte", R"({"action":"realtimeCommand","byte":33})", true},
        {"reset byte", R"({"action":"mdi","command":"\u0018"})", true},
        {"not a stop", R"({"action":"jogCancel"})", false},
    };
    const json withdrawn_frame = error_reply("DEVICE_CONTROL_CARVE_FRAME", "23310003", kWithdrawnByStop);
    const json withdrawn_carve = error_reply("DEVICE_CONTROL_CARVE", "23330001", kWithdrawnByStop);
    const auto withdrawals = [](const HeldGateway& h, std::uint64_t connection) {
        const std::vector<json> replies = h.f.sent_to(connection);
        return std::count_if(replies.begin(), replies.end(), [](const json& reply) {
            return reply.is_object() && reply.value("message", "") == kWithdrawnByStop;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeldGateway h;
        h.f.register_user(2, "tok-held", "u1");  // another tab of the user, with no work of its own
        h.f.register_user(3, "tok-other", "u2");
        h.binary(1, upload_frame('\x01', "G0 X1"));
        h.binary(3, upload_frame('\x01', "G0 X2"));
        ASSERT_TRUE(h.gate.arrived(1));
        h.f.text(1, R"({"action":"frame"})");
        h.f.text(1, kVersion);
        h.f.text(1, R"({"action":"carve"})");
        h.f.text(3, R"({"action":"carve"})");

        h.f.text(2, c.control);
        const std::vector<json> at_once =
            c.stops ? std::vector<json>{withdrawn_frame, withdrawn_carve} : std::vector<json>{};
        EXPECT_EQ(h.f.sent_to(1), at_once);
        EXPECT_EQ(h.f.sent_to(2).size(), 1u) << "only the control's own reply: " << json(h.f.sent_to(2)).dump();
        EXPECT_TRUE(h.f.sent_to(3).empty()) << json(h.f.sent_to(3)).dump();

        h.release();
        h.f.finish_background();
        // The withdrawals stay the only replies of the frame and the carve.
        const std::vector<std::string> withdrawn_first{"DEVICE_CONTROL_CARVE_FRAME", "DEVICE_CONTROL_CARVE",
                                                       "GCODE_FILE_SAVED", "APP_VERSION"};
        const std::vector<std::string> in_order{"GCODE_FILE_SAVED", "DEVICE_CONTROL_CARVE_FRAME", "APP_VERSION",
                                                "DEVICE_CONTROL_CARVE"};
        EXPECT_EQ(types(h.f, 1), c.stops ? withdrawn_first : in_order);
        EXPECT_EQ(withdrawals(h, 1), c.stops ? 2 : 0);
        EXPECT_EQ(types(h.f, 3), (std::vector<std::string>{"GCODE_FILE_SAVED", "DEVICE_CONTROL_CARVE"}));
        EXPECT_EQ(withdrawals(h, 3), 0);
    }
}

// A stop goes to one machine and withdraws only the starts meant for it, in
// every tab of its user. A tab in MQTT mode drives the remote device it has
// selected: a stop of the local machine, sent by a local tab of the same user
// with or without waiting starts of its own, withdraws the local tab's
// waiting frame and carve but leaves the MQTT tab's to the MQTT gateway,
// which refuses the frame as it does in that mode and relays the carve to the
// device. A stop from a tab of the user in MQTT mode on the same device, the
// MQTT tab itself or another, goes to that device: it withdraws the MQTT
// tab's starts and leaves the local tab's to run; one on another device, or
// from another user's tab on the same device, leaves them. A carve behind a
// change of mode may go to either machine: a stop of any machine by its user
// withdraws it.
TEST(GatewayOffLoop, AStopWithdrawsOnlyTheStartsForTheMachineItStops) {
    constexpr std::uint64_t kLocalTab = 1;        // registered by HeldGateway
    constexpr std::uint64_t kRemoteTab = 2;       // the same user in MQTT mode
    constexpr std::uint64_t kIdleTab = 3;         // the same user, local, no work of its own
    constexpr std::uint64_t kDeviceTab = 4;       // the same user in MQTT mode on the same device
    constexpr std::uint64_t kOtherDeviceTab = 5;  // the same user in MQTT mode on another device
    constexpr std::uint64_t kOtherUserTab = 6;    // another user in MQTT mode on the same device
    constexpr const char* kDevice = "cnc-a1";
    constexpr const char* kOtherDevice = "cnc-b2";
    struct Case {
        const char* label;
        std::uint64_t stopping;
        const char* control;
        // The device the stop goes to; null: the local machine.
        const char* device;
        // Withdrawn at once: the local tab's frame and carve, the MQTT tab's
        // frame and carve, its carve behind the change of mode.
        bool local_starts;
        bool remote_starts;
        bool behind_change;
    };
    const Case cases[] = {
        {"cancel from a local tab", kIdleTab, R"({"action":"cancel"})", nullptr, true, false, true},
        {"feed hold byte from a local tab", kIdleTab, R"({"action":"realtimeCommand","byte":33})", nullptr, true,
         false, true},
        {"reset byte from the local tab with starts", kLocalTab, R"({"action":"mdi","command":"\u0018"})", nullptr,
         true, false, true},
        {"cancel from the local tab with starts", kLocalTab, R"({"action":"cancel"})", nullptr, true, false, true},
        {"cancel from the tab in MQTT mode", kRemoteTab, R"({"action":"cancel"})", kDevice, false, true, true},
        {"cancel from another tab of the user on the same device", kDeviceTab, R"({"action":"cancel"})", kDevice,
         false, true, true},
        {"pause from another tab of the user on the same device", kDeviceTab, R"({"action":"pause"})", kDevice, false,
         true, true},
        {"cancel from a tab of the user on another device", kOtherDeviceTab, R"({"action":"cancel"})", kOtherDevice,
         false, false, true},
        {"cancel from another user's tab on the same device", kOtherUserTab, R"({"action":"cancel"})", kDevice, false,
         false, false},
    };
    const json withdrawn_frame = error_reply("DEVICE_CONTROL_CARVE_FRAME", "23310003", kWithdrawnByStop);
    const json withdrawn_carve = error_reply("DEVICE_CONTROL_CARVE", "23330001", kWithdrawnByStop);
    const json remote_frame_refused = {
        {"status", "error"}, {"type", "DEVICE_CONTROL_CARVE_FRAME"}, {"code", "23330005"}, {"data", nullptr}};
    const auto withdrawn = [](const HeldGateway& h, std::uint64_t connection) {
        std::vector<json> found;
        for (const json& reply : h.f.sent_to(connection)) {
            if (reply.is_object() && reply.value("message", "") == kWithdrawnByStop) found.push_back(reply);
        }
        return found;
    };
    // The devices `command` was published to.
    const auto published = [](const HeldGateway& h, const std::string& command) {
        std::set<std::string> devices;
        for (const FakePublication& p : h.f.mqtt->publications) {
            if (json::parse(p.payload).value("cmd", "") != command) continue;
            devices.insert(p.topic.substr(4, p.topic.size() - 4 - 4));  // "cnc/<device>/cmd"
        }
        return devices;
    };
    const auto carves_accepted = [](const HeldGateway& h) {
        return std::count_if(h.f.log_lines.begin(), h.f.log_lines.end(), [](const std::string& line) {
            return line.find("JOB_TRACE stage=CARVE_ACCEPTED") != std::string::npos;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeldGateway h(true);
        const auto enter_mqtt = [&h](std::uint64_t tab, const char* token, const char* user, const char* device) {
            h.f.login(tab, token);
            h.f.text(tab,
                     json{{"action", "registerUserInfo"}, {"userId", user}, {"connectionType", 3}, {"deviceId", device}}
                         .dump());
        };
        enter_mqtt(kRemoteTab, "tok-held", "u1", kDevice);
        enter_mqtt(kDeviceTab, "tok-held", "u1", kDevice);
        enter_mqtt(kOtherDeviceTab, "tok-held", "u1", kOtherDevice);
        enter_mqtt(kOtherUserTab, "tok-other", "u2", kDevice);
        for (const char* device : {kDevice, kOtherDevice}) {
            h.f.mqtt->message(
                std::string("cnc/") + device + "/status",
                json{{"state", "Idle"}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", 1}}.dump());
        }
        h.f.tick();
        h.f.register_user(kIdleTab, "tok-held", "u1");
        h.f.forget_traffic();
        h.f.log_lines.clear();

        h.binary(kLocalTab, upload_frame('\x01', "G0 X1"));
        h.binary(kRemoteTab, upload_frame('\x01', "G0 X2"));
        ASSERT_TRUE(h.gate.arrived(1));
        h.f.text(kLocalTab, R"({"action":"frame"})");
        h.f.text(kLocalTab, R"({"action":"carve"})");
        h.f.text(kRemoteTab, R"({"action":"frame"})");
        h.f.text(kRemoteTab, R"({"action":"carve"})");
        h.f.text(kRemoteTab, R"({"action":"changeConnectionType","connectionType":1})");
        h.f.text(kRemoteTab, R"({"action":"carve"})");
        ASSERT_TRUE(h.f.sent_to(kLocalTab).empty()) << json(h.f.sent_to(kLocalTab)).dump();
        ASSERT_TRUE(h.f.sent_to(kRemoteTab).empty()) << json(h.f.sent_to(kRemoteTab)).dump();

        h.f.text(c.stopping, c.control);
        // At once: the starts for the stopped machine are withdrawn, and the
        // carve whose machine its tab's mode decides only later.
        std::vector<json> local_at_once;
        if (c.local_starts) local_at_once = {withdrawn_frame, withdrawn_carve};
        std::vector<json> remote_at_once;
        if (c.remote_starts) remote_at_once = {withdrawn_frame, withdrawn_carve};
        if (c.behind_change) remote_at_once.push_back(withdrawn_carve);
        EXPECT_EQ(withdrawn(h, kLocalTab), local_at_once);
        EXPECT_EQ(withdrawn(h, kRemoteTab), remote_at_once);
        const std::set<std::string> stopped_devices =
            c.device ? std::set<std::string>{c.device} : std::set<std::string>{};
        EXPECT_EQ(published(h, "job"), stopped_devices) << "a stop from a tab in MQTT mode goes to its device";

        h.release();
        h.f.finish_background();
        const std::vector<std::string> local_left{"GCODE_FILE_SAVED", "DEVICE_CONTROL_CARVE_FRAME",
                                                  "DEVICE_CONTROL_CARVE"};
        const std::vector<std::string> local_withdrawn{"DEVICE_CONTROL_CARVE_FRAME", "DEVICE_CONTROL_CARVE",
                                                       "GCODE_FILE_SAVED"};
        std::vector<std::string> local_types = types(h.f, kLocalTab);
        if (c.stopping == kLocalTab) local_types.erase(local_types.begin() + 2);  // the control's own reply
        EXPECT_EQ(local_types, c.local_starts ? local_withdrawn : local_left);
        EXPECT_EQ(withdrawn(h, kLocalTab).size(), local_at_once.size()) << "the local starts ran after the stop";

        // The MQTT tab: what was withdrawn, then its program stored, then
        // what was left in turn: the frame refused in MQTT mode, the carve
        // relayed to the device (no reply yet), the tab back to the local
        // machine, and the carve there.
        std::vector<std::string> remote_types;
        for (const json& reply : remote_at_once) remote_types.push_back(reply.value("type", ""));
        remote_types.push_back("GCODE_FILE_SAVED");
        if (!c.remote_starts) remote_types.push_back("DEVICE_CONTROL_CARVE_FRAME");
        remote_types.push_back("DEVICE_CHANGE_CONNECTION_TYPE");
        if (!c.behind_change) remote_types.push_back("DEVICE_CONTROL_CARVE");
        ASSERT_EQ(types(h.f, kRemoteTab), remote_types);
        if (!c.remote_starts) {
            EXPECT_EQ(h.f.sent_to(kRemoteTab)[remote_at_once.size() + 1], remote_frame_refused);
        }
        EXPECT_EQ(withdrawn(h, kRemoteTab).size(), remote_at_once.size()) << "the MQTT tab's starts ran after the stop";
        EXPECT_EQ(carves_accepted(h), c.remote_starts ? 0 : 1) << "the MQTT gateway took the MQTT tab's carve";
        if (!c.remote_starts) {
            EXPECT_TRUE(poll_until(
                [&] {
                    h.f.tick();
                    return published(h, "prepare_job") == std::set<std::string>{kDevice};
                },
                std::chrono::seconds(60)))
                << "the MQTT tab's carve is delivered to its device";
        }
    }
}

TEST(GatewayOffLoop, AClosedConnectionGetsNoReplyAndItsUploadLeavesNothing) {
    HeldGateway h;
    h.binary(1, upload_frame('\x01', "G0 X1\r\n"));
    ASSERT_TRUE(h.gate.arrived(1));
    h.binary(1, upload_frame('\x07', "G0 X2"));  // queued behind, never run
    h.f.event(WebSocketEvent::Kind::closed, 1, "gone");
    h.release();
    EXPECT_TRUE(h.f.sent_to(1).empty());
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);
    EXPECT_EQ(h.gate.arrivals(), 1);
    // The login has no task file: another tab of it finds nothing to run.
    h.f.settle = true;
    h.f.register_user(2, "tok-held", "u1");
    h.f.text(2, R"({"action":"frame"})");
    EXPECT_EQ(h.f.sent_to(2).back(), error_reply("DEVICE_CONTROL_CARVE_FRAME", "23310003", "Device not connected"));
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);
}

TEST(GatewayOffLoop, ShutdownWaitsForTheRunningJobAndKeepsNothingItWrote) {
    HeldGateway h;
    h.binary(1, upload_frame('\x01', "G0 X1\r\n"));
    ASSERT_TRUE(h.gate.arrived(1));
    h.binary(1, batch_frame(json{{"batchId", "b"}}, "G0 X1\n"));
    h.f.text(1, kVersion);
    std::thread shutdown([&] { h.f.gateway->shutdown(h.f.now); });
    h.gate.open();
    shutdown.join();
    EXPECT_TRUE(h.f.gateway->background_idle());
    EXPECT_FALSE(h.f.gateway->apply_background(h.f.now));
    // Only the close: no reply to the upload or what waited behind it.
    EXPECT_TRUE(h.f.sent_to(1).empty()) << json(h.f.sent_to(1)).dump();
    ASSERT_TRUE(h.f.close_of(1));
    EXPECT_EQ(h.f.close_of(1)->reason, kCloseShuttingDown);
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);
    EXPECT_EQ(h.gate.arrivals(), 1);
}

TEST(GatewayOffLoop, RequestsWaitingBehindWorkAreBounded) {
    HeldGateway h;
    h.binary(1, upload_frame('\x01', "G0 X1"));
    ASSERT_TRUE(h.gate.arrived(1));
    for (std::size_t i = 0; i < kMaxWaitingRequests; ++i) h.f.text(1, kVersion);
    EXPECT_FALSE(h.f.close_of(1));
    h.f.text(1, kVersion);
    EXPECT_EQ(h.f.sent_to(1), std::vector<json>{error_reply("OTHER", "20010001", kWaitingRequestsFull)});
    ASSERT_TRUE(h.f.close_of(1));
    EXPECT_EQ(h.f.close_of(1)->reason, kCloseWaitingRequestsFull);
    h.release();
    EXPECT_EQ(h.f.sent_to(1).size(), 1u);
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);
}

TEST(GatewayOffLoop, BatchFilesMergesAndTheMergedProgramKeepTheirOrder) {
    HeldGateway h;
    h.binary(1, batch_frame(json{{"batchId", "b"}, {"fileId", "one"}}, "G0 X1 Y1\nG1 X5 Y5 F100\n"));
    h.binary(1, batch_frame(json{{"batchId", "b"}}, "G0 X2 Y2\n"));
    h.f.text(1, R"({"action":"mergeGcodeBatch","batchId":"b","mode":"KEEP_ORIGINAL_COORDS"})");
    h.f.text(1, R"({"action":"getMergedGcode"})");
    h.f.text(1, kVersion);
    EXPECT_TRUE(h.f.sent_to(1).empty());
    h.gate.open();
    for (int pass = 0; pass < 10 && types(h.f, 1).size() < 4; ++pass) {
        ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
        h.f.tick();
    }
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"GCODE_BATCH_FILE_SAVED", "GCODE_BATCH_FILE_SAVED",
                                                       "GCODE_BATCH_MERGED", "APP_VERSION"}));
    // The default file id takes the sequence number when the file is stored
    // (each stored file advances it, the first one included).
    EXPECT_EQ(h.f.sent_to(1)[1]["data"]["fileId"], "file-2");
    EXPECT_EQ(h.f.sent_to(1)[1]["data"]["fileName"], "file-2.gcode");
    const std::vector<std::string> merged = h.f.binaries_to(1);
    ASSERT_EQ(merged.size(), 1u);
    const std::string name = h.f.sent_to(1)[2]["data"]["fileName"];
    std::ifstream stored(h.f.tasks.path() / name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(merged[0], std::string("\x01" "b" "\x01", 3) + text);
}

TEST(GatewayOffLoop, TheRulesAreCheckedAgainWhenTheUploadIsStored) {
    HeldGateway h;
    h.f.login(2, "tok-held");  // another tab of the same login
    h.f.forget_traffic();
    h.binary(1, upload_frame('\x01', "G0 X1\r\n"));
    ASSERT_TRUE(h.gate.arrived(1));
    // Meanwhile the other tab started toolpath work of the login: the upload
    // may no longer replace its files.
    begin_chunked_upload(h, 2, "drawing");
    EXPECT_EQ(types(h.f, 2), std::vector<std::string>{"FILE_UPLOAD_PROGRESS"});
    h.release();
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"DEVICE_CONTROL_HANDLE_BINARY_FRAME"}));
    EXPECT_EQ(h.f.sent_to(1).back(),
              error_reply("DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001",
                          "Cancel the pending toolpath generation before uploading G-code"));
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);
}

TEST(GatewayOffLoop, AResultIsStoredOffTheLoopAndSentOnceItIsWritten) {
    HeldGateway h;
    h.f.register_user(2, "tok-other", "u2");
    const std::uint64_t id = start_generation(h, 1, "drawing");
    h.f.forget_traffic();
    succeed(h, id);
    ASSERT_TRUE(h.gate.arrived(1));
    // The loop goes on answering while the result is checked and written.
    h.f.text(2, kVersion);
    h.f.text(1, kVersion);
    EXPECT_EQ(types(h.f, 2), std::vector<std::string>{"APP_VERSION"});
    EXPECT_EQ(types(h.f, 1), std::vector<std::string>{"APP_VERSION"});
    EXPECT_TRUE(h.f.binaries_to(1).empty());
    h.release();
    // Stored: the stage message at once; each program then goes out in a
    // pass of its own (a copy of up to 100 MiB), the saved notices after them.
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"APP_VERSION", "CNC_STAGE"}));
    for (;;) {
        ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
        const std::size_t before = h.f.binaries.size();
        if (!h.f.gateway->apply_background(h.f.now)) break;
        EXPECT_LE(h.f.binaries.size() - before, 1u);
    }
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"APP_VERSION", "CNC_STAGE", "GCODE_FILE_SAVED",
                                                       "GCODE_FILE_SAVED"}));
    EXPECT_EQ(h.f.sent_to(1)[1]["data"]["stage"], "complete");
    const std::vector<std::string> results = h.f.binaries_to(1);
    ASSERT_EQ(results.size(), 2u);
    // Each message holds the file as written.
    for (const json& saved : h.f.sent_to(1)) {
        if (saved["type"] != "GCODE_FILE_SAVED") continue;
        std::ifstream stored(h.f.tasks.path() / saved["data"]["fileName"].get<std::string>(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        const std::string& message = saved["data"]["fileType"] == "roughing" ? results[0] : results[1];
        EXPECT_EQ(message.substr(message.size() - text.size()), text);
    }
    EXPECT_EQ(files_in(h.f.tasks.path()), 2u);
}

TEST(GatewayOffLoop, AResultWhoseGenerationEndedMeanwhileIsDropped) {
    struct Case {
        const char* label;
        std::function<void(HeldGateway&)> meanwhile;
        std::string message;  // of the replay to a browser that comes later
    };
    const Case cases[] = {
        {"cancelled", [](HeldGateway& h) { h.f.text(2, R"({"action":"cancelGeneration"})"); },
         kGenerationCancelled},
        {"superseded", [](HeldGateway& h) { begin_chunked_upload(h, 2, "newer"); }, kSupersededByChunks},
        {"abandoned",
         [](HeldGateway& h) {
             h.f.event(WebSocketEvent::Kind::closed, 1);
             h.f.event(WebSocketEvent::Kind::closed, 2);
             h.f.advance(kBrowserAbsenceLimit);
             h.f.tick();
         },
         kResultAfterBrowsersLeft},
    };
    for (const Case& c : cases) {
        HeldGateway h;
        h.f.login(2, "tok-held");
        const std::uint64_t id = start_generation(h, 1, "drawing");
        succeed(h, id);
        ASSERT_TRUE(h.gate.arrived(1)) << c.label;
        c.meanwhile(h);
        h.gate.open();
        for (int pass = 0; pass < 5; ++pass) {
            ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
            h.f.tick();
        }
        EXPECT_EQ(files_in(h.f.tasks.path()), 0u) << c.label;
        EXPECT_TRUE(h.f.binaries.empty()) << c.label;
        // A browser of the login that comes now is told how it ended.
        h.f.settle = true;
        h.f.open(3);
        h.f.text(3, json{{"type", "auth"}, {"token", "tok-held"}}.dump());
        h.f.results.push_back(GatewayAuthResult{3, true, ""});
        h.f.tick();
        const std::vector<json> replay = h.f.sent_to(3);
        ASSERT_FALSE(replay.empty()) << c.label;
        EXPECT_TRUE(replay.back()["data"]["message"].get<std::string>().starts_with(c.message))
            << c.label << json(replay).dump();
    }
}

}  // namespace

namespace {

// Programs of up to 100 MiB reach the send queues shared, never copied: a
// stored result, its replay to a tab that comes later and the merged batch.
TEST(GatewayOffLoop, ProgramsGoToEveryTabAsOneSharedBuffer) {
    HeldGateway h;
    h.f.login(2, "tok-held");  // another tab of the same login
    const std::uint64_t id = start_generation(h, 1, "drawing");
    succeed(h, id);
    h.gate.open();
    for (int pass = 0; pass < 10; ++pass) {
        ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
        h.f.tick();
    }
    ASSERT_EQ(h.f.binaries_to(1).size(), 2u) << json(h.f.sent_to(1)).dump();
    ASSERT_EQ(h.f.binaries_to(2).size(), 2u);
    ASSERT_EQ(h.f.shared_binaries.size(), h.f.binaries.size()) << "every program went out shared";
    // Both tabs' queues hold the same two buffers.
    std::set<const std::string*> buffers;
    for (const auto& shared : h.f.shared_binaries) buffers.insert(shared.get());
    EXPECT_EQ(buffers.size(), 2u);

    // A tab that comes later is sent the programs read back, shared as well.
    h.f.forget_traffic();
    h.f.open(3);
    h.f.text(3, json{{"type", "auth"}, {"token", "tok-held"}}.dump());
    h.f.results.push_back(GatewayAuthResult{3, true, ""});
    for (int pass = 0; pass < 10; ++pass) {
        ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
        h.f.tick();
    }
    ASSERT_EQ(h.f.binaries_to(3).size(), 2u) << json(h.f.sent_to(3)).dump();
    EXPECT_EQ(h.f.shared_binaries.size(), h.f.binaries.size());

    // The merged batch likewise.
    h.f.forget_traffic();
    h.binary(1, batch_frame(json{{"batchId", "b"}}, "G0 X1 Y1\n"));
    h.f.text(1, R"({"action":"mergeGcodeBatch","batchId":"b","mode":"KEEP_ORIGINAL_COORDS"})");
    h.f.text(1, R"({"action":"getMergedGcode"})");
    for (int pass = 0; pass < 10; ++pass) {
        ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
        h.f.tick();
    }
    ASSERT_EQ(h.f.binaries_to(1).size(), 1u) << json(h.f.sent_to(1)).dump();
    EXPECT_EQ(h.f.shared_binaries.size(), 1u);
}

}  // namespace

namespace {

// A laser drawing (no cutter diameters): its summary reads the whole input.
json laser_drawing(const std::string& file_id) { return json{{"fileId", file_id}, {"operation", "engrave"}}; }

TEST(GatewayOffLoop, DrawingsAreCheckedOffTheLoopAndTheirTabsRequestsWaitBehindThem) {
    HeldGateway h;
    h.f.register_user(2, "tok-other", "u2");
    h.f.forget_traffic();
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0L5 5"/></svg>)";
    h.binary(1, toolpath_frame(0, laser_drawing("drawing"), svg));
    h.f.text(1, kVersion);
    ASSERT_TRUE(h.gate.arrived(1));
    // Held: the loop answers the other tab; nothing reached the service.
    h.f.text(2, kVersion);
    h.f.tick();
    EXPECT_EQ(types(h.f, 2), std::vector<std::string>{"APP_VERSION"});
    EXPECT_TRUE(h.f.sent_to(1).empty()) << json(h.f.sent_to(1)).dump();
    EXPECT_TRUE(h.cloud.accepted.empty());

    h.release();
    EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"CNC_STAGE", "APP_VERSION"}));
    ASSERT_EQ(h.cloud.accepted.size(), 1u);
    EXPECT_EQ(h.cloud.accepted[0].input, svg) << "the header was cut off the frame";
    EXPECT_EQ(h.cloud.accepted[0].kind, "svg");
}

TEST(GatewayOffLoop, ADrawingThatFailsItsCheckIsRefusedToItsTabAndChangesNothing) {
    HeldGateway h;
    h.f.settle = true;
    ASSERT_TRUE(h.f.gateway);
    h.gate.open();
    h.binary(1, upload_frame('\x01', "G0 X1"));
    h.f.finish_background();
    ASSERT_EQ(types(h.f, 1), std::vector<std::string>{"GCODE_FILE_SAVED"});
    h.f.forget_traffic();
    h.binary(1, toolpath_frame(0, drawing("bad"), "<svg>\xff</svg>"));
    h.f.finish_background();
    EXPECT_EQ(h.f.sent_to(1), std::vector<json>{error_reply("DEVICE_CONTROL_HANDLE_SVG", "23130001", kSvgNotUtf8)});
    EXPECT_TRUE(h.cloud.accepted.empty());
    // The login's task file is still there.
    EXPECT_EQ(files_in(h.f.tasks.path()), 1u);
}

// The last chunk completes the assembly: its joined input is checked off the
// loop while the login stays busy, and the generation starts only if the
// assembly is still the login's when the check is over.
TEST(GatewayOffLoop, AChunkedDrawingIsCheckedOffTheLoopWhileItsLoginStaysBusy) {
    struct Case {
        const char* label;
        std::function<void(HeldGateway&)> meanwhile;
        bool starts;
    };
    const Case cases[] = {
        {"nothing", [](HeldGateway&) {}, true},
        {"cancelled", [](HeldGateway& h) { h.f.text(2, R"({"action":"cancelGeneration"})"); }, false},
        {"replaced", [](HeldGateway& h) { begin_chunked_upload(h, 2, "newer"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeldGateway h;
        h.f.register_user(2, "tok-held", "u1");  // another tab of the same login
        h.f.forget_traffic();
        h.binary(1, toolpath_frame(2, chunk_meta(0, 2, drawing("drawing")), "<svg>"));
        h.binary(1, toolpath_frame(2, chunk_meta(1, 2, drawing("drawing")), "</svg>"));
        ASSERT_TRUE(h.gate.arrived(1));
        // Both chunks are acknowledged at once; the login is busy.
        EXPECT_EQ(types(h.f, 1), (std::vector<std::string>{"FILE_UPLOAD_PROGRESS", "FILE_UPLOAD_PROGRESS"}));
        h.binary(2, upload_frame('\x01', "G0 X1"));
        EXPECT_EQ(h.f.sent_to(2).back(), error_reply("DEVICE_CONTROL_HANDLE_BINARY_FRAME", "23030001",
                                                     "Cancel the pending toolpath generation before uploading G-code"));
        c.meanwhile(h);
        EXPECT_TRUE(h.cloud.accepted.empty());
        h.release();
        if (c.starts) {
            ASSERT_EQ(h.cloud.accepted.size(), 1u);
            EXPECT_EQ(h.cloud.accepted[0].input, "<svg></svg>");
            EXPECT_EQ(types(h.f, 1).back(), "CNC_STAGE");
            EXPECT_EQ(types(h.f, 2).back(), "CNC_STAGE");
        } else {
            EXPECT_TRUE(h.cloud.accepted.empty());
            EXPECT_NE(types(h.f, 1).back(), "CNC_STAGE");
        }
    }
}

}  // namespace

namespace {

// Shutdown asks the running job to stop: a merge that starts only once the
// stop is requested gives up at its first stop point, sends nothing and
// leaves no file, staged or named.
TEST(GatewayOffLoop, ShutdownStopsTheRunningJobWhichKeepsNothing) {
    HeldGateway h;
    h.gate.open();
    h.f.settle = true;
    std::string program = "G0 X1 Y1\n";
    for (int i = 0; i < 200000; ++i) program += i % 2 ? "G1 X5 Y5 F100\n" : "G1 X1 Y2\n";
    h.binary(1, batch_frame(json{{"batchId", "b"}, {"fileId", "one"}}, program));
    h.binary(1, batch_frame(json{{"batchId", "b"}, {"fileId", "two"}}, program));
    ASSERT_EQ(types(h.f, 1), (std::vector<std::string>{"GCODE_BATCH_FILE_SAVED", "GCODE_BATCH_FILE_SAVED"}));
    h.f.forget_traffic();

    std::atomic<int> arrived{0};
    h.f.settle = false;
    h.f.gate = [&arrived] {
        ++arrived;
        poll_until([] { return stop_requested(); }, std::chrono::minutes(1));
    };
    h.f.text(1, R"({"action":"mergeGcodeBatch","batchId":"b","mode":"KEEP_ORIGINAL_COORDS"})");
    ASSERT_TRUE(poll_until([&] { return arrived.load() == 1; }, std::chrono::seconds(30)));
    h.f.gateway->shutdown(h.f.now);
    EXPECT_TRUE(h.f.gateway->background_idle());
    EXPECT_FALSE(h.f.gateway->apply_background(h.f.now));
    EXPECT_TRUE(h.f.sent_to(1).empty()) << json(h.f.sent_to(1)).dump();
    EXPECT_EQ(files_in(h.f.tasks.path()), 0u);
}

// ---- Checkpoints --------------------------------------------------------------------------

constexpr const char* kClear = R"({"action":"clearCheckpoint"})";

// A stored checkpoint of the earlier form (no "recoveryFiles"), saved by
// `user`, naming a roughing program `roughing` beside it (not hashed in it:
// loading it reads and hashes the program).
json earlier_checkpoint(const std::string& user, const fs::path& roughing) {
    return json{{"version", 1},
                {"originalFileName", roughing.string()},
                {"fileHash", "0"},
                {"fileSize", 0},
                {"sessionMetadata", {{"activeFileType", "roughing"},
                                     {"savedByUserId", user},
                                     {"roughingGcodeFile", roughing.string()}}}};
}

// "clearCheckpoint" reads the checkpoint (in its earlier form, with the
// programs it names) and deletes it off the loop: while the worker is held
// the loop answers another tab and the tab's own machine controls, the file
// stays, the tab's later requests wait; then the reply, the file gone, and
// what waited in order.
TEST(GatewayOffLoop, AClearReadsAndDeletesTheCheckpointOffTheLoop) {
    HeldGateway h;
    h.f.register_user(2, "tok-other", "u2");
    const fs::path file = h.f.gateway->checkpoint_path();
    write_file(h.f.tasks.path() / "rough.nc", "G0 X1\n");
    write_file(file, earlier_checkpoint("u1", h.f.tasks.path() / "rough.nc").dump());
    h.f.forget_traffic();
    h.f.text(1, kClear);
    h.f.text(1, kVersion);
    ASSERT_TRUE(h.gate.arrived(1));
    for (int pass = 0; pass < 5; ++pass) h.f.tick();
    h.f.text(2, kVersion);
    EXPECT_EQ(types(h.f, 2), std::vector<std::string>{"APP_VERSION"});
    h.f.text(1, R"({"action":"softReset"})");
    EXPECT_EQ(types(h.f, 1), std::vector<std::string>{"DEVICE_CONTROL_SOFT_RESET"}) << "controls do not wait";
    EXPECT_TRUE(fs::exists(file));

    // The file is read; the deletion, decided on the loop, goes to the
    // worker in turn and waits there.
    h.gate.open();
    ASSERT_TRUE(poll_until([&] { return h.f.gateway->background_idle(); }, std::chrono::seconds(60)));
    h.gate.close();
    h.f.tick();
    ASSERT_TRUE(h.gate.arrived(1));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(types(h.f, 1), std::vector<std::string>{"DEVICE_CONTROL_SOFT_RESET"});
    h.release();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(h.f.tasks.path() / "rough.nc")) << "the programs it names stay";
    const std::vector<json> replies = h.f.sent_to(1);
    ASSERT_EQ(types(h.f, 1), (std::vector<std::string>{"DEVICE_CONTROL_SOFT_RESET", "DEVICE_CONTROL_CLEAR_CHECKPOINT",
                                                       "APP_VERSION"}));
    EXPECT_EQ(replies[1], (json{{"status", "success"},
                                {"type", "DEVICE_CONTROL_CLEAR_CHECKPOINT"},
                                {"code", "23300011"},
                                {"data", nullptr}}));
}

// What a clear answers and leaves, whatever the checkpoint holds: the same
// replies as ever, now from off the loop.
TEST(GatewayOffLoop, AClearAnswersAsBeforeForEveryCheckpoint) {
    struct Case {
        const char* name;
        std::optional<std::string> document;  // none: no file
        std::string failure;                  // empty: success
    };
    HeldGateway h;
    h.gate.open();
    h.f.settle = true;
    const fs::path file = h.f.gateway->checkpoint_path();
    const fs::path rough = h.f.tasks.path() / "rough.nc";
    write_file(rough, "G0 X1\n");
    const Case cases[] = {
        {"current form", json{{"recoveryFiles", nullptr}, {"sessionMetadata", {{"savedByUserId", "u1"}}}}.dump(), ""},
        {"earlier form", earlier_checkpoint("u1", rough).dump(), ""},
        {"earlier form of nobody", earlier_checkpoint("", rough).dump(), ""},
        {"no checkpoint", std::nullopt, ""},
        {"another user's", earlier_checkpoint("u2", rough).dump(), "Checkpoint belongs to another user"},
        {"a program gone", earlier_checkpoint("u1", h.f.tasks.path() / "gone.nc").dump(), kCheckpointFileNotFound},
        {"too large", std::string(kCheckpointFileMaxBytes + 1, ' '), kCheckpointFileTooLarge},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.document) write_file(file, *c.document);
        h.f.forget_traffic();
        h.f.text(1, kClear);
        const std::vector<json> replies = h.f.sent_to(1);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        if (c.failure.empty()) {
            EXPECT_EQ(replies[0]["status"], "success") << c.name << replies[0].dump();
            EXPECT_EQ(replies[0]["data"], nullptr) << c.name;
            EXPECT_FALSE(fs::exists(file)) << c.name;
        } else {
            EXPECT_EQ(replies[0], error_reply("DEVICE_CONTROL_CLEAR_CHECKPOINT", "23330007", c.failure)) << c.name;
            EXPECT_TRUE(fs::exists(file)) << c.name;
        }
    }
}

// Shutdown while a clear reads the checkpoint: the work gives up, nothing
// is answered and the checkpoint stays.
TEST(GatewayOffLoop, ShutdownDuringAClearKeepsTheCheckpoint) {
    HeldGateway h;
    const fs::path file = h.f.gateway->checkpoint_path();
    const std::string document = earlier_checkpoint("u1", h.f.tasks.path() / "rough.nc").dump();
    write_file(h.f.tasks.path() / "rough.nc", "G0 X1\n");
    write_file(file, document);
    std::atomic<int> arrived{0};
    h.f.gate = [&arrived] {
        ++arrived;
        poll_until([] { return stop_requested(); }, std::chrono::minutes(1));
    };
    h.f.forget_traffic();
    h.f.text(1, kClear);
    ASSERT_TRUE(poll_until([&] { return arrived.load() == 1; }, std::chrono::seconds(30)));
    h.f.gateway->shutdown(h.f.now);
    EXPECT_TRUE(h.f.gateway->background_idle());
    EXPECT_FALSE(h.f.gateway->apply_background(h.f.now));
    EXPECT_TRUE(h.f.sent_to(1).empty()) << json(h.f.sent_to(1)).dump();
    EXPECT_EQ(read_file(file), document);
}

}  // namespace

// Device status in the MQTT device gateway: ordering of status messages,
// the frames built from them, online tracking, bridge events, topics and
// bad input from the broker.

#include "mqtt/mqtt_device_status.hpp"

#include "mqtt_gateway_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;

// Every case feeds its statuses to one record in order, so whether a step is accepted depends on
// the steps before it.
TEST(MqttDeviceStatus, StatusOrder) {
    struct Step {
        Json status;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In "sequence", 5 is taken, a repeated 5 and an older 4 are refused, and the new bootId b2
    // may start again at 1. In the cases with unusable numbers, a missing, negative or too large
    // statusSeq lets the status pass but leaves the remembered number alone: after -3 and 1e19 a
    // second 3 is still refused. 1e19 lies above the signed 64-bit maximum of about 9.2e18.
    const std::vector<Case> cases = {
        {"sequence",
         {{{{"bootId", "b1"}, {"statusSeq", 5}}, true},
          {{{"bootId", "b1"}, {"statusSeq", 5}}, false},
          {{{"bootId", "b1"}, {"statusSeq", 4}}, false},
          {{{"bootId", "b2"}, {"statusSeq", 1}}, true},
          {{{"bootId", "b2"}, {"statusSeq", 2}}, true}}},
        {"no order key always passes",
         {{{{"bootId", "b1"}, {"statusSeq", 5}}, true},
          {{{"state", "Idle"}}, true},
          {{{"bootId", "b1"}, {"statusSeq", 5}}, false}}},
        {"device time",
         {{{{"bootId", "b1"}, {"ts", 100}}, true},
          {{{"bootId", "b1"}, {"ts", 100}}, false},
          {{{"bootId", "b1"}, {"ts", 101.7}}, true},
          {{{"bootId", "b1"}, {"ts", 101}}, false}}},
        {"negative and huge count as unknown",
         {{{{"bootId", "b1"}, {"statusSeq", 3}}, true},
          {{{"bootId", "b1"}, {"statusSeq", -3}}, true},
          {{{"bootId", "b1"}, {"statusSeq", 1e19}}, true},
          {{{"bootId", "b1"}, {"statusSeq", 3}}, false}}},
        {"null refused", {{nullptr, false}}},
        {"number accepted", {{5, true}, {"text", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MqttDeviceRecord record;
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Time moves on for refused steps too, so an accepted step can match lastSeen only if
            // that very call stored it.
            now += 1s;
            EXPECT_EQ(record.accept(c.steps[i].status, now), c.steps[i].accepted) << "step " << i;
            // For a refused step only the return value is checked; the case says nothing about
            // what the record holds afterwards.
            if (c.steps[i].accepted) {
                EXPECT_EQ(record.status, c.steps[i].status);
                EXPECT_EQ(record.lastSeen, now);
            }
        }
    }
}

TEST(MqttDeviceStatus, ToolChangingAndCoordinates) {
    // A null toolChanging falls through to tc, while a true toolChanging wins over a false TC.
    // Text is matched without regard to case or outer spaces. The number 2, the float 1.0 and the
    // word "yes" give null, meaning not known, rather than false.
    const std::vector<std::pair<Json, Json>> tool = {
        {{{"TC", "TRUE "}}, true},          {{{"toolChanging", nullptr}, {"tc", 0}}, false},
        {{{"toolChanging", 2}}, nullptr},   {{{"tc", "0"}}, false},
        {{{"TC", 1.0}}, nullptr},           {{{"toolChanging", true}, {"TC", false}}, true},
        {{{"tc", "yes"}}, nullptr},         {Json::object(), nullptr},
    };
    for (const auto& [status, expected] : tool) EXPECT_EQ(mqtt_tool_changing(status), expected) << status;
    // Numeric text is parsed and true counts as 1.0; the absent y gets no entry rather than a
    // zero.
    EXPECT_EQ(mqtt_coords({{"x", "1.5"}, {"z", true}}), Json({{"X", 1.5}, {"Z", 1.0}}));
    EXPECT_EQ(mqtt_coords(Json::array({1, 2})), nullptr);
    EXPECT_EQ(mqtt_coords({{"a", 1}}), nullptr);
    // An axis that is present but unreadable stays in the result as 0.0, whereas an input with no
    // axis at all gives null.
    EXPECT_EQ(mqtt_coords({{"y", "junk"}}), Json({{"Y", 0.0}}));
}

TEST(MqttDeviceStatus, FrameOfAStatus) {
    // The status holds two fields that must not reach the frame: the unlisted "extra" and the null
    // alarm_code.
    const Json status = {{"state", "run"},    {"grbl_online", false}, {"pos", {{"x", 1}}}, {"mpos", {{"y", 2}}},
                         {"progress", 40},    {"jobId", "j-1"},       {"alarm_code", nullptr}, {"extra", 1},
                         {"statusSeq", 8}};
    const Json frame = mqtt_status_frame("dev-1", status, true);
    // The whole object is compared, so a field too many fails as surely as a missing one.
    // eventType, triggerPin and toolChanging must be there as null although the status lacks them.
    EXPECT_EQ(frame, Json({{"status", "event"},
                           {"type", "DEVICE_STATUS_CHANGE"},
                           {"code", "22050003"},
                           {"data",
                            {{"deviceId", "dev-1"},
                             {"status", "RUN"},
                             {"positionData", {{"workPosition", {{"X", 1.0}}}, {"machinePosition", {{"Y", 2.0}}}}},
                             {"eventType", nullptr},
                             {"triggerPin", nullptr},
                             {"toolChanging", nullptr},
                             {"transportOnline", true},
                             {"grblOnline", false},
                             {"progress", 40},
                             {"jobId", "j-1"},
                             {"statusSeq", 8}}}}));
    // With the transport offline, the reported grbl_online of false becomes null: the last report
    // no longer says anything about the present.
    EXPECT_EQ(mqtt_status_frame("dev-1", status, false)["data"]["grblOnline"], nullptr);
    EXPECT_EQ(mqtt_status_frame("dev-1", 5, true)["data"]["status"], "UNKNOWN");
}

TEST(MqttGatewayStatus, WatchersGetFramesAndBridgeEvents) {
    GatewayFixture f;
    f.enter(1);
    f.enter(2);
    f.enter(3, "cnc-b2");
    // Drops whatever entering sent, so the counts below cover this one status.
    f.sent.clear();
    f.status({{"state", "Idle"}, {"bootId", "b1"}, {"statusSeq", 2}, {"source", " dev-fw "}});
    for (const std::uint64_t client : {1, 2}) {
        // The order is part of the check: the raw message is bridged first and the frame built
        // from it follows. The sender is the payload's source with its outer spaces trimmed.
        const auto messages = f.to(client);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["type"], "MQTT_BRIDGE_EVENT");
        EXPECT_EQ(messages[0]["data"]["direction"], "IN");
        EXPECT_EQ(messages[0]["data"]["sender"], "dev-fw");
        EXPECT_EQ(messages[0]["data"]["result"], "RECEIVED");
        EXPECT_EQ(messages[0]["data"]["topic"], "cnc/cnc-a1/status");
        EXPECT_EQ(messages[1]["type"], "DEVICE_STATUS_CHANGE");
    }
    // The client on the other device gets neither the frame nor the bridge event.
    EXPECT_TRUE(f.to(3).empty());
    // A stale repeat is bridged, not framed.
    f.sent.clear();
    f.status({{"state", "Idle"}, {"bootId", "b1"}, {"statusSeq", 1}});
    ASSERT_EQ(f.to(1).size(), 1u);
    EXPECT_EQ(f.to(1)[0]["type"], "MQTT_BRIDGE_EVENT");
}

TEST(MqttGatewayStatus, StreamingNoticeLeavesTheRecord) {
    GatewayFixture f;
    f.enter(1);
    f.status({{"state", "Idle"}, {"grbl_online", true}});
    f.sent.clear();
    // A payload with streaming and no state is a notice: it is framed once for the watchers but
    // must not replace the stored status.
    f.status({{"streaming", true}});
    const auto frames = f.of_type(1, "DEVICE_STATUS_CHANGE");
    ASSERT_EQ(frames.size(), 1u);
    // UNKNOWN shows that the frame is built from the notice alone and not merged with the stored
    // Idle.
    EXPECT_EQ(frames[0]["data"]["status"], "UNKNOWN");
    EXPECT_EQ(frames[0]["data"]["streaming"], true);
    EXPECT_EQ(frames[0]["data"]["transportOnline"], true);
    // The stored status is still the Idle one.
    f.handle(1, {{"action", "selectDevice"}});
    EXPECT_EQ(f.last_to(1)["data"]["status"], "IDLE");
    // With a state beside it, streaming no longer makes the payload a notice, so the status is
    // stored and the next selection reports RUN.
    f.status({{"streaming", true}, {"state", "Run"}});
    f.handle(1, {{"action", "selectDevice"}});
    EXPECT_EQ(f.last_to(1)["data"]["status"], "RUN");
}

TEST(MqttGatewayStatus, QuietDeviceGoesOffline) {
    GatewayFixture f;
    f.enter(1);
    f.status({{"state", "Idle"}, {"grbl_online", true}});
    // The limit is inclusive: at exactly 5000 ms of silence the device is still online, and one
    // millisecond more takes it offline.
    f.advance(5000ms);
    f.handle(1, {{"action", "selectDevice"}});
    // Selecting a device ends with two messages, the reply and then a status frame, so the reply
    // is the last but one.
    EXPECT_EQ(f.to(1)[f.to(1).size() - 2]["data"]["online"], true);
    f.advance(1ms);
    f.handle(1, {{"action", "selectDevice"}});
    const auto messages = f.to(1);
    const Json reply = messages[messages.size() - 2];
    EXPECT_EQ(reply["data"]["online"], false);
    // The stored status still says grbl_online true, but an offline device reports null.
    EXPECT_EQ(reply["data"]["grblOnline"], nullptr);
    EXPECT_EQ(messages.back()["data"]["transportOnline"], false);
}

TEST(MqttGatewayStatus, BadInputFromTheBroker) {
    GatewayFixture f;
    f.enter(1);
    f.log_throws = true;
    f.sent.clear();
    // The first two topics do not have the form cnc/device/leaf. The other five messages each give
    // a bridge event, even where the payload cannot be read.
    f.transport.message("cnc/cnc-a1", "{}");
    f.transport.message("other/cnc-a1/status", "{}");
    f.transport.message("cnc/cnc-a1/status", "not json {");
    // This payload is well-formed JSON whose only oddity is its depth of 200 nested arrays.
    f.transport.message("cnc/cnc-a1/status", std::string(200, '[') + std::string(200, ']'));
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
    f.transport.message("cnc/cnc-a1/status", "\xff\xfe");
    f.transport.message("cnc/cnc-a1/notify", R"({"type":"cmd_ack","reqId":"nobody","ok":true})");
    f.transport.message("cnc/cnc-a1/status/extra", R"({"state":"Idle"})");
    // The connection drops and returns before a single tick, so that one tick must handle and log
    // both changes in order.
    f.transport.connection(false);
    f.transport.connection(true);
    EXPECT_NO_THROW(f.tick());
    const auto messages = f.to(1);
    ASSERT_EQ(messages.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[static_cast<std::size_t>(i)]["type"], "MQTT_BRIDGE_EVENT");
        EXPECT_EQ(messages[static_cast<std::size_t>(i)]["data"]["sender"], "未知（载荷未声明来源）");
    }
    EXPECT_EQ(messages[4]["data"]["topic"], "cnc/cnc-a1/status/extra");
    EXPECT_EQ(messages[5]["type"], "DEVICE_STATUS_CHANGE");
    EXPECT_TRUE(f.log_has("mqtt_event state=disconnected reason=connection_lost"));
    EXPECT_TRUE(f.log_has("mqtt_event state=connected"));
    // Topics renewed on the new connection.
    EXPECT_EQ(f.transport.subscriptions.size(), 12u);
}

TEST(MqttGatewayStatus, OutcomesOfPublicationsAreBridged) {
    GatewayFixture f;
    f.enter(1);
    f.status({{"state", "Idle"}});
    f.handle(1, {{"action", "home"}});
    // A copy is kept because both the id for the outcome and the payload for the final comparison
    // come from this publication.
    const FakePublication sent = f.transport.publications.back();
    f.sent.clear();
    MqttTransportEvent published;
    published.type = MqttTransportEvent::Type::published;
    published.id = sent.id;
    f.transport.events.push_back(published);
    f.transport.events.push_back(published);  // a second outcome of the same id is ignored
    f.tick();
    // Two outcomes were queued for this tick and one bridge event comes out, since the first
    // outcome uses up the id.
    ASSERT_EQ(f.to(1).size(), 1u);
    const Json bridge = f.to(1)[0]["data"];
    EXPECT_EQ(bridge, Json({{"direction", "OUT"}, {"topic", "cnc/cnc-a1/cmd"}, {"sender", "driver"}, {"qos", 1},
                            {"retained", false}, {"duplicate", false}, {"result", "PUBLISHED"},
                            {"payload", sent.payload}}));
}

TEST(MqttGatewayStatus, RefusedSubscriptionsAreLoggedAndTheRestTried) {
    MqttSettings settings = gateway_settings();
    settings.subscribeTelemetry = false;
    GatewayFixture f(settings);
    f.transport.refused_topics = {"cnc/cnc-a1/cam"};
    f.enter(1);
    EXPECT_TRUE(f.log_has("mqtt_subscription result=FAILED deviceId=cnc-a1"));
    // The list is compared in order. cam is absent because it was refused and telemetry because
    // the settings turn it off, yet the topics after them are still subscribed. The log topic uses
    // QoS 0, the others QoS 1.
    const std::vector<std::pair<std::string, std::int32_t>> topics = {
        {"cnc/cnc-a1/status", 1}, {"cnc/cnc-a1/notify", 1}, {"cnc/cnc-a1/log", 0}, {"cnc/broadcast/#", 1}};
    EXPECT_EQ(f.transport.subscriptions, topics);
    // Subscribed while disconnected: on the next connection.
    GatewayFixture g;
    g.transport.up = false;
    g.enter(1);
    EXPECT_TRUE(g.transport.subscriptions.empty());
    g.transport.connection(true);
    g.tick();
    // The default settings give the four topics above plus cam and telemetry.
    EXPECT_EQ(g.transport.subscriptions.size(), 6u);
}

// With telemetry and log on, every device the gateway keeps a record of gets
// all its topics, on the first connection and again after a reconnection.
TEST(MqttGatewayStatus, EveryKeptDeviceIsSubscribedWithAllItsTopics) {
    GatewayFixture f;
    // The loops below expect telemetry and log topics, so the test stops here if the fixture's
    // settings leave them out.
    ASSERT_TRUE(f.transport.settings().subscribeTelemetry && f.transport.settings().subscribeLog);
    f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}});
    std::vector<std::string> devices;
    // Fills the gateway exactly to its device limit, the largest number of subscriptions it must
    // manage.
    for (std::size_t i = 0; i < kMaxMqttDevices; ++i) devices.push_back("fleet-" + std::to_string(i));
    for (const std::string& device : devices) {
        f.handle(1, {{"action", "selectDevice"}, {"deviceId", device}});
        ASSERT_EQ(f.last_to(1)["code"], "21000005") << device;
    }
    // Counts entries instead of looking for one, because the list keeps those of earlier
    // connections.
    const auto subscribed = [&f](const std::string& topic) {
        return std::count_if(f.transport.subscriptions.begin(), f.transport.subscriptions.end(),
                             [&topic](const auto& entry) { return entry.first == topic; });
    };
    const auto check = [&](std::ptrdiff_t times) {
        EXPECT_FALSE(f.log_has("mqtt_subscription result=FAILED"));
        for (const std::string& device : devices) {
            for (const char* leaf : {"status", "cam", "notify", "telemetry", "log"}) {
                EXPECT_EQ(subscribed("cnc/" + device + "/" + leaf), times) << device << " " << leaf;
            }
        }
    };
    check(1);
    f.transport.connection(false);
    f.tick();
    f.transport.connection(true);
    f.tick();
    // Each topic now stands once for each connection. A count of 1 would mean it was not renewed,
    // and 3 that it was subscribed too often.
    check(2);
    // The last device's status reaches the session that selected it.
    f.sent.clear();
    f.status({{"state", "Idle"}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", 1}}, devices.back());
    EXPECT_EQ(f.of_type(1, "DEVICE_STATUS_CHANGE").size(), 1u);
}

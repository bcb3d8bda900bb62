// The MQTT device gateway's sessions: registration through the browser
// gateway's rules, connection types, device selection, the action table and
// the bounds on what it remembers.

#include "mqtt_gateway_fixture.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

Json idle_status(int seq = 1) {
    return {{"state", "Idle"}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", seq}};
}

}  // namespace

TEST(MqttGatewaySessions, RegistrationInMqttModeRepliesThenSendsTheCachedFrame) {
    GatewayFixture f;
    // Client 1 makes the gateway follow the device, so the status on the next line is cached
    // before client 2 arrives. Without it there would be no frame to send after the registration
    // reply.
    f.enter(1);
    f.status(idle_status());
    ASSERT_TRUE(f.handle(2, {{"action", "registerUserInfo"}, {"userId", "user-2"}, {"connectionType", 3},
                             {"deviceId", kDevice}}));
    const auto messages = f.to(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["code"], "21000001");
    EXPECT_EQ(messages[0]["data"]["monitoring"], true);
    EXPECT_EQ(messages[0]["data"]["online"], true);
    EXPECT_EQ(messages[0]["data"]["grblOnline"], true);
    EXPECT_EQ(messages[1]["type"], "DEVICE_STATUS_CHANGE");
    EXPECT_EQ(messages[1]["data"]["status"], "IDLE");
    EXPECT_EQ(f.gateway->connection_type(2), 3);
    EXPECT_EQ(f.gateway->user_id(2), "user-2");
    EXPECT_EQ(f.gateway->device_id(2), kDevice);
    EXPECT_TRUE(f.gateway->owns_client(2));
    // A connection the gateway has never seen reads as an empty device id, not as an error.
    EXPECT_EQ(f.gateway->device_id(3), "");
    // Subscribed once, in the fixed order, with the broadcast filter last.
    const std::vector<std::pair<std::string, std::int32_t>> topics = {
        {"cnc/cnc-a1/status", 1}, {"cnc/cnc-a1/cam", 1}, {"cnc/cnc-a1/notify", 1},
        {"cnc/cnc-a1/telemetry", 0}, {"cnc/cnc-a1/log", 0}, {"cnc/broadcast/#", 1}};
    // Two clients have registered on the device by now, so the exact match also shows that the
    // second added no subscriptions.
    EXPECT_EQ(f.transport.subscriptions, topics);
}

TEST(MqttGatewaySessions, RegistrationWithoutUserIdOrInLocalMode) {
    GatewayFixture f;
    // Here and below, handle returns true when this gateway has answered and false when the
    // request is left to the browser gateway. A missing userId is answered here even in local
    // mode.
    EXPECT_TRUE(f.handle(1, {{"action", "registerUserInfo"}, {"connectionType", 1}}));
    EXPECT_EQ(f.last_to(1)["code"], "21010001");
    EXPECT_EQ(f.last_to(1)["type"], "DEVICE_REGISTER_USER_INFO");
    // Local mode: stored, then left to the browser gateway.
    EXPECT_FALSE(f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}, {"connectionType", 1}}));
    EXPECT_EQ(f.gateway->user_id(1), "user-1");
    EXPECT_EQ(f.gateway->connection_type(1), 1);
}

// A userId is stored only when the browser gateway's rules accept it for the
// connection: nothing is left for the browser gateway to copy otherwise.
TEST(MqttGatewaySessions, RegistrationRefusalsLeaveNoUserId) {
    struct Case {
        const char* name;
        Json request;
        std::string token;
    };
    const std::string long_id(129, 'u');
    // An empty token means the connection's own, tok-5 for client 5, which is why "tok-other" does
    // not match. The two "tok-intruder" rows try to take a name that is held with another token,
    // once with a leading space.
    const std::vector<Case> cases = {
        {"long userId", {{"userId", long_id}}, ""},
        {"reserved prefix", {{"userId", "@palvorin/token/abc"}}, ""},
        {"wrong userToken", {{"userId", "user-9"}, {"userToken", "tok-other"}}, ""},
        {"userToken of another type", {{"userId", "user-9"}, {"userToken", 5}}, ""},
        {"another user's id", {{"userId", "owner"}}, "tok-intruder"},
        {"boolean userId", {{"userId", true}}, ""},
        {"padded userId", {{"userId", " owner"}}, "tok-intruder"},
    };
    // Each refusal is tried in both modes because only the reporting differs: type 3 gets an error
    // reply, type 1 gets silence and a false return. The stored state must be the same in both.
    for (const int type : {1, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type));
            GatewayFixture f;
            // "owner" registered first, with its own token.
            f.credentials["owner"] = {"not-the-intruder", {}};
            Json request = c.request;
            request["action"] = "registerUserInfo";
            request["connectionType"] = type;
            request["deviceId"] = kDevice;
            // In local mode the browser gateway answers with its own refusal.
            EXPECT_EQ(f.handle(5, request, c.token), type == 3);
            if (type == 3) {
                EXPECT_EQ(f.last_to(5)["type"], "DEVICE_REGISTER_USER_INFO");
                EXPECT_EQ(f.last_to(5)["code"], "20030001");
            } else {
                EXPECT_TRUE(f.to(5).empty());
            }
            EXPECT_EQ(f.gateway->user_id(5), "");
            // The requested type is not kept after a refusal: a connection asking for 3 still
            // reads as 1, the value for an unregistered one.
            EXPECT_EQ(f.gateway->connection_type(5), 1);
            // The fixture's rules may leave an empty entry for a refused client, so the presence
            // of the key alone does not mean acceptance.
            EXPECT_FALSE(f.registered.contains(5) && !f.registered[5].empty());
            // The device id in the request is valid, so this shows that the user is checked before
            // the device is subscribed.
            EXPECT_TRUE(f.transport.subscriptions.empty());
        }
    }
}

TEST(MqttGatewaySessions, MatchingUserTokenIsAccepted) {
    GatewayFixture f;
    // Client 4's connection token is tok-4 by default, so the userToken in the request agrees with
    // it.
    ASSERT_TRUE(f.handle(4, {{"action", "registerUserInfo"}, {"userId", "user-4"}, {"userToken", "tok-4"},
                             {"connectionType", 3}, {"deviceId", kDevice}}));
    EXPECT_EQ(f.last_to(4)["code"], "21000001");
    EXPECT_EQ(f.registered[4], "user-4");
}

// Registers as many users as the gateway remembers, then shows one more
// refused in MQTT mode with nothing stored.
static void fill_remembered_users_then_refuse_one(GatewayFixture& f) {
    // With no connectionType these register in local mode, which returns false and sends nothing.
    // The refusal of client 999 below is what shows that the places are taken.
    for (std::uint64_t client = 1; client <= kMaxMqttRememberedUsers; ++client) {
        EXPECT_FALSE(f.handle(client, {{"action", "registerUserInfo"}, {"userId", "user-" + std::to_string(client)}}));
    }
    // The id has to lie outside the loop's range, so the limit must stay below 999. MQTT mode is
    // requested because there the refusal comes with a code to check.
    EXPECT_TRUE(f.handle(999, {{"action", "registerUserInfo"}, {"userId", "user-999"}, {"connectionType", 3},
                               {"deviceId", kDevice}}));
    EXPECT_EQ(f.last_to(999)["code"], "20030001");
    EXPECT_EQ(f.gateway->user_id(999), "");
}

// Checked by the gateway itself as well, whatever the rules say.
TEST(MqttGatewaySessions, UserTokenAndUserCountHoldWithLenientRules) {
    GatewayFixture f;
    // The fixture's callback now returns true at once, so a refusal below can only come from the
    // gateway.
    f.permissive_rules = true;
    EXPECT_TRUE(f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}, {"userToken", "tok-other"},
                             {"connectionType", 3}, {"deviceId", kDevice}}));
    EXPECT_EQ(f.last_to(1)["code"], "20030001");
    EXPECT_EQ(f.gateway->user_id(1), "");
    fill_remembered_users_then_refuse_one(f);
    // Without a registration callback nobody registers.
    palvorin::driver::MqttMachineGateway bare(f.transport, f.publisher, {});
    EXPECT_FALSE(bare.handle(7, {{"action", "registerUserInfo"}, {"userId", "user-7"}}, "tok-7", f.now));
    EXPECT_EQ(bare.user_id(7), "");
}

TEST(MqttGatewaySessions, RememberedUsersAreBounded) {
    GatewayFixture f;
    fill_remembered_users_then_refuse_one(f);
    // A known user still registers again, on a new connection.
    f.gateway->detach(1);
    EXPECT_FALSE(f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}}));
    EXPECT_EQ(f.gateway->user_id(1), "user-1");
}

TEST(MqttGatewaySessions, ChangeConnectionType) {
    struct Case {
        const char* name;
        int from;
        Json to;
        bool handled;
        const char* code;  // "" when nothing is sent
        int after;
    };
    // A change is answered here when the old or the new type is 3, and otherwise left to the
    // browser gateway. An unknown type keeps the old one: 3 to 4 stays 3, and 1 to 7 stays 1.
    // Local to network is stored as 2 although nothing is sent.
    const std::vector<Case> cases = {
        {"local to MQTT", 1, 3, true, "21000002", 3},
        {"MQTT to local", 3, 1, true, "21000002", 1},
        {"MQTT to network", 3, 2, true, "21000002", 2},
        {"MQTT to 0", 3, 0, true, "21010004", 3},
        {"MQTT to 4", 3, 4, true, "21010004", 3},
        {"local to network", 1, 2, false, "", 2},
        {"local to 7", 1, 7, false, "", 1},
        {"text 3", 1, "3", true, "21000002", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayFixture f;
        if (c.from == 3) {
            f.enter(1);
        } else {
            f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}});
        }
        // Entering MQTT mode has already sent messages, so silence is measured against this count.
        const std::size_t before = f.to(1).size();
        EXPECT_EQ(f.handle(1, {{"action", "changeConnectionType"}, {"connectionType", c.to}}), c.handled);
        if (std::string(c.code).empty()) {
            EXPECT_EQ(f.to(1).size(), before);
        } else {
            EXPECT_EQ(f.last_to(1)["code"], c.code);
        }
        EXPECT_EQ(f.gateway->connection_type(1), c.after);
    }
    GatewayFixture f;
    // Client 8 never registered: moving to MQTT is answered with the registration error, while a
    // change to local is passed on as usual.
    EXPECT_TRUE(f.handle(8, {{"action", "changeConnectionType"}, {"connectionType", 3}}));
    EXPECT_EQ(f.last_to(8)["type"], "DEVICE_REGISTER_USER_INFO");
    EXPECT_EQ(f.last_to(8)["code"], "21010001");
    EXPECT_FALSE(f.handle(8, {{"action", "changeConnectionType"}, {"connectionType", 1}}));
}

TEST(MqttGatewaySessions, SelectDeviceUsesTheRememberedDevice) {
    GatewayFixture f;
    f.enter(1);
    // Ends the only session on the device, so what selectDevice finds later comes from the user's
    // record and not from a live connection.
    f.gateway->detach(1);
    // A new connection of the same user without a device fails the device check...
    EXPECT_TRUE(f.handle(2, {{"action", "registerUserInfo"}, {"userId", "user-1"}, {"connectionType", 3}}, "tok-1"));
    EXPECT_EQ(f.last_to(2)["code"], "20030001");
    // Registers the user without MQTT mode, which needs no device. The selection below requires a
    // known user but no earlier device on this connection.
    EXPECT_FALSE(f.handle(2, {{"action", "registerUserInfo"}, {"userId", "user-1"}, {"connectionType", 1}}, "tok-1"));
    // ...while selectDevice without one takes the remembered device.
    ASSERT_TRUE(f.handle(2, {{"action", "selectDevice"}}, "tok-1"));
    EXPECT_EQ(f.last_to(2)["type"], "DEVICE_CONNECT");
    EXPECT_EQ(f.last_to(2)["code"], "21000005");
    EXPECT_EQ(f.last_to(2)["data"]["deviceId"], kDevice);
    // Selecting a device moved the connection from type 1 to 3 without a changeConnectionType
    // request.
    EXPECT_EQ(f.gateway->connection_type(2), 3);
    EXPECT_EQ(f.gateway->device_id(2), kDevice);
    // Unregistered connections are told to register first.
    EXPECT_TRUE(f.handle(3, {{"action", "selectDevice"}, {"deviceId", kDevice}}));
    EXPECT_EQ(f.last_to(3)["code"], "21010001");
    EXPECT_EQ(f.gateway->device_id(3), "");
}

// Device ids: well-formed, allowed, at most 128 bytes, never "broadcast",
// and at most 64 devices known; refusals use the action's error code.
TEST(MqttGatewaySessions, DeviceIdsAreCheckedAndBounded) {
    struct Case {
        const char* name;
        std::string device;
    };
    const std::vector<Case> refused = {
        {"empty", ""}, {"blank", "  "}, {"slash", "a/b"}, {"wildcard", "a+"},
        {"broadcast", "broadcast"}, {"129 bytes", std::string(129, 'd')},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        GatewayFixture f;
        // The user is registered first, since selectDevice from an unregistered connection gives
        // 21010001 and would hide the device check.
        f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}});
        EXPECT_TRUE(f.handle(1, {{"action", "selectDevice"}, {"deviceId", c.device}}));
        EXPECT_EQ(f.last_to(1)["code"], "21030001");
        // A refused id must not reach the transport, where a name such as "a+" or "a/b" would
        // change the meaning of the topic built from it.
        EXPECT_TRUE(f.transport.subscriptions.empty());
    }
    GatewayFixture f;
    f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}});
    // The longest accepted id is also the first known device, so the loop below starts at 1: with
    // a limit of 64 it adds dev-1 to dev-63 and fills the table.
    EXPECT_TRUE(f.handle(1, {{"action", "selectDevice"}, {"deviceId", std::string(128, 'd')}}));
    EXPECT_EQ(f.last_to(1)["code"], "21000005");
    for (std::size_t i = 1; i < kMaxMqttDevices; ++i) {
        f.handle(1, {{"action", "selectDevice"}, {"deviceId", "dev-" + std::to_string(i)}});
        // Stops at the first failure, because the checks after the loop need a table that is
        // exactly full.
        ASSERT_EQ(f.last_to(1)["code"], "21000005") << i;
    }
    const std::size_t subscriptions = f.transport.subscriptions.size();
    EXPECT_TRUE(f.handle(1, {{"action", "selectDevice"}, {"deviceId", "one-too-many"}}));
    EXPECT_EQ(f.last_to(1)["code"], "21030001");
    // The device over the limit is turned away before anything is subscribed for it.
    EXPECT_EQ(f.transport.subscriptions.size(), subscriptions);
    // A known one is still selected, and the session never targets "broadcast".
    EXPECT_TRUE(f.handle(1, {{"action", "selectDevice"}, {"deviceId", "dev-1"}}));
    EXPECT_EQ(f.last_to(1)["code"], "21000005");
    // Allowed devices restrict the choice.
    MqttSettings only = gateway_settings();
    only.allowedDevices = {"cnc-b2"};
    GatewayFixture g(only);
    // The default device cnc-a1 is not in the list. The refusal carries the registration code
    // 20030001 instead of the 21030001 seen for selectDevice, and the same client can then enter
    // on cnc-b2.
    g.enter(1);
    EXPECT_EQ(g.last_to(1)["code"], "20030001");
    g.enter(1, "cnc-b2");
    EXPECT_EQ(g.last_to(1)["code"], "21000001");
}

TEST(MqttGatewaySessions, ActionRowsInMqttMode) {
    struct Case {
        const char* action;
        bool handled;
        const char* type;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"spindle", true, "DEVICE_CONTROL_SPINDLE", "21020001"},
        {"autoLevel", true, "OTHER", "20010002"},
        {"jogToPosition", true, "DEVICE_CONTROL_JOG_TO_POSITION", "21020001"},
        {"saveCheckpoint", true, "DEVICE_CONTROL_SAVE_CHECKPOINT", "23330007"},
        {"frame", true, "DEVICE_CONTROL_CARVE_FRAME", "23330005"},
        {"probeTest", true, "PROBE_TEST", "21230001"},
        {"zProbe", false, "", ""},
        {"serials", false, "", ""},
    };
    GatewayFixture f;
    f.enter(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::size_t before = f.to(1).size();
        EXPECT_EQ(f.handle(1, {{"action", c.action}}), c.handled);
        if (!c.handled) {
            EXPECT_EQ(f.to(1).size(), before);
            // Nothing was sent for this row, so last_to would return the reply to an earlier one.
            continue;
        }
        const Json reply = f.last_to(1);
        // Compares the whole object, so an added field such as a message fails the test, as does a
        // data value other than null.
        EXPECT_EQ(reply, Json({{"status", "error"}, {"type", c.type}, {"code", c.code}, {"data", nullptr}}));
    }
    // Outside MQTT mode only the protocol command is answered here.
    EXPECT_FALSE(f.handle(2, {{"action", "home"}}));
    EXPECT_TRUE(f.handle(2, {{"action", "mqttProtocolCommand"}, {"command", "$LED_ON"}}));
    EXPECT_EQ(f.last_to(2)["code"], "20030001");
    // Covers the whole test: neither the refused rows nor the protocol command reached a device.
    EXPECT_TRUE(f.transport.publications.empty());
}

TEST(MqttGatewaySessions, DisconnectStopsTheFramesWithoutPublishing) {
    GatewayFixture f;
    f.enter(1);
    ASSERT_TRUE(f.handle(1, {{"action", "disconnect"}}));
    EXPECT_EQ(f.last_to(1), Json({{"status", "event"}, {"type", "DEVICE_STATUS_CHANGE"}, {"code", "22050002"},
                                  {"data", {{"state", "DISCONNECTED"}}}}));
    const std::size_t before = f.to(1).size();
    // The device still reports, but client 1 no longer receives frames for it.
    f.status(idle_status());
    EXPECT_EQ(f.to(1).size(), before);
    EXPECT_TRUE(f.transport.publications.empty());
    // Disconnecting leaves the connection in MQTT mode; it does not fall back to local.
    EXPECT_EQ(f.gateway->connection_type(1), 3);
}

TEST(MqttGatewaySessions, AfterShutdownEverythingGoesToTheBrowserGateway) {
    GatewayFixture f;
    f.enter(1);
    f.gateway->shutdown();
    // The second call must do nothing: the transport is stopped once, as the count below shows.
    f.gateway->shutdown();
    EXPECT_EQ(f.transport.stops, 1);
    // Client 1 was in MQTT mode, where home is normally answered here. After shutdown the mode no
    // longer matters and the request is passed on.
    EXPECT_FALSE(f.handle(1, {{"action", "home"}}));
    EXPECT_FALSE(f.handle(1, {{"action", "registerUserInfo"}, {"userId", "user-1"}}));
}

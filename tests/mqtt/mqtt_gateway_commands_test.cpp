// Commands of the MQTT device gateway: payloads, acknowledgements, the
// time-out sweep, the bounds on waiting commands and the carve delivery.

#include "mqtt_gateway_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;

namespace {

// Online has already reported sequence number 1, so a test that changes the state passes a higher
// one.
Json idle_status(int seq = 1) {
    return {{"state", "Idle"}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", seq}};
}

// A gateway with client 1 in MQTT mode on a device that just reported Idle.
struct Online : GatewayFixture {
    // Entering and reporting a status both send messages to the client. Clearing them lets a test
    // count from zero, so `to(1).empty()` means that nothing was sent since the set-up.
    explicit Online(MqttSettings settings = gateway_settings()) : GatewayFixture(std::move(settings)) {
        enter(1);
        status(idle_status());
        sent.clear();
    }
};

// Takes a copy, so the caller's payload keeps its stamps. `source` stays in, and expected payloads
// have to include it.
Json without_stamps(Json payload) {
    payload.erase("reqId");
    payload.erase("issuedAt");
    return payload;
}

}  // namespace

// Runs a table of requests through handle() and compares either the published command or the
// refusal. The browser's action names and the device's commands differ in places: "unlock" goes
// out as `reset`, and "cancel" as a `job` command with the action `stop`.
TEST(MqttGatewayCommands, PayloadsOfRelayedActions) {
    struct Case {
        const char* name;
        Json request;
        Json payload;  // null: refused with the action's error code
        const char* error;
    };
    // Jog sizes depend on the sign: -0.5 is relayed, 0.5 is refused. Numbers may come as text, so
    // " 10 " becomes 10.0, and the feed "300.9" is cut to 300, while a feed of 0.9 is refused.
    // Directions are upper case in requests and lower case in payloads. Protocol commands lose
    // outer spaces, but a prefix command needs its "=". The long one has 11 characters in
    // "$SOUND_SET=" plus 110 letters, 121 in all.
    const std::vector<Case> cases = {
        {"home", {{"action", "home"}}, {{"cmd", "home"}}, ""},
        {"unlock", {{"action", "unlock"}}, {{"cmd", "reset"}}, ""},
        {"softReset", {{"action", "softReset"}}, {{"cmd", "softReset"}}, ""},
        {"connect", {{"action", "connect"}}, {{"cmd", "connect"}}, ""},
        {"pause", {{"action", "pause"}}, {{"cmd", "job"}, {"action", "pause"}}, ""},
        {"cancel", {{"action", "cancel"}}, {{"cmd", "job"}, {"action", "stop"}}, ""},
        {"resetXY", {{"action", "resetXY"}}, {{"cmd", "set_work_zero"}, {"axes", {"x", "y"}}}, ""},
        {"resetZ", {{"action", "resetZ"}}, {{"cmd", "set_work_zero"}, {"axes", {"z"}}}, ""},
        {"jog", {{"action", "jog"}, {"direction", "X"}, {"size", -0.5}, {"feedRate", 1500}},
         {{"cmd", "jog"}, {"axis", "x"}, {"dist", -0.5}, {"feed", 1500}}, ""},
        {"jog text values", {{"action", "jog"}, {"direction", "Z"}, {"size", " 10 "}, {"feedRate", "300.9"}},
         {{"cmd", "jog"}, {"axis", "z"}, {"dist", 10.0}, {"feed", 300}}, ""},
        {"jog 0.5", {{"action", "jog"}, {"direction", "X"}, {"size", 0.5}, {"feedRate", 100}}, nullptr, "21130001"},
        {"jog 2", {{"action", "jog"}, {"direction", "X"}, {"size", 2}, {"feedRate", 100}}, nullptr, "21130001"},
        {"jog feed 0.9", {{"action", "jog"}, {"direction", "X"}, {"size", 1}, {"feedRate", 0.9}}, nullptr, "21130001"},
        {"jog size true", {{"action", "jog"}, {"direction", "X"}, {"size", true}, {"feedRate", 100}}, nullptr,
         "21130001"},
        {"jog axis x", {{"action", "jog"}, {"direction", "x"}, {"size", 1}, {"feedRate", 100}}, nullptr, "21130001"},
        {"protocol exact", {{"action", "mqttProtocolCommand"}, {"command", "$LED_ON "}}, {{"cmd", "$LED_ON"}}, ""},
        {"protocol prefix", {{"action", "mqttProtocolCommand"}, {"command", "$KNIFE_REPL=3"}},
         {{"cmd", "$KNIFE_REPL=3"}}, ""},
        {"protocol prefix letters", {{"action", "mqttProtocolCommand"}, {"command", "$SOUND_SET=abc"}},
         {{"cmd", "$SOUND_SET=abc"}}, ""},
        {"protocol no =", {{"action", "mqttProtocolCommand"}, {"command", "$KNIFE_REPL"}}, nullptr, "20030001"},
        {"protocol 121 chars", {{"action", "mqttProtocolCommand"}, {"command", "$SOUND_SET=" + std::string(110, 'a')}},
         nullptr, "20030001"},
        {"protocol control byte", {{"action", "mqttProtocolCommand"}, {"command", "$KNIFE_SET=1\x01"}}, nullptr,
         "20030001"},
        {"manual while disabled", {{"action", "manualCommand"}, {"command", "G0 X1"}}, nullptr, "20030001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gateway for each case, so publications and waiting commands do not carry over to
        // the next.
        Online f;
        // True means that the gateway dealt with the request, not that it succeeded: refused
        // requests return true as well.
        ASSERT_TRUE(f.handle(1, c.request));
        if (c.payload.is_null()) {
            EXPECT_TRUE(f.transport.publications.empty());
            EXPECT_EQ(f.last_to(1)["code"], c.error);
            EXPECT_TRUE(f.last_to(1)["data"].is_null());
            continue;
        }
        ASSERT_EQ(f.transport.publications.size(), 1u);
        const FakePublication& sent = f.transport.publications.front();
        EXPECT_EQ(sent.topic, "cnc/cnc-a1/cmd");
        EXPECT_EQ(sent.qos, 1);
        EXPECT_FALSE(sent.retain);
        // Added here once rather than in each row of the table, since all relayed commands carry
        // it.
        Json expected = c.payload;
        expected["source"] = "driver";
        EXPECT_EQ(without_stamps(f.last_command()), expected);
        EXPECT_TRUE(f.last_command()["issuedAt"].is_number_integer());
        EXPECT_TRUE(f.to(1).empty());  // the acknowledgement answers
    }
}

TEST(MqttGatewayCommands, ManualCommandWhenEnabled) {
    MqttSettings settings = gateway_settings();
    settings.manualCommandEnabled = true;
    Online f(settings);
    // The spaces around the line are dropped: " G0 X1 " is published as "G0 X1".
    ASSERT_TRUE(f.handle(1, {{"action", "manualCommand"}, {"command", " G0 X1 "}}));
    EXPECT_EQ(without_stamps(f.last_command()), Json({{"cmd", "manual_gcode"}, {"line", "G0 X1"}, {"source", "driver"}}));
    f.ack({{"ok", false}, {"code", "E42"}, {"message", "bad line"}});
    // Two codes at two levels: the outer one is the gateway's code for a failed manual command,
    // the inner "E42" is the device's own, passed on with its message.
    EXPECT_EQ(f.last_to(1), Json({{"status", "error"}, {"type", "MACHINE_COMMAND_SENT"}, {"code", "22030001"},
                                  {"data", {{"reqId", f.last_req_id()}, {"cmd", "manual_gcode"}, {"ok", false},
                                            {"code", "E42"}, {"message", "bad line"}}}}));
}

TEST(MqttGatewayCommands, ReqIdsAreDistinctVersionFourUuids) {
    Online f;
    std::set<std::string> seen;
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. Only lower-case digits match, and regex_match wants the whole string to fit.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 50; ++i) {
        f.handle(1, {{"action", "home"}});
        const std::string reqId = f.last_req_id();
        EXPECT_TRUE(std::regex_match(reqId, uuid)) << reqId;
        seen.insert(reqId);
    }
    // A set drops duplicates, so 50 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(MqttGatewayCommands, AcknowledgementOkTypes) {
    struct Case {
        const char* name;
        Json ok;
        bool success;
    };
    // What counts as a yes: the boolean true, any non-zero integer tried here, even -3, and the
    // text "true" with spaces around it. A floating-point 1.0, upper-case "TRUE", null and an
    // object all count as a failure.
    const std::vector<Case> cases = {
        {"true", true, true},       {"false", false, false},  {"1", 1, true},          {"0", 0, false},
        {"-3", -3, true},           {"1.0", 1.0, false},       {"' true '", " true ", true}, {"TRUE", "TRUE", false},
        {"null", nullptr, false},   {"object", Json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Online f;
        f.handle(1, {{"action", "home"}});
        // The code is sent as the number 7 and reaches the client as the text "7"; the
        // acknowledgement's `data` arrives under `ack`.
        f.ack({{"ok", c.ok}, {"code", 7}, {"data", {{"homed", true}}}});
        const Json reply = f.last_to(1);
        EXPECT_EQ(reply["status"], c.success ? "success" : "error");
        EXPECT_EQ(reply["code"], c.success ? "21100003" : "21130003");
        EXPECT_EQ(reply["data"]["code"], "7");
        EXPECT_EQ(reply["data"]["ack"], Json({{"homed", true}}));
        // This acknowledgement had no message, so the key is left out rather than set to null.
        EXPECT_FALSE(reply["data"].contains("message"));
        EXPECT_TRUE(f.log_has("JOB_TRACE stage=MQTT_ACK deviceId=cnc-a1 jobId=- reqId=" + f.last_req_id() +
                              " cmd=home ok=" + (c.success ? "true" : "false") + " code=7"));
    }
}

// Any broker client may publish on a watched notify topic: only the device
// the command went to completes it, and only once.
TEST(MqttGatewayCommands, ForgedOrRepeatedAcknowledgementsAreIgnored) {
    Online f;
    // Client 2 brings the second device into play, so that the gateway follows its topics too.
    f.enter(2, "cnc-b2");
    f.handle(1, {{"action", "home"}});
    const std::string reqId = f.last_req_id();
    // Right request id, wrong device. It must not use up the waiting command either, or the
    // genuine acknowledgement that follows would find nothing to complete.
    f.ack({{"ok", false}}, "cnc-b2", reqId);
    EXPECT_TRUE(f.of_type(1, "DEVICE_CONTROL_HOME").empty());
    f.ack({{"ok", true}}, kDevice, reqId);
    ASSERT_EQ(f.of_type(1, "DEVICE_CONTROL_HOME").size(), 1u);
    EXPECT_EQ(f.last_to(1)["status"], "success");
    // The first acknowledgement removed the command, so this contradicting one changes nothing for
    // the client.
    f.ack({{"ok", false}}, kDevice, reqId);
    EXPECT_EQ(f.of_type(1, "DEVICE_CONTROL_HOME").size(), 1u);
}

TEST(MqttGatewayCommands, JobControlAcknowledgement) {
    Online f;
    f.handle(1, {{"action", "cancel"}});
    f.ack({{"ok", true}});
    // Job control replies repeat what was sent (command, action and request id) instead of passing
    // on the acknowledgement, as the plain commands do.
    EXPECT_EQ(f.last_to(1), Json({{"status", "success"}, {"type", "DEVICE_CONTROL_CARVE_CANCEL"}, {"code", "23300005"},
                                  {"data", {{"deviceId", kDevice}, {"cmd", "job"}, {"action", "stop"},
                                            {"reqId", f.last_req_id()}}}}));
    f.handle(1, {{"action", "resume"}});
    // The text "no" is not a yes, and a failed job control command has null data.
    f.ack({{"ok", "no"}});
    EXPECT_EQ(f.last_to(1), Json({{"status", "error"}, {"type", "DEVICE_CONTROL_CARVE_RESUME"}, {"code", "23330004"},
                                  {"data", nullptr}}));
}

TEST(MqttGatewayCommands, PauseIsRefusedDuringAToolChange) {
    Online f;
    // Sequence number 2 follows the 1 from the set-up, so this status replaces the idle one.
    Json changing = idle_status(2);
    changing["state"] = "Run";
    changing["TC"] = "1";
    f.status(changing);
    ASSERT_TRUE(f.handle(1, {{"action", "pause"}}));
    const Json reply = f.last_to(1);
    EXPECT_EQ(reply["code"], "23330003");
    // Unlike the other refusals tested here, this one gives a reason in `data` and a message for
    // the user, since the same request may work once the tool change is over.
    EXPECT_EQ(reply["data"]["reason"], "TOOL_CHANGE_IN_PROGRESS");
    EXPECT_EQ(reply["message"], "正在换刀，暂不支持暂停；如需中断请取消任务");
    EXPECT_TRUE(f.transport.publications.empty());
}

TEST(MqttGatewayCommands, RefusedBeforePublication) {
    struct Case {
        const char* name;
        // Runs after the set-up, on a gateway whose device is online and idle, so the change it
        // makes is the sole cause of the refusal.
        std::function<void(GatewayFixture&)> setup;
        const char* action;
        const char* code;
    };
    // The outer code belongs to the action rather than to the cause: "home" gives 21130003 whether
    // the transport is down, the publication is refused or the device has gone quiet.
    const std::vector<Case> cases = {
        {"transport down", [](GatewayFixture& f) { f.transport.up = false; }, "home", "21130003"},
        {"publication refused", [](GatewayFixture& f) { f.transport.accept_publications = false; }, "home",
         "21130003"},
        {"device quiet", [](GatewayFixture& f) { f.advance(5001ms); }, "home", "21130003"},
        {"device disconnected",
         [](GatewayFixture& f) { f.status({{"state", "Disconnected"}, {"bootId", "boot-1"}, {"statusSeq", 2}}); },
         "unlock", "21130004"},
        {"resetXY while running",
         [](GatewayFixture& f) { f.status({{"state", "Run"}, {"bootId", "boot-1"}, {"statusSeq", 2}}); }, "resetXY",
         "21130008"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Online f;
        c.setup(f);
        ASSERT_TRUE(f.handle(1, {{"action", c.action}}));
        EXPECT_EQ(f.last_to(1)["code"], c.code);
        // Null data marks a command that never went out; a plain command that timed out has an
        // object with ETIMEOUT here.
        EXPECT_TRUE(f.last_to(1)["data"].is_null());
        EXPECT_TRUE(f.transport.publications.empty());
        // Nothing waits: a later tick long after sends nothing more.
        const std::size_t before = f.to(1).size();
        f.advance(60s);
        f.tick();
        EXPECT_EQ(f.to(1).size(), before);
    }
    // "connect" still goes out to a quiet device.
    Online f;
    f.advance(60s);
    ASSERT_TRUE(f.handle(1, {{"action", "connect"}}));
    EXPECT_EQ(f.transport.publications.size(), 1u);
}

TEST(MqttGatewayCommands, PlainCommandsExpireOnTheSecondSweep) {
    MqttSettings settings = gateway_settings();
    // Zero turns the status time-out off. Otherwise the device could go quiet while the clock is
    // moved, and that would mix with the command time-outs under test.
    settings.statusTimeoutMs = 0;
    Online f(settings);
    f.tick();  // the sweep's clock starts here
    f.handle(1, {{"action", "home"}});
    f.handle(1, {{"action", "pause"}});
    // Taken straight after the pause, because last_req_id() follows the newest publication.
    const std::string pause = f.last_req_id();
    f.advance(10000ms);
    f.tick();
    // The pause expires on the first tick at 10 s, the plain command waits for the sweep.
    ASSERT_EQ(f.to(1).size(), 1u);
    EXPECT_EQ(f.last_to(1), Json({{"status", "error"}, {"type", "DEVICE_CONTROL_CARVE_PAUSE"}, {"code", "23330003"},
                                  {"data", nullptr}}));
    EXPECT_TRUE(f.log_has("JOB_TRACE stage=COMMAND_TIMEOUT deviceId=cnc-a1 jobId=- reqId=" + pause + " cmd=job"));
    // Now at 10.5 s: the home command is past its 10 s but still unanswered.
    f.advance(500ms);
    f.tick();
    EXPECT_EQ(f.to(1).size(), 1u);
    // Now at 10,000 + 500 + 600 = 11,100 ms, and this tick answers the home command. A plain
    // command can thus be told of its time-out about a second late, while job control is told on
    // time.
    f.advance(600ms);
    f.tick();
    ASSERT_EQ(f.to(1).size(), 2u);
    const Json expired = f.last_to(1);
    EXPECT_EQ(expired["code"], "21130003");
    EXPECT_EQ(expired["data"]["code"], "ETIMEOUT");
    EXPECT_EQ(expired["data"]["ok"], false);
    EXPECT_EQ(expired["data"]["message"], "命令等待小屏回执超时");
    // A late acknowledgement finds nothing (it is only shown as a bridge event).
    f.ack({{"ok", true}});
    // Two time-out replies plus the bridge event; a third reply would mean that the expired
    // command was still waiting.
    EXPECT_EQ(f.to(1).size(), 3u);
    EXPECT_EQ(f.last_to(1)["type"], "MQTT_BRIDGE_EVENT");
}

// Without a time-out nothing expires, so at most 256 commands may wait.
TEST(MqttGatewayCommands, WaitingCommandsAreCappedWithoutATimeOut) {
    MqttSettings settings = gateway_settings();
    // Zero means no limit for both settings: commands wait until acknowledged, and the device
    // stays usable however far the clock moves.
    settings.commandTimeoutMs = 0;
    settings.statusTimeoutMs = 0;
    Online f(settings);
    for (std::size_t i = 0; i < kMaxMqttPendingCommands; ++i) {
        ASSERT_TRUE(f.handle(1, {{"action", "home"}}));
    }
    // None of the 256 was refused, and none has been answered.
    EXPECT_TRUE(f.to(1).empty());
    // Number 257 is refused with the unlock command's own error code and is not published, as the
    // count below shows.
    f.handle(1, {{"action", "unlock"}});
    EXPECT_EQ(f.last_to(1), Json({{"status", "error"}, {"type", "DEVICE_CONTROL_UNLOCK"}, {"code", "21130004"},
                                  {"data", nullptr}}));
    EXPECT_EQ(f.transport.publications.size(), kMaxMqttPendingCommands);
    // A whole day later the refusal is still the one message sent, so zero was not taken as
    // "expired at once".
    f.advance(std::chrono::hours(24));
    f.tick();
    EXPECT_EQ(f.to(1).size(), 1u);
    // An acknowledgement frees a place.
    f.ack({{"ok", true}});
    f.handle(1, {{"action", "unlock"}});
    // One place was freed and one command took it: 257 publications in all, with 256 waiting
    // again.
    EXPECT_EQ(f.transport.publications.size(), kMaxMqttPendingCommands + 1);
}

TEST(MqttGatewayCommands, CarveDeliversPrepareThenConfirm) {
    Online f;
    const std::string program = "G21\nG0 X1\nM2\n";
    f.select_file(1, "gcode", program);
    // Asks for "roughing" although only a "gcode" file was selected. The gateway falls back to
    // that file, and the final reply names the type actually used, "gcode".
    ASSERT_TRUE(f.handle(1, {{"action", "carve"}, {"data", {{"fileType", "roughing"}}}}));
    // No answer yet: the file has to be uploaded first, and the later ticks pick up the result and
    // publish the prepare command.
    EXPECT_TRUE(f.to(1).empty());
    ASSERT_TRUE(f.tick_until_published(1));
    const Json prepare = f.last_command();
    EXPECT_EQ(prepare["cmd"], "prepare_job");
    ASSERT_EQ(prepare["files"].size(), 1u);
    EXPECT_EQ(prepare["files"][0]["url"], "https://files.example.test/gcode-1.gc");
    // The size is in bytes, 4 + 6 + 3 = 13 for this program.
    EXPECT_EQ(prepare["files"][0]["sizeBytes"], program.size());
    EXPECT_EQ(f.uploads.at("gcode-1.gc"), program);
    const std::string jobId = prepare["jobId"];
    const std::string prepareReqId = prepare["reqId"];
    // The acknowledgement itself sends the next step: the confirm command is out without another
    // tick. Its `jobId` is the one from the prepare command, but its request id is new.
    f.ack({{"ok", true}});
    const Json confirm = f.last_command();
    EXPECT_EQ(without_stamps(confirm), Json({{"cmd", "confirm"}, {"jobId", jobId}, {"source", "driver"}}));
    // A confirm acknowledged by another device does nothing.
    f.enter(2, "cnc-b2");
    f.ack({{"ok", true}}, "cnc-b2");
    EXPECT_TRUE(f.of_type(1, "DEVICE_CONTROL_CARVE").empty());
    f.ack({{"ok", true}});
    // The client hears of the carve only now, after the second acknowledgement. The reply holds
    // both request ids, so it can be matched with the two commands.
    EXPECT_EQ(f.last_to(1), Json({{"status", "success"}, {"type", "DEVICE_CONTROL_CARVE"}, {"code", "23300001"},
                                  {"data", {{"deviceId", kDevice}, {"fileName", "gcode-1.gc"}, {"fileType", "gcode"},
                                            {"jobId", jobId}, {"delivery", "oss-https-sd"},
                                            {"prepareReqId", prepareReqId}, {"startReqId", confirm["reqId"]}}}}));
    // Each stage must be logged with the same job id, which makes one delivery traceable through
    // the log. The order of the lines is not checked.
    for (const char* stage : {"CARVE_ACCEPTED", "MANIFEST_READY", "PREPARE_ACK", "CONFIRM_SEND", "CONFIRM_ACK",
                              "CARVE_STARTED"}) {
        EXPECT_TRUE(f.log_has(std::string("JOB_TRACE stage=") + stage + " deviceId=cnc-a1 jobId=" + jobId)) << stage;
    }
    EXPECT_TRUE(f.log_has(" bytes=" + std::to_string(program.size())));
}

TEST(MqttGatewayCommands, CarveFailures) {
    struct Case {
        const char* name;
        std::function<void(GatewayFixture&)> setup;
        // The stage that must appear in the log; empty where the case expects none.
        const char* trace;
    };
    // Whatever goes wrong, the client gets the same code and null data; only the log tells the
    // causes apart. A "finishing" carve does not fall back to a "gcode" file as "roughing" does.
    // PREPARE_ACK is traced for a refused acknowledgement too, so that stage alone does not mean
    // success.
    const std::vector<Case> cases = {
        {"no file", [](GatewayFixture&) {}, ""},
        {"finishing has no fallback",
         [](GatewayFixture& f) { f.select_file(1, "gcode", "G0\n"); }, ""},
        {"file gone",
         [](GatewayFixture& f) {
             f.select_file(1, "finishing", "G0\n");
             std::filesystem::remove(f.dir / "finishing-1.gc");
         },
         ""},
        {"upload fails",
         [](GatewayFixture& f) {
             f.select_file(1, "finishing", "G0\n");
             f.upload_fails = true;
         },
         "UPLOAD_FAILED"},
        {"prepare refused",
         [](GatewayFixture& f) { f.select_file(1, "finishing", "G0\n"); }, "PREPARE_ACK"},
        {"not idle",
         [](GatewayFixture& f) {
             f.select_file(1, "finishing", "G0\n");
             f.status({{"state", "Run"}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", 9}});
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Online f;
        c.setup(f);
        // Here `fileType` stands at the top level of the request, while the delivery test puts it
        // inside `data`; the gateway reads both forms.
        ASSERT_TRUE(f.handle(1, {{"action", "carve"}, {"fileType", "finishing"}}));
        if (std::string(c.name) == "upload fails" || std::string(c.name) == "prepare refused") {
            ASSERT_TRUE(f.tick_until_published(1));
        }
        // The command has to be published first, since the refusal answers its request id.
        if (std::string(c.name) == "prepare refused") f.ack({{"ok", false}});
        EXPECT_EQ(f.last_to(1), Json({{"status", "error"}, {"type", "DEVICE_CONTROL_CARVE"}, {"code", "23330002"},
                                      {"data", nullptr}}));
        if (*c.trace) {
            EXPECT_TRUE(f.log_has(std::string("JOB_TRACE stage=") + c.trace));
        }
    }
}

TEST(MqttGatewayCommands, CarveStepsTimeOut) {
    Online f;
    f.select_file(1, "gcode", "G0 X1\n");
    f.handle(1, {{"action", "carve"}});
    ASSERT_TRUE(f.tick_until_published(1));
    // One second short of the limit: a carve step gets 120 s, far longer than the 10 s after which
    // the pause above expired.
    f.advance(119s);
    // A fresh status, so that the device has been heard from just before the limit is reached.
    f.status(idle_status(2));
    f.tick();
    EXPECT_TRUE(f.of_type(1, "DEVICE_CONTROL_CARVE").empty());
    // 119 + 1 = 120 s: the limit itself already counts as expired.
    f.advance(1s);
    f.tick();
    ASSERT_EQ(f.of_type(1, "DEVICE_CONTROL_CARVE").size(), 1u);
    EXPECT_EQ(f.last_to(1)["code"], "23330002");
    EXPECT_TRUE(f.log_has("JOB_TRACE stage=COMMAND_TIMEOUT deviceId=cnc-a1"));
}

TEST(MqttGatewayCommands, ShutdownCancelsUploadsAndAnswersNothing) {
    Online f;
    f.select_file(1, "gcode", "G0 X1\n");
    // Leaves one piece of each kind of unfinished work behind: a carve whose upload was started
    // and a home command waiting for its acknowledgement.
    f.handle(1, {{"action", "carve"}});
    f.handle(1, {{"action", "home"}});
    f.gateway->shutdown();
    // An hour is past the limits seen above, so anything that survived the shutdown would have a
    // reason to answer now.
    f.advance(1h);
    f.tick();
    EXPECT_TRUE(f.to(1).empty());
    // shutdown() also stops the transport, and does so once.
    EXPECT_EQ(f.transport.stops, 1);
}

// Time-outs too large for the clock's nanoseconds never expire (and never
// wrap round into "expired at once").
TEST(MqttGatewayCommands, HugeTimeOutsNeverExpire) {
    MqttSettings settings = gateway_settings();
    // The largest 64-bit count of milliseconds. Turned into nanoseconds it would be a million
    // times larger and no longer fit, so adding it to a time point cannot work.
    settings.commandTimeoutMs = std::numeric_limits<std::int64_t>::max();
    settings.statusTimeoutMs = std::numeric_limits<std::int64_t>::max();
    Online f(settings);
    ASSERT_TRUE(f.handle(1, {{"action", "home"}}));
    // Both kinds are left waiting because they expire by different paths: the pause on any tick,
    // the plain command on the sweep.
    ASSERT_TRUE(f.handle(1, {{"action", "pause"}}));
    EXPECT_EQ(f.transport.publications.size(), 2u);
    // A year is about 3.2e16 ns, well within 64 bits, so the test's own clock does not overflow.
    f.advance(std::chrono::hours(24 * 365));
    f.tick();
    // A second tick, 2 s on, gives the sweep for plain commands its turn as well.
    f.advance(2s);
    f.tick();
    EXPECT_TRUE(f.to(1).empty());
    ASSERT_TRUE(f.handle(1, {{"action", "selectDevice"}}));
    // The status time-out follows the same rule: after a year of silence the device still counts
    // as online.
    EXPECT_EQ(f.of_type(1, "DEVICE_CONNECT").back()["data"]["online"], true);
}

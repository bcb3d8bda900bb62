// While one login's carve runs on a device, the commands that move the
// machine or steer its job are that login's alone; the hold ends when the
// device shows the job over.

#include "mqtt_gateway_fixture.hpp"

#include "mqtt/mqtt_job_owner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

Json status_of(const std::string& state, int seq, Json extra = Json::object()) {
    Json status = {{"state", state}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", seq}};
    // Extra keys are written last and replace the defaults of the same name.
    for (const auto& [key, value] : extra.items()) status[key] = value;
    return status;
}

MqttSettings manual_enabled() {
    MqttSettings settings = gateway_settings();
    // The manualCommand row below expects the ownership refusal, so the command is enabled rather
    // than left at its default.
    settings.manualCommandEnabled = true;
    return settings;
}

// Clients 1 (user-1) and 2 (user-2) watch the device; user-1's carve has
// been confirmed by the device.
struct CarveRunning : GatewayFixture {
    // The order matters: both clients watch before the Idle status arrives, and the file is
    // selected before the carve because the gateway asks for it through the artifact callback.
    CarveRunning() : GatewayFixture(manual_enabled()) {
        enter(1);
        enter(2);
        status(status_of("Idle", 1));
        select_file(1, "gcode", "G21\nG0 X1\nM2\n");
        handle(1, {{"action", "carve"}});
        // ADD_FAILURE is used because the ASSERT macros return from the function and do not
        // compile in a constructor. Setup goes on after a failure.
        if (!tick_until_published(1)) ADD_FAILURE() << "no prepare_job";
        jobId = last_command().value("jobId", std::string());
        // Neither ack names a reqId, so each answers the newest publication. The second one
        // reaches the confirm only because the tick in the first has published it.
        ack({{"ok", true}});  // prepare
        ack({{"ok", true}});  // confirm
        if (of_type(1, "DEVICE_CONTROL_CARVE").empty()) ADD_FAILURE() << "carve not started";
        // Drops the setup replies, so last_to in a test finds only what came after the carve
        // started.
        sent.clear();
    }

    // The request is published to the device (rather than refused).
    bool published(std::uint64_t client, const Json& request) {
        const std::size_t before = transport.publications.size();
        handle(client, request);
        // Exactly one new publication must appear during handle itself, without a tick: with 2
        // before, 3 passes while 2 or 4 does not.
        return transport.publications.size() == before + 1;
    }

    // Taken from the prepare_job payload, so that a status can name the very job being held.
    std::string jobId;
};

struct OwnedAction {
    Json request;
    const char* type;
    const char* code;
};

// Type and code vary by action, while the message and reason are the same for all rows. The carve
// row shows that a second job cannot be started either.
const std::vector<OwnedAction> kOwnedActions = {
    {{{"action", "jog"}, {"direction", "X"}, {"size", 10}, {"feedRate", 1000}}, "DEVICE_CONTROL_JOG", "21130001"},
    {{{"action", "home"}}, "DEVICE_CONTROL_HOME", "21130003"},
    {{{"action", "unlock"}}, "DEVICE_CONTROL_UNLOCK", "21130004"},
    {{{"action", "softReset"}}, "DEVICE_CONTROL_SOFT_RESET", "21130005"},
    {{{"action", "resetXY"}}, "DEVICE_CONTROL_RESET_XY", "21130008"},
    {{{"action", "resetZ"}}, "DEVICE_CONTROL_RESET_Z", "21130009"},
    {{{"action", "manualCommand"}, {"command", "G0 X50"}}, "MACHINE_COMMAND_SENT", "20030001"},
    {{{"action", "mqttProtocolCommand"}, {"command", "$KNIFE_RELEASE"}}, "MACHINE_COMMAND_SENT", "20030001"},
    {{{"action", "carve"}}, "DEVICE_CONTROL_CARVE", "23330002"},
    {{{"action", "pause"}}, "DEVICE_CONTROL_CARVE_PAUSE", "23330003"},
    {{{"action", "resume"}}, "DEVICE_CONTROL_CARVE_RESUME", "23330004"},
    {{{"action", "cancel"}}, "DEVICE_CONTROL_CARVE_CANCEL", "23330006"},
};

TEST(MqttGatewayJobOwner, AnotherLoginCannotMoveOrSteerTheRunningCarve) {
    CarveRunning f;
    // Gives client 2 a file of its own, so that its carve is refused for ownership and not for a
    // missing file.
    f.select_file(2, "gcode", "G0 X9\n");
    // All rows run against one carve, so a refusal that released the hold would make a later row
    // fail.
    for (const OwnedAction& owned : kOwnedActions) {
        SCOPED_TRACE(owned.request.dump());
        EXPECT_FALSE(f.published(2, owned.request));
        const Json reply = f.last_to(2);
        EXPECT_EQ(reply["status"], "error");
        EXPECT_EQ(reply["type"], owned.type);
        EXPECT_EQ(reply["code"], owned.code);
        EXPECT_EQ(reply["message"], "Task is owned by another user");
        EXPECT_EQ(reply["data"]["reason"], "JOB_OWNED_BY_ANOTHER_USER");
        EXPECT_EQ(reply["data"]["deviceId"], kDevice);
    }
    // Watching stays open to everyone, and the owner keeps every control,
    // from any of its tabs.
    EXPECT_TRUE(f.published(2, {{"action", "connect"}}));
    EXPECT_TRUE(f.published(1, {{"action", "pause"}}));
    EXPECT_TRUE(f.published(1, {{"action", "resume"}}));
    // Client 3 presents tok-1, the token user-1 was admitted with, and so becomes a second
    // connection of the owner. Its home command shows that the hold belongs to the user and not to
    // connection 1.
    f.handle(3, {{"action", "registerUserInfo"}, {"userId", "user-1"}, {"connectionType", 3}, {"deviceId", kDevice}},
             f.token_of(1));
    EXPECT_TRUE(f.published(3, {{"action", "home"}})) << f.last_to(3).dump();
}

TEST(MqttGatewayJobOwner, TheHoldEndsWhenTheDeviceShowsTheJobOver) {
    struct Case {
        const char* name;
        std::function<void(CarveRunning&)> running;  // statuses that keep it held
        std::function<void(CarveRunning&)> ending;
    };
    // Idle alone does not end the hold: it survives Idle while the job is reported as downloading,
    // and Idle before any Run. It ends on a completed jobState, a different jobId, a new bootId,
    // Idle once Run has been seen, or the owner's acknowledged cancel.
    const std::vector<Case> cases = {
        {"finished jobState",
         [](CarveRunning& f) { f.status(status_of("Run", 2, {{"jobId", f.jobId}, {"jobState", "running"}})); },
         [](CarveRunning& f) { f.status(status_of("Idle", 3, {{"jobId", f.jobId}, {"jobState", "completed"}})); }},
        {"another job named",
         [](CarveRunning& f) { f.status(status_of("Idle", 2, {{"jobId", f.jobId}, {"jobState", "downloading"}})); },
         [](CarveRunning& f) { f.status(status_of("Idle", 3, {{"jobId", "other-job"}})); }},
        {"device rebooted",
         [](CarveRunning& f) { f.status(status_of("Run", 2)); },
         [](CarveRunning& f) {
             // The sequence falls back from 2 to 1, as a restarted counter would, and the new
             // bootId tells this apart from an old status.
             Json rebooted = status_of("Idle", 1);
             rebooted["bootId"] = "boot-2";
             f.status(rebooted);
         }},
        {"Idle after running, no job reports",
         [](CarveRunning& f) {
             f.status(status_of("Idle", 2));  // still downloading
             f.status(status_of("Run", 3));
             f.status(status_of("Hold:0", 4));
         },
         [](CarveRunning& f) { f.status(status_of("Idle", 5)); }},
        {"owner's cancel acknowledged",
         [](CarveRunning& f) { f.status(status_of("Run", 2)); },
         [](CarveRunning& f) {
             f.handle(1, {{"action", "cancel"}});
             // The cancel is the newest publication at this point, so this ack answers it.
             f.ack({{"ok", true}});
         }},
    };
    const Json jog = {{"action", "jog"}, {"direction", "X"}, {"size", 10}, {"feedRate", 1000}};
    const Json zero = {{"action", "resetXY"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh carve for each case, since the previous one has been released.
        CarveRunning f;
        c.running(f);
        EXPECT_FALSE(f.published(2, jog));
        c.ending(f);
        // Brings the cases to a common Idle state, with a number above the earlier ones. It names
        // boot-1 again, so after the reboot case it is one more change of boot id.
        f.status(status_of("Idle", 100));
        EXPECT_TRUE(f.published(2, jog)) << f.last_to(2).dump();
        EXPECT_TRUE(f.published(2, zero)) << f.last_to(2).dump();
    }
}

TEST(MqttGatewayJobOwner, AFailedCarveHoldsNothing) {
    // Uses the plain fixture because CarveRunning acknowledges with success and reports a failure
    // when the carve does not start.
    GatewayFixture f(manual_enabled());
    f.enter(1);
    f.enter(2);
    f.status(status_of("Idle", 1));
    f.select_file(1, "gcode", "G0 X1\n");
    f.handle(1, {{"action", "carve"}});
    ASSERT_TRUE(f.tick_until_published(1));
    f.ack({{"ok", false}});  // the device refuses the job
    // Must stop the test when empty, because the next line calls back() on the same list.
    ASSERT_FALSE(f.of_type(1, "DEVICE_CONTROL_CARVE").empty());
    EXPECT_EQ(f.of_type(1, "DEVICE_CONTROL_CARVE").back()["status"], "error");
    const std::size_t before = f.transport.publications.size();
    // The refused job leaves no owner behind, so user-2 can move the machine at once.
    f.handle(2, {{"action", "home"}});
    EXPECT_EQ(f.transport.publications.size(), before + 1);
}

}  // namespace

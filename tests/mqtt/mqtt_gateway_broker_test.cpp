// The MQTT device gateway end to end: the real transport against a private
// mosquitto broker, the artifact publisher with its libcurl upload adapter,
// and a scripted device (tests/mqtt/scripted_device.py) that answers
// commands, downloads jobs over HTTPS and publishes its status.

#include "mqtt/mqtt_machine_gateway.hpp"
#include "relay/gcode_artifact_publisher.hpp"
#include "relay/mqtt_transport.hpp"

#include "support/mosquitto_broker.hpp"
#include "support/poll_until.hpp"
#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Creates the directory before handing back its path, so the constructor's initialiser list can
// pass it straight to helpers that write there. A directory that exists already is no error.
fs::path folder(const TempDir& dir, const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
}

// Members are built in the order they are declared, and the later ones need the earlier: the peer
// takes the broker's port and the certificate paths, the transport takes the broker's URL, and the
// publisher takes the peer's port. Moving a declaration changes that order, whatever the
// initialiser list says.
struct Remote {
    explicit Remote(const std::string& name, std::int64_t command_timeout_ms = 10000,
                    std::int64_t status_timeout_ms = 5000)
        : device("e2e-" + name),
          dir("palvorin-mqtt-gw-" + name),
          certs(make_test_certificates(folder(dir, "certs"))),
          broker(folder(dir, "broker"), MosquittoOptions{}),
          peer("mqtt/scripted_device.py",
               {std::to_string(broker.port()), device, folder(dir, "device").string(),
                certs.loopback.certificate.string(), certs.loopback.key.string(), certs.ca_file.string()},
               dir / "device.txt"),
          transport(settings(broker, name, command_timeout_ms, status_timeout_ms)),
          publisher("http://127.0.0.1:" + std::to_string(peer.port()) + "/upload") {
        // The callbacks capture `this` and touch members declared after the gateway, which is why
        // they are wired in the constructor's body, where those members already exist.
        MqttGatewayCallbacks callbacks;
        callbacks.send = [this](std::uint64_t client, const Json& message) { sent.emplace_back(client, message); };
        callbacks.log = [this](const std::string& line) { log.push_back(line); };
        // An empty `job` path stands for "no file selected". The path is read at the time of the
        // call, so a test sets `job` before it asks for a carve.
        callbacks.artifact = [this](std::uint64_t, const std::string&) -> std::optional<GcodeArtifactFile> {
            if (job.empty()) return std::nullopt;
            return GcodeArtifactFile{job, "gcode", {}};
        };
        callbacks.register_user = [](std::uint64_t, const std::string&, const Json&) { return true; };
        gateway = std::make_unique<MqttMachineGateway>(transport, publisher, std::move(callbacks));
        transport.start();
    }
    // Members are destroyed in reverse order, so `sent`, `log` and `job` would go before the
    // gateway whose callbacks use them. Resetting the gateway first ends it while they, the
    // transport and the publisher still exist.
    ~Remote() { gateway.reset(); }

    static MqttSettings settings(const MosquittoBroker& broker, const std::string& name, std::int64_t command_ms,
                                 std::int64_t status_ms) {
        MqttSettings s;
        s.brokerUrl = broker.url();
        s.clientId = "gw-" + name;
        s.commandTimeoutMs = command_ms;
        s.statusTimeoutMs = status_ms;
        return s;
    }

    // Real time plus `skew`. Requests and ticks both take their time from here, so a test can move
    // the gateway's clock forward without sleeping and the two never disagree.
    MqttMachineGateway::TimePoint now() const { return std::chrono::steady_clock::now() + skew; }
    bool handle(std::uint64_t client, const Json& request) {
        return gateway->handle(client, request, "tok-" + std::to_string(client), now());
    }
    // Ticks until `condition` holds.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
        // The tick comes before the check, so the condition sees what that very tick delivered.
        return poll_until([&] {
            gateway->tick(now());
            return condition();
        }, timeout);
    }
    // Copies, in the order they were sent. The result may be empty, so wait with got() before
    // calling back() on it unless the reply is known to come from within handle().
    std::vector<Json> of_type(std::uint64_t client, const std::string& type) const {
        std::vector<Json> out;
        for (const auto& [id, message] : sent) {
            if (id == client && message.value("type", "") == type) out.push_back(message);
        }
        return out;
    }
    // Counts from the start of the test, not from this call: to wait for one more message, pass
    // the earlier count plus one.
    bool got(std::uint64_t client, const std::string& type, std::size_t count = 1) {
        return pump([&] { return of_type(client, type).size() >= count; });
    }
    // Speaks to the scripted device on its own control topic, past the gateway. A failed ASSERT
    // here leaves this helper, not the test that called it.
    void control(const Json& message) {
        ASSERT_TRUE(transport.publish(++control_id, "test/" + device + "/control", message.dump(), 1, false));
    }
    // One JSON value per line, in the folder that was passed to the script. A log that does not
    // exist yet reads as no lines, which lets a test check that no command arrived.
    std::vector<Json> device_log() const {
        std::vector<Json> lines;
        std::ifstream in(dir / "device" / "commands.log");
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }
    // Waits for the broker connection first. The registration reply is then read without pumping,
    // since the gateway sends it from within handle().
    void enter(std::uint64_t client) {
        ASSERT_TRUE(pump([&] { return transport.connected(); })) << peer.output();
        ASSERT_TRUE(handle(client, {{"action", "registerUserInfo"}, {"userId", "user-" + std::to_string(client)},
                                    {"connectionType", 3}, {"deviceId", device}}));
        ASSERT_EQ(of_type(client, "DEVICE_REGISTER_USER_INFO").back()["code"], "21000001");
    }
    // A status the device publishes on request, and its frame.
    void status(std::uint64_t client, const Json& payload) {
        // Counted before the request goes out, so an older frame cannot satisfy the wait. A
        // payload whose `statusSeq` is stale gives no frame and would time out here; send such a
        // one through control() instead.
        const std::size_t frames = of_type(client, "DEVICE_STATUS_CHANGE").size();
        control({{"op", "status"}, {"payload", payload}});
        ASSERT_TRUE(got(client, "DEVICE_STATUS_CHANGE", frames + 1)) << peer.output();
    }

    std::string device;
    TempDir dir;
    TestCertificates certs;
    MosquittoBroker broker;
    PythonPeer peer;
    MqttTransport transport;
    GcodeArtifactPublisher publisher;
    std::unique_ptr<MqttMachineGateway> gateway;
    std::vector<std::pair<std::uint64_t, Json>> sent;
    std::vector<std::string> log;
    fs::path job;
    std::chrono::nanoseconds skew{0};
    // Starts at 2^40 and is raised before use, which keeps the test's publications clear of ids
    // that count up from small numbers on the same transport.
    std::uint64_t control_id = std::uint64_t{1} << 40;
};

// The `bootId` stays the same, so `statusSeq` alone decides whether a status is new: after 100,
// 101 gives a frame and 99 does not.
Json idle(int seq) {
    return {{"state", "Idle"}, {"grbl_online", true}, {"bootId", "boot-1"}, {"statusSeq", seq}};
}

}  // namespace

TEST(MqttGatewayBroker, RegisterSelectJogHomeAndStaleStatus) {
    Remote r("relay");
    ASSERT_NE(r.peer.port(), 0) << r.peer.output();
    r.enter(1);
    r.status(1, idle(100));
    // A second browser selecting the device gets the reply and the cached frame at once.
    r.enter(2);
    // No pump before the checks: the reply and the cached frame must both come out of handle().
    // The frame's 100 is the status that client 1 had the device publish earlier.
    ASSERT_TRUE(r.handle(2, {{"action", "selectDevice"}, {"deviceId", r.device}}));
    const Json connected = r.of_type(2, "DEVICE_CONNECT").back();
    EXPECT_EQ(connected["code"], "21000005");
    EXPECT_EQ(connected["data"]["online"], true);
    EXPECT_EQ(connected["data"]["grblOnline"], true);
    EXPECT_EQ(r.of_type(2, "DEVICE_STATUS_CHANGE").back()["data"]["statusSeq"], 100);

    ASSERT_TRUE(r.handle(1, {{"action", "jog"}, {"direction", "Y"}, {"size", -10}, {"feedRate", 1200}}));
    ASSERT_TRUE(r.got(1, "DEVICE_CONTROL_JOG"));
    const Json jog = r.of_type(1, "DEVICE_CONTROL_JOG").back();
    EXPECT_EQ(jog["code"], "21100001");
    EXPECT_EQ(jog["data"]["ack"]["cmd"], "jog");
    ASSERT_TRUE(r.handle(1, {{"action", "home"}}));
    ASSERT_TRUE(r.got(1, "DEVICE_CONTROL_HOME"));
    EXPECT_EQ(r.of_type(1, "DEVICE_CONTROL_HOME").back()["code"], "21100003");
    const auto commands = r.device_log();
    ASSERT_EQ(commands.size(), 2u);
    Json sent_jog = commands[0]["command"];
    EXPECT_EQ(commands[0]["topic"], "cnc/" + r.device + "/cmd");
    EXPECT_EQ(sent_jog["source"], "driver");
    EXPECT_EQ(sent_jog["reqId"], jog["data"]["reqId"]);
    // The id and the time differ from run to run, and `source` was checked above. With them gone
    // the rest is compared whole, so an unexpected extra field fails too.
    for (const char* stamp : {"reqId", "issuedAt", "source"}) sent_jog.erase(stamp);
    EXPECT_EQ(sent_jog, Json({{"cmd", "jog"}, {"axis", "y"}, {"dist", -10.0}, {"feed", 1200}}));
    EXPECT_EQ(commands[1]["command"]["cmd"], "home");
    // The outgoing commands were shown to the watchers as well.
    ASSERT_TRUE(r.pump([&] {
        for (const Json& event : r.of_type(1, "MQTT_BRIDGE_EVENT")) {
            if (event["data"]["direction"] == "OUT" && event["data"]["result"] == "PUBLISHED") return true;
        }
        return false;
    }));

    // A stale sequence number is bridged but gives no frame; a newer one does.
    const std::size_t frames = r.of_type(1, "DEVICE_STATUS_CHANGE").size();
    // The bridge event shows that the stale status reached the gateway. Without waiting for it, an
    // unchanged frame count could just mean that the message was still on its way.
    const std::size_t bridged = r.of_type(1, "MQTT_BRIDGE_EVENT").size();
    r.control({{"op", "status"}, {"payload", idle(99)}});
    ASSERT_TRUE(r.got(1, "MQTT_BRIDGE_EVENT", bridged + 1));
    EXPECT_EQ(r.of_type(1, "DEVICE_STATUS_CHANGE").size(), frames);
    r.status(1, idle(101));
    EXPECT_EQ(r.of_type(1, "DEVICE_STATUS_CHANGE").back()["data"]["statusSeq"], 101);
}

TEST(MqttGatewayBroker, SilentDeviceTimesOut) {
    Remote r("silent", 300);
    ASSERT_NE(r.peer.port(), 0) << r.peer.output();
    r.enter(1);
    r.status(1, idle(100));
    r.control({{"op", "silent"}, {"value", true}});
    r.status(1, idle(101));  // the control message went before it
    // The request is accepted and published; the error comes later, from a tick after the 300 ms
    // have passed in real time.
    ASSERT_TRUE(r.handle(1, {{"action", "home"}}));
    ASSERT_TRUE(r.got(1, "DEVICE_CONTROL_HOME"));
    const Json reply = r.of_type(1, "DEVICE_CONTROL_HOME").back();
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["code"], "21130003");
    // Tells a time-out from a refusal: both carry 21130003, but a refused command has null data.
    EXPECT_EQ(reply["data"]["code"], "ETIMEOUT");
}

TEST(MqttGatewayBroker, CarveIsDownloadedCheckedAndConfirmed) {
    Remote r("carve");
    ASSERT_NE(r.peer.port(), 0) << r.peer.output();
    std::string program;
    // The lines vary so that the hash covers real content; i = 150, for example, gives "G1 X50
    // Y21".
    for (int i = 0; i < 2000; ++i) program += "G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i / 7) + "\n";
    r.job = r.dir / "task-carve.gc";
    write_file(r.job, program);
    r.enter(1);
    r.status(1, idle(100));
    ASSERT_TRUE(r.handle(1, {{"action", "carve"}, {"data", {{"fileType", "gcode"}}}}));
    ASSERT_TRUE(r.got(1, "DEVICE_CONTROL_CARVE")) << r.peer.output();
    const Json reply = r.of_type(1, "DEVICE_CONTROL_CARVE").back();
    EXPECT_EQ(reply["code"], "23300001") << reply;
    EXPECT_EQ(reply["data"]["fileName"], "task-carve.gc");
    const auto commands = r.device_log();
    // Three lines: the prepare command, the outcome of the download, and the confirm command. The
    // middle one has a hash to compare with the one the gateway announced in `prepare_job`.
    ASSERT_EQ(commands.size(), 3u);
    const Json prepare = commands[0]["command"];
    EXPECT_EQ(prepare["cmd"], "prepare_job");
    EXPECT_EQ(prepare["jobId"], reply["data"]["jobId"]);
    EXPECT_EQ(prepare["reqId"], reply["data"]["prepareReqId"]);
    EXPECT_EQ(commands[1]["match"], true);
    EXPECT_EQ(commands[1]["sha256"], prepare["files"][0]["sha256"]);
    EXPECT_EQ(commands[2]["command"]["cmd"], "confirm");
    EXPECT_EQ(commands[2]["command"]["reqId"], reply["data"]["startReqId"]);
    std::ostringstream traces;
    for (const std::string& line : r.log) traces << line << "\n";
    EXPECT_NE(traces.str().find("JOB_TRACE stage=CARVE_STARTED deviceId=" + r.device), std::string::npos)
        << traces.str();
}

TEST(MqttGatewayBroker, QuietDeviceGoesOfflineAndHomeIsRefused) {
    Remote r("quiet", 10000, 2000);
    ASSERT_NE(r.peer.port(), 0) << r.peer.output();
    r.enter(1);
    r.status(1, idle(100));
    // One millisecond past the 2000 ms status time-out given above; real time that has passed only
    // adds to it.
    r.skew = 2001ms;  // the device has said nothing since
    ASSERT_TRUE(r.handle(1, {{"action", "home"}}));
    const Json reply = r.of_type(1, "DEVICE_CONTROL_HOME").back();
    EXPECT_EQ(reply, Json({{"status", "error"}, {"type", "DEVICE_CONTROL_HOME"}, {"code", "21130003"},
                           {"data", nullptr}}));
    ASSERT_TRUE(r.handle(1, {{"action", "selectDevice"}}));
    EXPECT_EQ(r.of_type(1, "DEVICE_CONNECT").back()["data"]["online"], false);
    // The refusal came before publication, so the device never saw a command.
    EXPECT_TRUE(r.device_log().empty());
}

TEST(MqttGatewayBroker, SubscriptionsReturnAfterBrokerRestart) {
    Remote r("restart");
    ASSERT_NE(r.peer.port(), 0) << r.peer.output();
    r.enter(1);
    r.status(1, idle(100));
    r.broker.stop();
    // The loss must be noticed before the broker returns, and the frames are counted after it, so
    // what ends the later wait belongs to the new session.
    ASSERT_TRUE(r.pump([&] { return !r.transport.connected(); }));
    const std::size_t frames = r.of_type(1, "DEVICE_STATUS_CHANGE").size();
    r.broker.restart();
    // Both reconnect in their own time; the device's statuses, asked for
    // again and again, are heard only once the gateway subscribed its topics
    // on the new session.
    auto asked = std::chrono::steady_clock::now();
    // Above the 100 already seen and raised with each request, so no answer is dropped as stale.
    int seq = 200;
    ASSERT_TRUE(r.pump([&] {
        const auto at = std::chrono::steady_clock::now();
        if (r.transport.connected() && at - asked > 300ms) {
            asked = at;
            // Published directly because control() asserts success, while here a refused attempt
            // is simply followed by another at least 300 ms later.
            r.transport.publish(++r.control_id, "test/" + r.device + "/control",
                                Json({{"op", "status"}, {"payload", idle(++seq)}}).dump(), 1, false);
        }
        return r.of_type(1, "DEVICE_STATUS_CHANGE").size() > frames;
    }, 40s)) << r.peer.output();
    std::size_t connects = 0;
    // Exactly two connections are expected: the first one and one after the restart.
    for (const std::string& line : r.log) connects += line == "mqtt_event state=connected" ? 1 : 0;
    EXPECT_EQ(connects, 2u);
    ASSERT_TRUE(r.handle(1, {{"action", "home"}}));
    ASSERT_TRUE(r.got(1, "DEVICE_CONTROL_HOME"));
    EXPECT_EQ(r.of_type(1, "DEVICE_CONTROL_HOME").back()["code"], "21100003");
}

// The transport against real peers: a private mosquitto broker (password
// file, TLS listener), a WebSocket relay, scripted devices made of
// mosquitto_sub/mosquitto_pub, and a scripted MQTT peer.

#include "relay/mqtt_transport.hpp"

#include "mqtt_test_support.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/python_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDriverPassword = "drv-Secret-7781";
constexpr const char* kDevicePassword = "dev-Secret-1212";

// The account name matches one created by with_users(), so a broker from BrokerFixture accepts
// these settings as they stand. The client id differs between tests and between connections.
MqttSettings driver_settings(const std::string& url, const std::string& client) {
    MqttSettings settings;
    settings.brokerUrl = url;
    settings.username = "driver";
    settings.password = kDriverPassword;
    settings.clientId = client;
    return settings;
}

// Registers both accounts from the same constants that the clients log in with, so a changed
// password reaches both sides. TLS tests start from this and add a certificate and key.
MosquittoOptions with_users() {
    MosquittoOptions options;
    options.users = {{"driver", kDriverPassword}, {"device", kDevicePassword}};
    return options;
}

// The broker works inside dir, so dir must stay declared before it: members are built in
// declaration order and destroyed in reverse, which gives the broker an existing directory for its
// whole life.
struct BrokerFixture {
    explicit BrokerFixture(const std::string& name, MosquittoOptions options = with_users())
        : dir("palvorin-mqtt-" + name), broker(dir.path(), std::move(options)) {}
    // Reads the port at the time of the call, so a login made after a restart uses the broker's
    // current port.
    DeviceLogin device() const { return {broker.port(), "device", kDevicePassword}; }
    TempDir dir;
    MosquittoBroker broker;
};

}  // namespace

// Walks one connection through both directions. Device to driver checks topic, QoS and flags;
// driver to device checks order and that each publication is answered once; last comes a retained
// message sent by the driver.
TEST(MqttBroker, TrafficBothWaysWithQosRetainedAndOrder) {
    BrokerFixture f("traffic");
    // Published as retained before the transport exists, so the broker can only deliver it later
    // from its store. That is why the first message below must carry the retained flag.
    ASSERT_EQ(device_publish(f.device(), "cnc/dev1/status", "boot", 1, true, f.dir / "pub1.txt"), 0);

    MqttTransport transport(driver_settings(f.broker.url(), "drv-traffic"));
    EventLog log(transport);
    // Subscriptions are recorded before start(), while there is no connection yet, and must take
    // effect once the broker accepts the session.
    transport.subscribe("cnc/dev1/status", 1);
    transport.subscribe("cnc/dev1/log", 0);
    transport.start();
    ASSERT_TRUE(log.wait_count(EventType::connected, 1)) << f.broker.output();
    EXPECT_TRUE(transport.connected());

    ASSERT_TRUE(log.wait_count(EventType::message, 1));
    auto messages = log.of(EventType::message);
    EXPECT_EQ(messages[0].topic, "cnc/dev1/status");
    EXPECT_EQ(messages[0].payload, "boot");
    EXPECT_EQ(messages[0].qos, 1);
    EXPECT_TRUE(messages[0].retained);
    EXPECT_FALSE(messages[0].duplicate);

    ASSERT_EQ(device_publish(f.device(), "cnc/dev1/status", "live", 1, false, f.dir / "pub2.txt"), 0);
    // The device publishes at QoS 1 but the log subscription was made at QoS 0. The broker
    // delivers at the lower of the two, so the message arrives with 0.
    ASSERT_EQ(device_publish(f.device(), "cnc/dev1/log", "line", 1, false, f.dir / "pub3.txt"), 0);
    ASSERT_TRUE(log.wait_count(EventType::message, 3));
    messages = log.of(EventType::message);
    EXPECT_EQ(messages[1].payload, "live");
    EXPECT_EQ(messages[1].qos, 1);
    EXPECT_FALSE(messages[1].retained);
    EXPECT_EQ(messages[2].topic, "cnc/dev1/log");
    EXPECT_EQ(messages[2].qos, 0) << "granted QoS of the log subscription";

    DeviceSubscriber device(f.device(), "cnc/dev1/cmd", f.dir / "sub.txt");
    // The commands below are not retained, so the broker forwards them just to subscribers present
    // at that time. Publishing before the device is ready would lose the first ones.
    ASSERT_TRUE(device.ready());
    for (std::uint64_t id = 1; id <= 20; ++id) {
        // Odd ids go out at QoS 0 and even ids at QoS 1, so the order check below covers both
        // levels mixed on one topic.
        ASSERT_TRUE(transport.publish(id, "cnc/dev1/cmd", "cmd-" + std::to_string(id), id % 2 == 0 ? 1 : 0, false));
    }
    ASSERT_TRUE(log.wait_count(EventType::published, 20));
    EXPECT_EQ(log.count(EventType::failed), 0u);
    ASSERT_TRUE(poll_until([&] { return device.lines().size() >= 20; }, 20s));
    const auto lines = device.lines();
    for (std::size_t i = 0; i < 20; ++i) {
        // Index i holds message i + 1, and a line reads topic, QoS, retained flag, payload. So
        // lines[0] is "cnc/dev1/cmd|0|0|cmd-1" and lines[1] is "cnc/dev1/cmd|1|0|cmd-2".
        const int qos = (i + 1) % 2 == 0 ? 1 : 0;
        EXPECT_EQ(lines[i], "cnc/dev1/cmd|" + std::to_string(qos) + "|0|cmd-" + std::to_string(i + 1));
    }
    std::set<std::uint64_t> answered;
    // insert() reports false for an id already in the set, so a publication answered twice fails
    // here even when the total looks right.
    for (const auto& event : log.of(EventType::published)) EXPECT_TRUE(answered.insert(event.id).second);

    // A retained message stays for the next subscriber.
    ASSERT_TRUE(transport.publish(99, "cnc/dev1/config", "kept", 1, true));
    // The 20 commands plus this one make 21. Waiting for the answer before the late subscriber
    // connects ensures that the broker already holds the retained message.
    ASSERT_TRUE(log.wait_for([&] { return log.count(EventType::published) == 21; }));
    DeviceSubscriber late(f.device(), "cnc/dev1/config", f.dir / "late.txt");
    ASSERT_TRUE(poll_until([&] { return !late.lines().empty(); }, 20s));
    EXPECT_EQ(late.lines()[0], "cnc/dev1/config|1|1|kept");

    transport.stop();
    EXPECT_FALSE(transport.connected());
    EXPECT_EQ(log.all_text().find(kDriverPassword), std::string::npos);
}

// The sockets of this process connected to `port`, and whether each has
// Nagle's algorithm off.
static std::vector<bool> nodelay_of_sockets_to(std::uint16_t port) {
    // Finds the transport's socket from outside, by walking the process's open descriptors, so no
    // access to the client library's internals is needed.
    std::vector<bool> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // Descriptors that are not connected sockets make getpeername fail and are skipped, as are
        // sockets of other address families. The port is in network byte order and must be
        // converted before it is compared.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        // Starts at 0, so a failed getsockopt counts as Nagle still being on and the test fails
        // instead of passing by accident.
        int on = 0;
        socklen_t size = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        found.push_back(on != 0);
    }
    return found;
}

TEST(MqttBroker, BrokerSocketSendsWithoutNagleDelay) {
    // Without it every publication written after an acknowledgement waits
    // for the broker's delayed ACK (about 40 ms per jog).
    BrokerFixture f("nodelay");
    MqttTransport transport(driver_settings(f.broker.url(), "drv-nodelay"));
    EventLog log(transport);
    transport.start();
    ASSERT_TRUE(log.wait_count(EventType::connected, 1));
    // Comparing with a one-element vector also checks the number of sockets: no connection to the
    // broker, or a second one, fails just as a missing option does.
    EXPECT_EQ(nodelay_of_sockets_to(f.broker.port()), std::vector<bool>{true});
}

TEST(MqttBroker, BurstBeyondTheWindowIsDeliveredInOrder) {
    // More messages than the in-flight window and than the client library's
    // default buffer (100): every one is sent, answered once, and arrives in order.
    BrokerFixture f("burst");
    MqttTransport transport(driver_settings(f.broker.url(), "drv-burst"));
    EventLog log(transport);
    transport.start();
    ASSERT_TRUE(log.wait_count(EventType::connected, 1));
    DeviceSubscriber device(f.device(), "cnc/dev1/burst", f.dir / "sub.txt");
    ASSERT_TRUE(device.ready());
    // Three full windows plus a part of a fourth, so the window has to fill and drain repeatedly
    // and the burst does not end on a window boundary.
    constexpr std::uint64_t kBurst = 3 * kMaxMqttInFlight + 17;
    for (std::uint64_t id = 1; id <= kBurst; ++id) {
        // A full queue drains as the broker answers.
        ASSERT_TRUE(poll_until([&] { return transport.publish(id, "cnc/dev1/burst", std::to_string(id), 1, false); },
                               20s))
            << "queue never drained at " << id;
    }
    ASSERT_TRUE(log.wait_count(EventType::published, kBurst, 60s)) << log.count(EventType::published);
    EXPECT_EQ(log.count(EventType::failed), 0u) << log.all_text().substr(0, 200);
    ASSERT_TRUE(poll_until([&] { return device.lines().size() >= kBurst; }, 60s)) << device.lines().size();
    const auto lines = device.lines();
    // ASSERT stops at the first mismatch; one lost or repeated message shifts all later lines and
    // would otherwise print a failure for each.
    for (std::uint64_t i = 0; i < kBurst; ++i) ASSERT_EQ(lines[i], "cnc/dev1/burst|1|0|" + std::to_string(i + 1));
}

TEST(MqttBroker, WrongPasswordIsReportedWithoutTheSecret) {
    BrokerFixture f("wrong-password");
    MqttSettings settings = driver_settings(f.broker.url(), "drv-wrong");
    // Just the password differs from a valid login, so the refusal comes from the credentials and
    // not from an unknown account.
    settings.password = "not-the-Password-991";
    MqttTransport transport(settings);
    EventLog log(transport);
    transport.start();
    // A refused login is reported as a disconnected event although no connected event came before
    // it. Code that pairs the two events must allow for this.
    ASSERT_TRUE(log.wait_count(EventType::disconnected, 1));
    const auto reason = log.of(EventType::disconnected).front().error;
    EXPECT_NE(reason.find("MQTT broker refused the connection"), std::string::npos) << reason;
    EXPECT_EQ(log.all_text().find("not-the-Password-991"), std::string::npos);
    EXPECT_FALSE(transport.connected());
    EXPECT_EQ(log.count(EventType::connected), 0u);
    // Without a session publish() refuses at once by returning false, rather than keeping the
    // message for a later connection.
    EXPECT_FALSE(transport.publish(1, "cnc/x", "y", 0, false));
    transport.stop();
}

// A broker sets the duplicate flag when it delivers a message again, which is hard to provoke on
// demand with a real one, so a scripted peer sends such a message.
TEST(MqttBroker, DuplicateFlagIsReported) {
    TempDir dir("palvorin-mqtt-dup");
    PythonPeer peer("relay/fake_broker.py", {"dup"}, dir / "peer.txt");
    ASSERT_NE(peer.port(), 0) << peer.output();
    MqttSettings settings;
    settings.brokerUrl = "tcp://127.0.0.1:" + std::to_string(peer.port());
    settings.clientId = "drv-dup";
    MqttTransport transport(settings);
    EventLog log(transport);
    // The wildcard covers "dup/topic", the topic the script uses. The event must carry the actual
    // topic, not the filter.
    transport.subscribe("dup/#", 1);
    transport.start();
    ASSERT_TRUE(log.wait_count(EventType::message, 1)) << peer.output();
    const auto message = log.of(EventType::message).front();
    EXPECT_EQ(message.topic, "dup/topic");
    EXPECT_EQ(message.payload, "again");
    EXPECT_EQ(message.qos, 1);
    EXPECT_TRUE(message.retained);
    EXPECT_TRUE(message.duplicate);
}

// Checks that stop() can interrupt a connection attempt in which the peer has taken the TCP
// connection but the MQTT session is not established.
TEST(MqttBroker, StopIsBoundedWhileConnectHangs) {
    TempDir dir("palvorin-mqtt-hang");
    PythonPeer peer("relay/fake_broker.py", {"silent"}, dir / "peer.txt");
    ASSERT_NE(peer.port(), 0) << peer.output();
    MqttSettings settings;
    settings.brokerUrl = "tcp://127.0.0.1:" + std::to_string(peer.port());
    settings.clientId = "drv-hang";
    MqttTransport transport(settings);
    transport.start();
    // Waits until the peer reports the accepted connection, so that stop() falls into the middle
    // of the handshake and not before the attempt has begun.
    ASSERT_TRUE(poll_until([&] { return peer.output().find("accepted") != std::string::npos; }, 20s));
    const auto begin = std::chrono::steady_clock::now();
    transport.stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    // Half the connect timeout is the bound because a stop() that merely waited for the attempt to
    // time out would take about the whole of it.
    EXPECT_LT(took, std::chrono::seconds(kMqttConnectTimeoutSeconds) / 2);
    EXPECT_FALSE(transport.connected());
}

TEST(MqttBroker, TlsWithPrivateCaAndSelfSignedRefusal) {
    TempDir certs_dir("palvorin-mqtt-tls-certs");
    const TestCertificates certs = make_test_certificates(certs_dir.path());
    // OpenSSL takes its default trust locations from these two variables. They must be set before
    // a transport creates its TLS context, and stay set for all three connections below.
    // Redirecting the directory as well keeps the system's certificate directory out of the test.
    ScopedEnv trust("SSL_CERT_FILE", certs.ca_file.string());
    ScopedEnv no_dir("SSL_CERT_DIR", certs_dir.path().string());

    MosquittoOptions trusted = with_users();
    trusted.certificate = certs.loopback.certificate;
    trusted.key = certs.loopback.key;
    BrokerFixture good("tls-good", trusted);
    {
        MqttTransport transport(driver_settings(good.broker.url("ssl"), "drv-tls"));
        EventLog log(transport);
        // The transport subscribes to the topic it publishes to, so the broker's echo proves both
        // directions over TLS with a single client.
        transport.subscribe("tls/echo", 1);
        transport.start();
        ASSERT_TRUE(log.wait_count(EventType::connected, 1)) << log.all_text() << good.broker.output();
        ASSERT_TRUE(transport.publish(5, "tls/echo", "over-tls", 1, false));
        ASSERT_TRUE(log.wait_count(EventType::message, 1));
        // The echo and the acknowledgement may arrive in either order, so each is awaited by its
        // own event type.
        ASSERT_TRUE(log.wait_count(EventType::published, 1));
        EXPECT_EQ(log.of(EventType::message).front().payload, "over-tls");
        EXPECT_EQ(log.of(EventType::published).front().id, 5u);
    }

    MosquittoOptions self = with_users();
    self.certificate = certs.self_signed.certificate;
    self.key = certs.self_signed.key;
    // This broker differs from the first in its certificate, which the private CA did not sign.
    // Both connections below go to it.
    BrokerFixture bad("tls-self", self);
    {
        MqttTransport transport(driver_settings(bad.broker.url("ssl"), "drv-tls-self"));
        EventLog log(transport);
        transport.start();
        ASSERT_TRUE(log.wait_count(EventType::disconnected, 1));
        EXPECT_EQ(log.count(EventType::connected), 0u);
    }
    {
        MqttSettings insecure = driver_settings(bad.broker.url("ssl"), "drv-tls-insecure");
        // The same broker must now accept the connection. This shows that the refusal above came
        // from the certificate check and not from a broken listener.
        insecure.insecureTls = true;
        MqttTransport transport(insecure);
        EventLog log(transport);
        transport.start();
        ASSERT_TRUE(log.wait_count(EventType::connected, 1)) << log.all_text();
    }
}

TEST(MqttBroker, WebSocketThroughRelay) {
    BrokerFixture f("ws");
    PythonPeer relay("relay/ws_relay.py", {std::to_string(f.broker.port())}, f.dir / "relay.txt");
    // Port 0 means that the relay did not come up. It needs a Python package that may not be
    // installed, so the test is skipped here instead of failing.
    if (relay.port() == 0) GTEST_SKIP() << "python3-websockets relay did not start: " << relay.output();
    MqttTransport transport(
        driver_settings("ws://127.0.0.1:" + std::to_string(relay.port()) + "/mqtt", "drv-ws"));
    EventLog log(transport);
    transport.subscribe("ws/echo", 1);
    transport.start();
    ASSERT_TRUE(log.wait_count(EventType::connected, 1)) << log.all_text() << relay.output();
    ASSERT_TRUE(transport.publish(7, "ws/echo", "through-ws", 1, false));
    ASSERT_TRUE(log.wait_count(EventType::message, 1));
    ASSERT_TRUE(log.wait_count(EventType::published, 1));
    EXPECT_EQ(log.of(EventType::message).front().payload, "through-ws");
    EXPECT_EQ(log.of(EventType::published).front().id, 7u);
}

TEST(MqttBroker, RestartFailsInFlightMessagesAndRestoresSubscriptions) {
    BrokerFixture f("restart");
    MqttTransport transport(driver_settings(f.broker.url(), "drv-restart"));
    EventLog log(transport);
    transport.subscribe("cnc/dev1/status", 1);
    transport.start();
    ASSERT_TRUE(log.wait_count(EventType::connected, 1));

    // The broker freezes: QoS 1 messages stay unacknowledged, then it dies.
    ASSERT_TRUE(f.broker.signal(SIGSTOP));
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 100; id < 110; ++id) {
        // Acceptance is not required for all ten; the ids that were accepted are recorded, and
        // those are the ones that must be answered.
        if (transport.publish(id, "cnc/dev1/cmd", "stale-" + std::to_string(id), 1, false)) ids.push_back(id);
    }
    ASSERT_FALSE(ids.empty());
    f.broker.stop();
    ASSERT_TRUE(log.wait_count(EventType::disconnected, 1));
    EXPECT_FALSE(transport.connected());
    // Id 200 is refused by the return value and is not in ids, so a later event for it would upset
    // the count below.
    EXPECT_FALSE(transport.publish(200, "cnc/dev1/cmd", "refused", 1, false));
    // Every accepted id is answered exactly once.
    ASSERT_TRUE(log.wait_for([&] {
        return log.count(EventType::failed) + log.count(EventType::published) == ids.size();
    }));
    EXPECT_EQ(log.count(EventType::failed), ids.size()) << "nothing was acknowledged by the frozen broker";

    f.broker.restart();
    DeviceSubscriber device(f.device(), "cnc/dev1/cmd", f.dir / "sub.txt");
    ASSERT_TRUE(device.ready());
    // The count includes the first connection, so 2 means the transport has reconnected by itself,
    // without another start(). It still uses the URL given at construction, so the restarted
    // broker must listen on the same port.
    ASSERT_TRUE(log.wait_count(EventType::connected, 2, 40s)) << log.all_text();
    ASSERT_TRUE(transport.publish(300, "cnc/dev1/cmd", "after-restart", 1, false));
    ASSERT_TRUE(poll_until([&] { return !device.lines().empty(); }, 20s));
    // Looks for id 300 itself rather than a number of events, so the answer cannot be mistaken for
    // one to an earlier publication.
    ASSERT_TRUE(log.wait_for([&] {
        for (const auto& event : log.of(EventType::published)) {
            if (event.id == 300) return true;
        }
        return false;
    }));
    // Messages reported as failed must not be sent again after the reconnect: the caller has
    // already been told that they were lost, and a late command could still move the machine.
    for (const auto& line : device.lines()) EXPECT_EQ(line.find("stale-"), std::string::npos) << line;
    EXPECT_EQ(device.lines().front(), "cnc/dev1/cmd|1|0|after-restart");

    // The recorded subscription came back with the new session.
    ASSERT_EQ(device_publish(f.device(), "cnc/dev1/status", "again", 1, false, f.dir / "pub.txt"), 0);
    ASSERT_TRUE(log.wait_for([&] {
        const auto messages = log.of(EventType::message);
        return !messages.empty() && messages.back().payload == "again";
    }));
}

TEST(MqttBroker, FloodDropsMessagesAndTheTransportLives) {
    BrokerFixture f("flood");
    MqttTransport transport(driver_settings(f.broker.url(), "drv-flood"));
    // No EventLog is created yet, because it would take events out of the queue that this test
    // needs to fill. The connection is awaited through connected() instead.
    transport.subscribe("cnc/dev1/telemetry", 0);
    transport.start();
    ASSERT_TRUE(poll_until([&] { return transport.connected(); }, 20s));

    constexpr int kFlood = 5000;
    const auto lines = f.dir / "flood.txt";
    {
        // The inner scope closes the stream, which flushes all lines to disk before the shell
        // opens the file.
        std::ofstream out(lines);
        for (int i = 0; i < kFlood; ++i) out << "telemetry-" << i << "\n";
    }
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(f.broker.port()),
                                  "-u", "device", "-P", kDevicePassword, "-t", "cnc/dev1/telemetry", "-q", "0",
                                  "-l"};
    {
        // mosquitto_pub -l reads the lines from its standard input.
        const std::string shell = "exec " + [&] {
            std::string joined;
            // Single quotes keep the shell from interpreting the arguments. This holds as long as
            // no argument contains a single quote itself.
            for (const auto& arg : argv) joined += "'" + arg + "' ";
            return joined;
        }() + "< '" + lines.string() + "'";
        // A shell is needed for the input redirection. Because of exec it is replaced by
        // mosquitto_pub, so the status checked here is that of the publisher.
        ASSERT_EQ(run_program({"/bin/sh", "-c", shell}, f.dir / "flood-pub.txt"), 0);
    }
    // Nobody polls meanwhile: the queue fills up and later messages are dropped.
    ASSERT_TRUE(poll_until([&] { return transport.dropped_messages() > 0; }, 30s));
    std::size_t received = 0;
    // Draining frees room, so late messages may still be queued or dropped while this runs. The
    // sum must come to exactly 5000, for example 1200 received and 3800 dropped: a message that
    // vanished uncounted would let the wait time out.
    ASSERT_TRUE(poll_until([&] {
        for (const auto& event : transport.poll()) received += event.type == EventType::message ? 1 : 0;
        return received + transport.dropped_messages() == kFlood;
    }, 30s)) << received << " + " << transport.dropped_messages();
    // The first drop means that the queue was full, so at least its capacity must come out. More
    // is possible, since polling makes room for messages still arriving.
    EXPECT_GE(received, kMaxMqttIncomingMessages);
    EXPECT_TRUE(transport.connected());
    // Created after the counting is done, so that it does not take events away from the loop
    // above.
    EventLog log(transport);
    ASSERT_TRUE(transport.publish(1, "cnc/dev1/cmd", "still-here", 0, false));
    ASSERT_TRUE(log.wait_count(EventType::published, 1));
}

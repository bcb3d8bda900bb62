// Machine-control requests refused before anything reaches the host or the
// machine: registration and ownership gates, bad port names and baud rates,
// bad values of controls.
#include "gateway_fixture.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// Newest text the gateway sent to `connection`, or a null JSON value when it sent none, so that a
// missing reply fails the comparison with an expected object instead of reading the back of an
// empty vector.
json last_reply(const GatewayFixture& f, std::uint64_t connection) {
    const std::vector<json> replies = f.sent_to(connection);
    return replies.empty() ? json() : replies.back();
}

// Every case gets a fixture of its own and checks two things: the exact refusal, and that the
// host's open callback never ran.
TEST(GatewayControlGates, ConnectRefusesBadPortsAndBaudsBeforeOpening) {
    const std::string port_refused =
        "Serial port must be a /dev/cu.*, /dev/tty.*, /dev/ttyUSB<n>, /dev/ttyACM<n>, "
        "/dev/ttyS<n>, /dev/ttyAMA<n> or /dev/serial/by-id/* device";
    struct Case {
        json request;
        std::string message;
    };
    // A wrong type, a wrong length and a wrong shape each have their own message. "/dev/tty." and
    // 120 letters make 129 characters behind an accepted prefix, so only the length is at fault.
    // The explicit 12 takes the eleven characters of "/dev/ttyUSB" and the control byte after
    // them. 4000001 is one above the rate that the next test sees accepted.
    const Case cases[] = {
        {{{"port", "/dev/../etc/passwd"}}, port_refused},
        {{{"port", "/etc/passwd"}}, port_refused},
        {{{"port", "/dev/serial/by-id/.."}}, port_refused},
        {{{"port", "/dev/ttyUSB0\n"}}, port_refused},
        {{{"port", std::string("/dev/ttyUSB\x01", 12)}}, port_refused},
        {{{"port", "/dev/tty." + std::string(120, 'a')}}, "Invalid port"},
        {{{"port", ""}}, "Invalid port"},
        {{{"port", 5}}, "Missing or invalid port"},
        {{{"port", "/dev/ttyUSB0"}, {"baudRate", 600}}, "Invalid baudRate"},
        {{{"port", "/dev/ttyUSB0"}, {"baudRate", 115200.5}}, "Invalid baudRate"},
        {{{"port", "/dev/ttyUSB0"}, {"baudRate", 4000001}}, "Invalid baudRate"},
        {{{"port", "/dev/ttyUSB0"}, {"baudRate", "115200"}}, "Invalid baudRate"},
    };
    for (const Case& c : cases) {
        GatewayFixture f;
        std::vector<std::string> opened;
        f.on_open = [&](const std::string& port, std::uint32_t) { opened.push_back(port); };
        f.register_user(1, "tok", "u1");
        json request = c.request;
        request["action"] = "connect";
        f.text(1, request.dump());
        EXPECT_EQ(last_reply(f, 1), error_reply("DEVICE_CONNECT", "21030001", c.message)) << request.dump();
        EXPECT_TRUE(opened.empty()) << request.dump();
    }
}

TEST(GatewayControlGates, AcceptedPortNamesReachTheHost) {
    for (const char* port : {"/dev/ttyUSB0", "/dev/ttyACM12", "/dev/ttyS3", "/dev/ttyAMA0", "/dev/cu.usbserial-1410",
                             "/dev/tty.usbmodem1", "/dev/serial/by-id/usb-Vendor_Board-if00"}) {
        GatewayFixture f;
        std::vector<std::pair<std::string, std::uint32_t>> opened;
        // Records the call without setting transport_connected, which is why even an accepted name
        // ends in the refusal checked below.
        f.on_open = [&](const std::string& name, std::uint32_t baud) { opened.emplace_back(name, baud); };
        f.register_user(1, "tok", "u1");
        f.text(1, json{{"action", "connect"}, {"port", port}, {"baudRate", 4000000}}.dump());
        // ASSERT, since the next line reads opened[0]; a count of two would mean the host was
        // asked twice.
        ASSERT_EQ(opened.size(), 1u) << port;
        EXPECT_EQ(opened[0], std::make_pair(std::string(port), 4000000u));
        // The fake host never opens: the browser hears so.
        EXPECT_EQ(last_reply(f, 1), error_reply("DEVICE_CONNECT", "21030001", "Serial port did not open")) << port;
    }
}

// Walks the gates from the outside in: user info first, then an open device, then its owner. All
// steps share one fixture, so their order matters: the connect in the middle is what turns "not
// connected" into "owned by another user".
TEST(GatewayControlGates, OwnershipGatesInOrder) {
    GatewayFixture f;
    f.register_user(1, "tok1", "u1");
    f.register_user(2, "tok2", "u2");
    // Logged in but never registered, so connection 3 stops at the first gate although no device
    // is open either.
    f.login(3, "tok3");
    f.text(3, R"({"action":"home"})");
    EXPECT_EQ(last_reply(f, 3),
              error_reply("DEVICE_CONTROL_HOME", "21130003", "Register user info before accessing the machine"));
    f.text(1, R"({"action":"home"})");
    EXPECT_EQ(last_reply(f, 1), error_reply("DEVICE_CONTROL_HOME", "21130003", "Device not connected"));
    // u1 owns an open port; u2 is refused control and cannot take the port.
    f.on_open = [&](const std::string&, std::uint32_t) { f.transport_connected = true; };
    f.text(1, R"({"action":"connect","port":"/dev/ttyUSB0"})");
    f.forget_traffic();
    f.text(2, R"({"action":"home"})");
    EXPECT_EQ(last_reply(f, 2), error_reply("DEVICE_CONTROL_HOME", "21130003", "Device is owned by another user"));
    f.text(2, R"({"action":"connect","port":"/dev/ttyUSB0"})");
    EXPECT_EQ(last_reply(f, 2), error_reply("DEVICE_CONNECT", "21030001", "Device is owned by another user"));
    // Ownership does not let u1 switch: with ttyUSB0 open, a request for ttyUSB1 is refused and
    // the owner has to disconnect first.
    f.text(1, R"({"action":"connect","port":"/dev/ttyUSB1"})");
    EXPECT_EQ(last_reply(f, 1),
              error_reply("DEVICE_CONNECT", "21030001", "Disconnect the current port before selecting another"));
}

TEST(GatewayControlGates, ControlValuesRefusedWithTheirMessages) {
    // A null `reply` marks a case of which only data.message is compared.
    struct Case {
        json request;
        json reply;
    };
    // Values at the edge of the checks. The string 1e400 is too large for a double and is an
    // invalid size, while 1e300 is a valid double and fails only at the float range. 256 does not
    // fit a byte, and 'G' is stored as the number 71. 149 (0x95) lies just past GRBL's feed
    // override bytes, which end at 0x94, and 152 (0x98) just before its spindle bytes, which start
    // at 0x99. The long manual command has 4 + 130 = 134 characters.
    const Case cases[] = {
        {{{"action", "jog"}, {"direction", "x"}, {"size", 1}, {"feedRate", 100}},
         error_reply("DEVICE_CONTROL_JOG", "21130001", "Invalid jog direction")},
        {{{"action", "jog"}, {"direction", "X"}, {"feedRate", 100}},
         error_reply("DEVICE_CONTROL_JOG", "21130001", "Missing jog size")},
        {{{"action", "jog"}, {"direction", "X"}, {"size", "++1"}, {"feedRate", 100}},
         error_reply("DEVICE_CONTROL_JOG", "21130001", "Invalid size")},
        {{{"action", "jog"}, {"direction", "X"}, {"size", "1e400"}, {"feedRate", 100}},
         error_reply("DEVICE_CONTROL_JOG", "21130001", "Invalid size")},
        {{{"action", "jog"}, {"direction", "X"}, {"size", 1e300}, {"feedRate", 100}},
         error_reply("DEVICE_CONTROL_JOG", "21130001", "Motion value exceeds float range")},
        {{{"action", "jog"}, {"direction", "X"}, {"size", 1}},
         error_reply("DEVICE_CONTROL_JOG", "21130001", "Missing feedRate")},
        {{{"action", "realtimeCommand"}, {"byte", 256}},
         error_reply("DEVICE_CONTROL_REALTIME", "21130100", "Invalid real-time command byte")},
        {{{"action", "realtimeCommand"}, {"byte", 0x0A}},
         error_reply("DEVICE_CONTROL_REALTIME", "21130100", "Invalid real-time command byte")},
        {{{"action", "realtimeCommand"}, {"byte", 'G'}},
         error_reply("DEVICE_CONTROL_REALTIME", "21130100", "Invalid real-time command byte")},
        {{{"action", "feedOverride"}, {"byte", 149}}, json()},
        {{{"action", "spindleOverride"}, {"byte", 152}}, json()},
        {{{"action", "mdi"}, {"command", "G0 X1\nG0 X2"}},
         error_reply("OTHER", "20030001", "Machine cannot accept this manual command")},
        {{{"action", "mdi"}, {"command", "G0 X1!"}},
         error_reply("OTHER", "20030001", "Machine cannot accept this manual command")},
        {{{"action", "mdi"}, {"command", "G1 X" + std::string(130, '1')}},
         error_reply("OTHER", "20030001", "Machine cannot accept this manual command")},
        {{{"action", "machineConfigWrite"}, {"settings", json::array()}},
         error_reply("MACHINE_CONTROL_OPERATION", "21130100",
                     "Machine cannot read/write configuration or a setting is invalid")},
        {{{"action", "machineConfigWrite"}, {"settings", "x"}},
         error_reply("MACHINE_CONTROL_OPERATION", "21130100", "Expected an array of at most 256 GRBL settings")},
    };
    for (const Case& c : cases) {
        GatewayFixture f;
        // Lets the connect below succeed, so that the request gets past the device and owner gates
        // and is judged by its values.
        f.on_open = [&](const std::string&, std::uint32_t) { f.transport_connected = true; };
        f.register_user(1, "tok", "u1");
        f.text(1, R"({"action":"connect","port":"/dev/ttyUSB0"})");
        // Drops the connect reply; otherwise last_reply would return it for a request that got no
        // answer.
        f.forget_traffic();
        f.text(1, c.request.dump());
        const json reply = last_reply(f, 1);
        if (c.reply.is_null()) {
            EXPECT_EQ(reply["data"]["message"], "Invalid real-time command byte") << c.request.dump();
        } else {
            EXPECT_EQ(reply, c.reply) << c.request.dump();
        }
    }
    // 257 settings are refused by count before any entry is read.
    GatewayFixture f;
    f.on_open = [&](const std::string&, std::uint32_t) { f.transport_connected = true; };
    f.register_user(1, "tok", "u1");
    f.text(1, R"({"action":"connect","port":"/dev/ttyUSB0"})");
    json settings = json::array();
    // Every entry has the same shape; 257 is one more than the limit of 256 named in the message.
    for (int i = 0; i < 257; ++i) settings.push_back({{"number", 1}, {"value", "1"}});
    f.text(1, json{{"action", "machineConfigWrite"}, {"settings", settings}}.dump());
    EXPECT_EQ(last_reply(f, 1), error_reply("MACHINE_CONTROL_OPERATION", "21130100",
                                            "Expected an array of at most 256 GRBL settings"));
}

}  // namespace

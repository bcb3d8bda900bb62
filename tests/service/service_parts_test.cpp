// The service host's small parts: the port setting, the log folder and the
// service log lines of requests and replies.
#include "service/service_log_lines.hpp"
#include "service/service_paths.hpp"

#include "support/scoped_env.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;

namespace {

// A single port in the setting comes back as a pair with both ends equal, so "8080" gives 8080 to
// 8080. An unset variable (nullptr) and an empty one both give the default span of 7500 to 7504.
// The limits themselves, 1024 and 65535, are accepted.
TEST(ServicePorts, SettingTable) {
    using Range = std::pair<std::uint16_t, std::uint16_t>;
    EXPECT_EQ(service_port_range(nullptr), Range(7500, 7504));
    EXPECT_EQ(service_port_range(""), Range(7500, 7504));
    EXPECT_EQ(service_port_range("8080"), Range(8080, 8080));
    EXPECT_EQ(service_port_range("1024"), Range(1024, 1024));
    EXPECT_EQ(service_port_range("65535"), Range(65535, 65535));
    // 1023 and 65536 sit one step outside the limits. The leading space and the plus sign are
    // listed because strtol-style parsing would accept them, and the 23-digit number because it
    // overflows every built-in integer type. Each must give the same message as plain text does.
    for (const char* refused : {"80", "1023", "65536", "70000", "8080x", "abc", " 8080", "+8080", "-1", "99999999999999999999999"}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { service_port_range(refused); }),
                  "DRIVER_WS_PORT must be an integer between 1024 and 65535")
            << refused;
    }
}

TEST(ServicePaths, LogFolderFromTheSettingOrBesideTheProgram) {
    const std::filesystem::path beside = executable_directory();
    // Finding the test program in this folder shows that executable_directory() names the right
    // place, which the last expectation of this test builds on.
    EXPECT_TRUE(std::filesystem::exists(beside / "service_tests")) << beside;
    {
        const ScopedEnv set("DRIVER_LOG_DIR", "/var/tmp/driver-logs");
        EXPECT_EQ(log_directory(), "/var/tmp/driver-logs");
    }
    // The braces above end the first override before this one begins. An empty value counts as no
    // setting, so the folder falls back to logs beside the program.
    const ScopedEnv empty("DRIVER_LOG_DIR", "");
    EXPECT_EQ(log_directory(), beside / "logs");
}

WebSocketEvent event(Kind kind, std::string payload) {
    WebSocketEvent e;
    e.kind = kind;
    e.client = 7;
    e.payload = std::move(payload);
    return e;
}

TEST(ServiceLogLines, RequestLines) {
    // A field that is missing or not a string is printed empty: "type":5 gives "type=". Text that
    // is no JSON object gives an empty line, and the auth token never reaches the output. For
    // binary events the opcode is the first payload byte read as unsigned, so \xff gives 255, and
    // an empty payload has none. The literal is split after \xff because a, b and c are hex digits
    // too and would join the escape.
    const std::pair<WebSocketEvent, std::string> cases[] = {
        {event(Kind::open, ""), "ws_event client=7 opened"},
        {event(Kind::text, R"({"type":"auth","token":"secret"})"), "ws_event client=7 action= type=auth"},
        {event(Kind::text, R"({"action":"jog","type":5})"), "ws_event client=7 action=jog type="},
        {event(Kind::text, "ping"), ""},
        {event(Kind::text, "[1]"), ""},
        {event(Kind::binary, ""), "ws_event client=7 binary bytes=0"},
        {event(Kind::binary, "\xff" "abc"), "ws_event client=7 binary bytes=4 opcode=255"},
        {event(Kind::closed, "peer closed 1001"), "ws_event client=7 closed reason=peer closed 1001"},
        {event(Kind::receiving, "partial"), ""},
    };
    for (const auto& [e, line] : cases) EXPECT_EQ(request_line(e), line) << e.payload;
    // An action of 600 letters is cut to its first 512, so a client cannot fill the log with one
    // field.
    const std::string long_action(600, 'a');
    EXPECT_EQ(request_line(event(Kind::text, nlohmann::json{{"action", long_action}}.dump())),
              "ws_event client=7 action=" + long_action.substr(0, 512) + " type=");
}

TEST(ServiceLogLines, ReplyLines) {
    struct Case {
        std::string reply;
        bool trace;
        std::vector<std::string> lines;
    };
    const std::string status = R"({"code":"22050003","data":{},"status":"event","type":"DEVICE_STATUS_CHANGE"})";
    // A successful APP_VERSION gives no line, and a status change gives one only with trace on,
    // then with the whole payload. CNC_STAGE prints "message=" even when the reply has no message,
    // while OTHER leaves the field out. "pong" is not JSON and is skipped even with trace on.
    const Case cases[] = {
        {R"({"code":"21030001","data":{"message":"Invalid port"},"message":"Invalid port","status":"error","type":"DEVICE_CONNECT"})",
         false, {"ws_response client=3 type=DEVICE_CONNECT code=21030001 status=error message=Invalid port"}},
        {R"({"code":"20000001","data":null,"status":"success","type":"OTHER"})", false,
         {"ws_response client=3 type=OTHER code=20000001 status=success"}},
        {R"({"code":"20000002","data":{"version":"1"},"status":"success","type":"APP_VERSION"})", false, {}},
        {R"({"code":"23040001","data":{"progress":12.5,"traceId":"t-1"},"status":"success","type":"CNC_STAGE"})", false,
         {"ws_response client=3 type=CNC_STAGE code=23040001 status=success trace=t-1 message= progress=12.5"}},
        {R"({"code":"22050002","data":{"message":"m","rawMessage":"ALARM:1"},"status":"event","type":"MACHINE_MESSAGE_ERROR"})",
         false, {"ws_response client=3 type=MACHINE_MESSAGE_ERROR code=22050002 status=event message=m raw_message=ALARM:1"}},
        {status, false, {}},
        {status, true, {"machine_trace client=3 payload=" + status}},
        {"pong", true, {}},
        // Escaped letters are read as the same type and status.
        {R"({"code":"23040001","data":{},"status":"\u0065rror","type":"CNC\u005fSTAGE"})", false,
         {"ws_response client=3 type=CNC_STAGE code=23040001 status=error message="}},
    };
    for (const Case& c : cases) EXPECT_EQ(reply_lines(3, c.reply, c.trace), c.lines) << c.reply;
}

}  // namespace

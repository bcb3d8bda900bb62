// Requests of logged-in browsers: routing errors, the actions this build
// answers, registration and binary uploads.
#include "gateway_fixture.hpp"

#include "base/fingerprint.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

// Counts all that is recorded as sent to the connection, so a test asking twice on one connection
// calls forget_traffic() in between. A wrong count is a non-fatal failure, because ASSERT_EQ
// cannot be used in a function that returns a value; the caller's comparison then still runs.
json only_reply(const GatewayFixture& f, std::uint64_t connection) {
    const std::vector<json> replies = f.sent_to(connection);
    EXPECT_EQ(replies.size(), 1u);
    // front() on an empty vector is undefined, so no reply at all becomes a null json, which
    // equals none of the expected replies.
    return replies.empty() ? json() : replies.front();
}

// Whole replies are compared, so an extra or missing field fails too. The session is logged in but
// not registered: machine actions are refused under their own type and code, while version, port
// list, cancelGeneration and getMergedGcode get past that check.
TEST(GatewayRequests, RoutingAndActionReplies) {
    struct Case {
        std::string request;
        json reply;
    };
    // Action names are case-sensitive: "serials" lists the ports, "Serials" is unsupported. The
    // port list is expected twice, in data.ports and in message.
    const Case cases[] = {
        {R"({"action":1})", error_reply("OTHER", "20010001", "Missing or invalid action")},
        {"[]", error_reply("OTHER", "20010001", "Missing action")},
        {R"({"type":"x"})", error_reply("OTHER", "20010001", "Missing action")},
        {"}", error_reply("OTHER", "20010001", "Unbalanced JSON")},
        {R"({"action":"checkDriverVersion"})",
         json::parse(R"({"code":"20000002","data":{"version":"1.18.22"},"status":"success","type":"APP_VERSION"})")},
        {R"({"action":"serials"})",
         json::parse(R"({"code":"21000004","data":{"ports":["/dev/ttyUSB0","/dev/ttyACM1"]},"message":["/dev/ttyUSB0","/dev/ttyACM1"],"status":"success","type":"DEVICE_CONTROL_SERIALS"})")},
        {R"({"action":"fly"})", error_reply("OTHER", "20010002",
                                            "Action is unsupported by the local driver; use its external service if available")},
        {R"({"action":"Serials"})", error_reply("OTHER", "20010002",
                                                "Action is unsupported by the local driver; use its external service if available")},
        // Machine actions of an unregistered session: their own row.
        {R"({"action":"home"})",
         error_reply("DEVICE_CONTROL_HOME", "21130003", "Register user info before accessing the machine")},
        {R"({"action":"connect","port":"/dev/ttyUSB0"})",
         error_reply("DEVICE_CONNECT", "21030001", "Register user info before accessing the machine")},
        {R"({"action":"saveCheckpoint"})",
         error_reply("DEVICE_CONTROL_SAVE_CHECKPOINT", "23330007", "Register user info before accessing the machine")},
        {R"({"action":"checkCheckpoint"})",
         error_reply("DEVICE_CONTROL_CHECK_CHECKPOINT", "23330007", "Register user info before accessing the machine")},
        {R"({"action":"cancelGeneration"})", error_reply("OTHER", "20010002", "No toolpath generation to cancel")},
        {R"({"action":"getMergedGcode"})",
         error_reply("GCODE_BATCH_ERROR", "23530001",
                     "Merged G-code not found for the current batch. Call mergeGcodeBatch first.")},
    };
    for (const Case& c : cases) {
        // A new gateway for each row keeps only_reply() at one message and carries no session
        // state into the next row.
        GatewayFixture f;
        f.login(1, "tok");
        f.text(1, c.request);
        EXPECT_EQ(only_reply(f, 1), c.reply) << c.request;
        // A malformed or refused request costs an error reply, not the connection.
        EXPECT_FALSE(f.close_of(1)) << c.request;
    }
}

TEST(GatewayRequests, ParseErrorsNeverEchoTheRequest) {
    GatewayFixture f;
    f.login(1, "tok");
    const std::string secret = "sentinel-5b7e";
    // The text sent is {"action":"registerUserInfo","userToken":"sentinel-5b7e",}: its braces
    // balance, and only the trailing comma makes it invalid JSON.
    f.text(1, R"({"action":"registerUserInfo","userToken":")" + secret + R"(",})");
    const json reply = only_reply(f, 1);
    EXPECT_EQ(reply["code"], "20010001");
    // The whole reply is searched, not just its message, since the token must not come back in any
    // field.
    EXPECT_EQ(reply.dump().find(secret), std::string::npos) << reply.dump();
}

TEST(GatewayRequests, BinaryUploadsGetTheirKindsFailureReply) {
    struct Case {
        std::string frame;
        const char* type;
        const char* code;
        const char* message;
    };
    // This gateway has no toolpath service.
    const char* const unconfigured = "Toolpath HTTPS service is not configured";
    // The first byte selects the kind; 0 and 2 both answer as SVG. The row starting with a zero
    // byte passes its length, 4, because a C string would end at that byte. "\x06" stands apart
    // from "batch" because b and a are hex digits and would be drawn into the escape. The batch
    // frame fails on its own length check, before any word of the missing service.
    const Case cases[] = {
        {std::string("\x00svg", 4), "DEVICE_CONTROL_HANDLE_SVG", "23130001", unconfigured},
        {"\x02svg", "DEVICE_CONTROL_HANDLE_SVG", "23130001", unconfigured},
        {"\x03stl", "DEVICE_CONTROL_HANDLE_STL_DATA", "23230002", unconfigured},
        {"\x04stl", "DEVICE_CONTROL_HANDLE_STL_DATA", "23230002", unconfigured},
        {"\x06" "batch", "GCODE_BATCH_ERROR", "23530001", "Invalid batch G-code metadata length."},
    };
    for (const Case& c : cases) {
        GatewayFixture f;
        f.login(1, "tok");
        f.event(WebSocketEvent::Kind::binary, 1, c.frame);
        EXPECT_EQ(only_reply(f, 1), error_reply(c.type, c.code, c.message)) << c.type;
    }
}

// user_id is a json value so that rows can send numbers and other wrong types. The action and
// userId are set after extra is copied, so they win over the same keys in it.
json register_request(const json& user_id, const json& extra = json::object()) {
    json request = extra;
    request["action"] = "registerUserInfo";
    request["userId"] = user_id;
    return request;
}

const json kRegistered =
    json::parse(R"({"code":"21000001","data":null,"status":"success","type":"DEVICE_REGISTER_USER_INFO"})");

// Refusals of a registration share one type and code; the message alone tells them apart.
json registration_error(const std::string& message) {
    return error_reply("DEVICE_REGISTER_USER_INFO", "21010001", message);
}

// Each session logs in with "tok", so that userToken matches and "other" does not. A null
// userToken passes like an absent one. An integer userId is accepted but 4.5 is not, and the
// length limit lies between 128 and 129 characters.
TEST(GatewayRegistration, RequestTable) {
    struct Case {
        json request;
        json reply;
    };
    const Case cases[] = {
        {register_request(42), kRegistered},
        {register_request("alice", {{"userToken", "tok"}, {"connectionType", 1}}), kRegistered},
        {register_request("alice", {{"userToken", nullptr}}), kRegistered},
        {register_request(std::string(128, 'u')), kRegistered},
        {register_request(std::string(129, 'u')), registration_error("Invalid or reserved userId")},
        {register_request(""), registration_error("Invalid or reserved userId")},
        {register_request("@palvorin/token/abc"), registration_error("Invalid or reserved userId")},
        {register_request(4.5), registration_error("Missing or invalid userId")},
        {{{"action", "registerUserInfo"}}, registration_error("Missing or invalid userId")},
        {register_request("alice", {{"userToken", "other"}}),
         registration_error("Registered token differs from authenticated token")},
        {register_request("alice", {{"userToken", 5}}), registration_error("Missing or invalid userToken")},
        {register_request("alice", {{"connectionType", 2}}),
         registration_error("Only local serial connectionType 1 is implemented")},
        {register_request("alice", {{"connectionType", "1"}}), registration_error("Invalid connectionType")},
    };
    for (const Case& c : cases) {
        // On a shared gateway the first accepted row would bind connection 1 to its userId, and
        // later rows would be refused for changing it.
        GatewayFixture f;
        f.login(1, "tok");
        f.text(1, c.request.dump());
        EXPECT_EQ(only_reply(f, 1), c.reply) << c.request.dump();
    }
}

// A userId taken by one token is open to the same token and to other tokens of the same account,
// here "sub-1".
TEST(GatewayRegistration, OwnershipOfUserIds) {
    GatewayFixture f;
    f.login(1, "token-a", R"([null,"sub-1",null])");
    f.login(2, "token-b", R"([null,"sub-1",null])");
    f.login(3, "token-c", R"([null,"sub-2",null])");
    f.login(4, "token-d");
    f.login(5, "token-a", R"([null,"sub-1",null])");  // the same token again on another tab
    f.text(1, register_request("alice").dump());
    EXPECT_EQ(only_reply(f, 1), kRegistered);
    f.forget_traffic();
    const std::string taken = "UserId already belongs to a different authenticated token";
    struct Case {
        std::uint64_t connection;
        json reply;
    };
    // The two refusals come before connection 2, whose success shows that they did not take
    // "alice" over.
    const Case cases[] = {
        {5, kRegistered},                // same token
        {3, registration_error(taken)},  // other account
        {4, registration_error(taken)},  // no account name at all
        {2, kRegistered},                // same account, other token
    };
    for (const Case& c : cases) {
        f.text(c.connection, register_request("alice").dump());
        EXPECT_EQ(only_reply(f, c.connection), c.reply) << c.connection;
        f.forget_traffic();
    }
    // Nobody holds "bob", so the refusal comes from the connection being bound to "alice" already.
    f.text(1, register_request("bob").dump());
    EXPECT_EQ(only_reply(f, 1), registration_error("A registered connection cannot change userId"));
}

TEST(GatewayRegistration, SixtyFourUserIdsForTheGatewaysLife) {
    GatewayFixture f;
    f.login(1, "tok");
    for (int i = 0; i < 64; ++i) {
        // A registered connection cannot change its userId, so each name needs a newly opened and
        // authenticated one; number 100 is free again after the close below.
        f.open(100);
        f.text(100, R"({"type":"auth","token":"tok"})");
        // The verdict on the token is placed here and taken in by tick(), which must run before
        // the registration is sent.
        f.results = {{100, true, ""}};
        f.tick();
        f.text(100, register_request("user-" + std::to_string(i)).dump());
        // The last message is checked instead of only_reply(), as anything the login sent is still
        // recorded.
        EXPECT_EQ(f.sent_to(100).back(), kRegistered) << i;
        f.event(WebSocketEvent::Kind::closed, 100, "gone");  // the userId stays taken
        f.forget_traffic();
    }
    // user-0 to user-63 fill the 64 places although their connections are closed, so this 65th
    // name is refused.
    f.text(1, register_request("user-64").dump());
    EXPECT_EQ(only_reply(f, 1), registration_error("User registration capacity reached"));
    f.forget_traffic();
    // The refusal left connection 1 unregistered, and user-3 belongs to its own token, "tok".
    f.text(1, register_request("user-3").dump());  // a known userId still registers
    EXPECT_EQ(only_reply(f, 1), kRegistered);
}

TEST(GatewayPublish, OnlyRegisteredSessionsOfTheUser) {
    GatewayFixture f;
    f.register_user(1, "tok", "alice");
    f.register_user(2, "tok2", "bob");
    f.login(3, "tok3");
    f.open(4);
    f.forget_traffic();
    const json envelope = json{{"status", "event"}, {"type", "X"}, {"code", "22050003"}, {"data", nullptr}};
    // An empty user addresses every registered session. With the second call, for bob alone, alice
    // has one message and bob two; the logged-in and the merely opened connection get none.
    f.gateway->publish(envelope, "");
    f.gateway->publish(envelope, "bob");
    EXPECT_EQ(f.sent_to(1).size(), 1u);
    EXPECT_EQ(f.sent_to(2).size(), 2u);
    EXPECT_TRUE(f.sent_to(3).empty());
    EXPECT_TRUE(f.sent_to(4).empty());
}

}  // namespace

// The browser envelope: promotions, serialization and the action table.
#include "gateway/action_table.hpp"
#include "gateway/envelope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace palvorin::driver;
using nlohmann::json;

namespace {

TEST(Envelope, PromotionsFollowTheTypeAndStatus) {
    struct Case {
        const char* status;
        const char* type;
        json data;
        const char* expected;
    };
    // The first row shows the rule: isConnected is copied beside data while state stays inside,
    // and data itself keeps both. For progress, total and spentTime are copied but other is not. A
    // serial list becomes the message as an array, and a cancel uses its whole data as the
    // message, be it an object or plain text.
    const Case cases[] = {
        {"success", "DEVICE_STATUS_CHANGE", {{"isConnected", true}, {"state", "IDLE"}},
         R"({"code":"21000006","data":{"isConnected":true,"state":"IDLE"},"isConnected":true,"status":"success","type":"DEVICE_STATUS_CHANGE"})"},
        {"progress", "CARVE_PROGRESS", {{"total", 10}, {"spentTime", 2}, {"other", 1}},
         R"({"code":"21000006","data":{"other":1,"spentTime":2,"total":10},"spentTime":2,"status":"progress","total":10,"type":"CARVE_PROGRESS"})"},
        {"event", "MACHINE_COMMAND_SENT", {{"command", "G0 X1"}},
         R"({"code":"21000006","data":{"command":"G0 X1"},"message":"G0 X1","status":"event","type":"MACHINE_COMMAND_SENT"})"},
        // The error rule comes last and wins over the command.
        {"error", "MACHINE_COMMAND_ERROR", {{"command", "G0"}, {"message", "bad"}},
         R"({"code":"21000006","data":{"command":"G0","message":"bad"},"message":"bad","status":"error","type":"MACHINE_COMMAND_ERROR"})"},
        {"success", "DEVICE_CONTROL_SERIALS", {{"ports", {"/dev/ttyUSB0"}}},
         R"({"code":"21000006","data":{"ports":["/dev/ttyUSB0"]},"message":["/dev/ttyUSB0"],"status":"success","type":"DEVICE_CONTROL_SERIALS"})"},
        {"success", "DEVICE_CONTROL_CARVE_CANCEL", {{"phase", "accepted"}},
         R"({"code":"21000006","data":{"phase":"accepted"},"message":{"phase":"accepted"},"status":"success","type":"DEVICE_CONTROL_CARVE_CANCEL"})"},
        {"success", "DEVICE_CONTROL_CARVE_CANCEL", "text",
         R"({"code":"21000006","data":"text","message":"text","status":"success","type":"DEVICE_CONTROL_CARVE_CANCEL"})"},
        // An error without a message member gets no top-level message.
        {"error", "OTHER", {{"reason", "x"}}, R"({"code":"21000006","data":{"reason":"x"},"status":"error","type":"OTHER"})"},
        // Type names compare exactly.
        {"success", "device_status_change", {{"isConnected", true}},
         R"({"code":"21000006","data":{"isConnected":true},"status":"success","type":"device_status_change"})"},
        {"success", "OTHER", nullptr, R"({"code":"21000006","data":null,"status":"success","type":"OTHER"})"},
    };
    // The texts can be compared whole because the JSON library keeps object keys sorted, whatever
    // order the data was written in. A promoted member therefore shows up at its alphabetical
    // place, as isConnected does between data and status.
    for (const Case& c : cases) {
        EXPECT_EQ(serialize_envelope(response(c.status, c.type, "21000006", c.data)), c.expected) << c.type;
    }
}

TEST(Envelope, ErrorReplyCarriesItsMessageTwice) {
    // The text stands in data.message and again at the top level, so a browser can read it from
    // either place.
    EXPECT_EQ(serialize_envelope(error_response("DEVICE_CONNECT", "21030001", "Invalid port")),
              R"({"code":"21030001","data":{"message":"Invalid port"},"message":"Invalid port","status":"error","type":"DEVICE_CONNECT"})");
}

TEST(Envelope, TextIsValidUtf8WithRawNonAscii) {
    // A port name with a stray 0xFF byte, and a Chinese literal.
    const json envelope = response("success", "DEVICE_CONTROL_SERIALS", "21000004",
                                   json{{"ports", {std::string("/dev/tty\xff" "A"), "\xe4\xb8\xad"}}});
    // The stray byte must not make serialization throw, since port names come from outside the
    // program. In the literals the string is split before "A" because a hex escape takes every hex
    // digit that follows, and \xffA would be one oversized escape.
    const std::string text = serialize_envelope(envelope);
    // The bytes EF BF BD are U+FFFD, the replacement character, put where the invalid byte stood;
    // the text around it survives.
    EXPECT_NE(text.find("/dev/tty\xef\xbf\xbd" "A"), std::string::npos) << text;
    EXPECT_NE(text.find("\"\xe4\xb8\xad\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
}

TEST(ActionTable, RowsAndTheDefault) {
    struct Case {
        const char* action;
        ActionSpec row;
    };
    // Each row gives type, success code and error code. The type alone does not tell a known
    // action from an unknown one: mdi shares OTHER and 20000001 with the default and differs in
    // its error code, 20030001 against 20010002.
    const Case cases[] = {
        {"registerUserInfo", {"DEVICE_REGISTER_USER_INFO", "21000001", "21010001"}},
        {"serials", {"DEVICE_CONTROL_SERIALS", "21000004", "21030006"}},
        {"disconnect", {"DEVICE_STATUS_CHANGE", "21000006", "21030003"}},
        {"jogXYZ", {"DEVICE_CONTROL_JOG", "21100001", "21130001"}},
        {"mdi", {"OTHER", "20000001", "20030001"}},
        {"frame", {"DEVICE_CONTROL_CARVE_FRAME", "23300004", "23310003"}},
        {"restoreCheckpointCoordinates", {"DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES", "23300012", "23330007"}},
        {"checkDriverVersion", {"APP_VERSION", "20000002", "20030001"}},
        // Outside the table, also by letter case only.
        {"Serials", {"OTHER", "20000001", "20010002"}},
        {"cancelGeneration", {"OTHER", "20000001", "20010002"}},
        {"", {"OTHER", "20000001", "20010002"}},
    };
    for (const Case& c : cases) {
        // An unknown action yields the default row instead of a failure, so callers can use the
        // result without a check.
        const ActionSpec& row = spec(c.action);
        EXPECT_EQ(row.type, c.row.type) << c.action;
        EXPECT_EQ(row.success_code, c.row.success_code) << c.action;
        EXPECT_EQ(row.error_code, c.row.error_code) << c.action;
    }
    // The default row hides whether an action was found, so membership has its own query. It too
    // depends on letter case.
    EXPECT_TRUE(in_action_table("carve"));
    EXPECT_FALSE(in_action_table("Carve"));
}

}  // namespace

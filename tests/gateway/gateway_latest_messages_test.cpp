// Messages of which a browser needs only the newest copy (a job's progress,
// the machine's status) are handed to the server with a key, so that a tab
// that stops reading holds one of each; every other message is queued as
// it is.
#include "board_gateway.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

TEST(GatewayLatestMessages, ProgressAndStatusCarryTheirKeysAndNothingElseDoes) {
    BoardGateway g;
    g.f.register_user(1, "tok-latest-1", "owner");
    g.f.register_user(2, "tok-latest-2", "visitor");
    g.connect(1);
    ASSERT_TRUE(g.upload(1, "G21\nG90\nG1 X3 F600\nG1 Y3 F600\nG1 X0 Y0 F600\n"));
    g.f.forget_traffic();
    g.f.text(1, R"({"action":"carve"})");
    ASSERT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE").back()["code"], "23300001");
    const std::string task = g.of_type(1, "DEVICE_CONTROL_CARVE").back()["data"]["taskId"];
    ASSERT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(20)));
    // A short job may end between two status events: the next one is due soon.
    ASSERT_TRUE(g.until([&] { return g.has(2, "DEVICE_STATUS_CHANGE", "22050003"); }));

    ASSERT_EQ(g.f.texts.size(), g.f.text_keys.size());
    std::map<std::string, std::set<std::string>> keys_of_type;
    for (std::size_t i = 0; i < g.f.texts.size(); ++i) {
        const json message = json::parse(g.f.texts[i].second, nullptr, false);
        const std::string type = message.is_object() ? message.value("type", "") : "";
        keys_of_type[type + " " + message.value("code", "")].insert(g.f.text_keys[i]);
    }
    EXPECT_EQ(keys_of_type["CARVE_PROGRESS 23340001"], std::set<std::string>{"CARVE_PROGRESS " + task});
    EXPECT_EQ(keys_of_type["DEVICE_STATUS_CHANGE 22050003"],
              std::set<std::string>{"DEVICE_STATUS_CHANGE 22050003"});
    std::size_t others = 0;
    for (const auto& [type, keys] : keys_of_type) {
        if (type.starts_with("CARVE_PROGRESS") || type.starts_with("DEVICE_STATUS_CHANGE 2205")) continue;
        EXPECT_EQ(keys, std::set<std::string>{""}) << type;
        ++others;
    }
    EXPECT_GE(others, 3u) << "the carve reply, commands, their completions and the success go as they are";
}

}  // namespace

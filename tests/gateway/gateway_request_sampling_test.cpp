// A request is answered after what the machine did up to that moment: the
// gateway samples the machine session before it dispatches, not only at the
// start of the service's pass.
#include "board_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

TEST(GatewayRequestSampling, WhatTheMachineDidSinceThePassIsPublishedBeforeTheReply) {
    BoardGateway g;
    g.f.register_user(1, "tok-sampling-1", "owner");
    g.connect(1);

    // The board raises an alarm and the controller core takes it in, while
    // the service does no pass: the session has not sampled it yet.
    g.board.raise_alarm(9);
    ASSERT_TRUE(poll_until([&] { return g.f.machine.native()->GetState().state == "Alarm"; }));
    ASSERT_FALSE(g.machine_state_is("Alarm"));
    g.f.forget_traffic();

    g.f.now = std::chrono::steady_clock::now();
    g.f.text(1, R"({"action":"checkDriverVersion"})");
    const std::vector<json> sent = g.f.sent_to(1);
    const auto reply = std::find_if(sent.begin(), sent.end(), [](const json& m) {
        return m.is_object() && m.value("type", "") == "APP_VERSION";
    });
    ASSERT_NE(reply, sent.end()) << json(sent).dump();
    const auto alarm_status = std::find_if(sent.begin(), reply, [](const json& m) {
        return m.is_object() && m.value("type", "") == "DEVICE_STATUS_CHANGE" && m["data"]["state"] == "ALARM";
    });
    EXPECT_NE(alarm_status, reply) << "the alarm's status goes out before the reply: " << json(sent).dump();
    EXPECT_TRUE(g.machine_state_is("Alarm"));
}

}  // namespace

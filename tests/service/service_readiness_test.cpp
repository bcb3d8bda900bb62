// What a browser may rely on from the service driving a machine: the connect
// reply means that the machine takes a program at once, and a page that
// stops reading during a job stays connected and then gets the newest
// progress.
#include "support/poll_until.hpp"
#include "support/service_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string moves(int count, int feed) {
    std::string text = "G21\nG90\n";
    for (int i = 1; i <= count; ++i) text += "G1 X" + std::to_string(i % 2 ? 4 : 0) + " F" + std::to_string(feed) + "\n";
    return text;
}

bool upload(ServiceMachine& m, int client, const std::string& program) {
    const std::size_t mark = m.browsers().count(client);
    m.browsers().send_binary(client, std::string(1, '\x01').append(program));
    return m.browsers().wait_for(client, "GCODE_FILE_SAVED", "23000001", 30s, mark).has_value();
}

TEST(ServiceReadiness, ACarveSentTheMomentTheConnectReplyArrivesIsAccepted) {
    struct Board {
        const char* name;
        bool reset_on_open;
        double boot_seconds;
    };
    // A board that keeps running, one that resets when its port opens, and
    // one that resets like an Arduino (deaf while its boot loader runs).
    const Board boards[] = {{"steady", false, 0.0}, {"reset on open", true, 0.0}, {"boot loader", true, 0.5}};
    for (const Board& board : boards) {
        SCOPED_TRACE(board.name);
        SimulatedGrblOptions options = ServiceMachine::board_options(0.05);
        options.reset_on_open = board.reset_on_open;
        options.boot_seconds = board.boot_seconds;
        ServiceMachine m("palvorin-service-ready", 1, options);
        ASSERT_TRUE(m.ready());
        ASSERT_TRUE(m.login(0, "owner")) << m.browsers().output();
        ASSERT_TRUE(upload(m, 0, moves(4, 3000))) << m.browsers().output();
        const std::size_t mark = m.browsers().count(0);
        m.browsers().send_after(0, "21000005", json{{"action", "carve"}});
        m.browsers().send(0, json{{"action", "connect"}, {"port", m.board().device_path()}});
        const auto carve = m.browsers().wait_for(
            0,
            [](const json& r) {
                return r.value("type", "") == "DEVICE_CONTROL_CARVE" || r.value("type", "") == "DEVICE_CONNECT";
            },
            30s, mark);
        ASSERT_TRUE(carve) << m.browsers().output();
        EXPECT_EQ((*carve)["code"], "23300001") << carve->dump();
        EXPECT_TRUE(m.browsers().wait_for(0, "CARVE_SUCCESS", "23300007", 60s, mark)) << m.browsers().output();
    }
}

TEST(ServiceReadiness, ATabThatStopsReadingDuringACarveStaysAndGetsTheNewestProgress) {
    ServiceMachine m("palvorin-service-stalled-tab", 1, ServiceMachine::board_options(0.05));
    ASSERT_TRUE(m.ready());
    ASSERT_TRUE(m.login(0, "owner")) << m.browsers().output();
    // About 70 s of machine time: 3.5 s at this time scale.
    ASSERT_TRUE(upload(m, 0, moves(60, 200))) << m.browsers().output();
    const auto ready = m.request(0, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();
    const std::size_t mark = m.browsers().count(0);
    m.browsers().send(0, json{{"action", "carve"}});
    ASSERT_TRUE(m.browsers().wait_for(0, "CARVE_PROGRESS", "23340001", 30s, mark)) << m.browsers().output();

    // The tab stops reading; the job ends meanwhile.
    m.browsers().pause_reading(0);
    ASSERT_TRUE(m.board().wait_until([&] { return m.board().snapshot().lines_received >= 62; }, 60s));
    ASSERT_TRUE(m.board().wait_for_state("Idle", 60s));
    m.browsers().resume_reading(0);

    // Reading again, it gets the final progress and then the success, and
    // stays connected.
    const auto success = m.browsers().wait_for(0, "CARVE_SUCCESS", "23300007", 60s);
    ASSERT_TRUE(success) << m.browsers().output();
    std::vector<json> progress;
    for (const BrowserMessage& message : m.browsers().received(0)) {
        if (message.message.is_object() && message.message.value("type", "") == "CARVE_PROGRESS") {
            progress.push_back(message.message);
        }
        if (message.message == *success) break;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["data"]["progress"], 100.0) << progress.back().dump();
    EXPECT_EQ(progress.back()["data"]["timeEstimateStatus"], "complete");
    const auto reply = m.request(0, json{{"action", "checkDriverVersion"}});
    ASSERT_TRUE(reply) << m.browsers().output();
    EXPECT_EQ((*reply)["status"], "success");
    EXPECT_FALSE(m.browsers().close_of(0).has_value());
}

}  // namespace

// The real service stopping a carving machine: "cancel" of a machine that
// slows down for seconds, a signal and a hold that never completes, each a
// feed hold before the soft reset; and the owner's last tab closing, which
// stops nothing.
#include "service_carve.hpp"
#include "support/poll_until.hpp"
#include "support/service_machine.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Moves of minutes: every stop comes mid-motion.
constexpr const char* kLongCarve = "\x01G21\nG90\nG1 X200 F100\nG1 Y200 F100\n";

std::string service_log(ServiceMachine& m) { return read_file(m.service().log_folder() / "native-driver.log"); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Connects, uploads the long carve and carves it; returns once the machine
// has moved.
void start_long_carve(ServiceMachine& m) {
    connect_and_upload(m, kLongCarve);
    const auto reply = m.request(0, json{{"action", "carve"}});
    ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << m.browsers().output();
    ASSERT_TRUE(m.board().wait_until([&] { return m.board().snapshot().mpos[0] > 1.0; }, 30s)) << m.board().state();
}

// The board was held, then reset at a standstill with nothing of the job in
// between, and kept its position.
void expect_held_then_reset(SimulatedGrbl& board) {
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().resets >= 1; }, 30s));
    EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_EQ(after.resets, 1u);
    EXPECT_EQ(after.last_alarm, 0);
    EXPECT_FALSE(after.position_lost);
    EXPECT_GT(after.mpos[0], 1.0);
}

// The machine slows down for 3.5 s after the hold (as one with GRBL's
// default accelerations does from a carving feed), reporting Hold:1 with its
// position moving: the reset waits until it stands.
TEST(ServiceMachineStop, CancelMidCarveWaitsForTheMachineToSlowDownThenResetsAndCompletesIdle) {
    SimulatedGrblOptions options = ServiceMachine::board_options(0.5);
    options.hold_decel_real_seconds = 3.5;
    ServiceMachine m("palvorin-service-cancel", 1, options);
    ASSERT_TRUE(m.ready());
    start_long_carve(m);
    const std::size_t mark = m.browsers().count(0);
    const auto accepted = m.request(0, json{{"action", "cancel"}});
    ASSERT_TRUE(accepted && (*accepted)["code"] == "23300005") << m.browsers().output();
    const auto done = m.browsers().wait_for(0, "DEVICE_CONTROL_CARVE_CANCEL", "23300006", 60s, mark);
    ASSERT_TRUE(done) << m.browsers().output();
    EXPECT_EQ((*done)["data"]["phase"], "completed");
    EXPECT_EQ((*done)["data"]["machineState"], "IDLE") << done->dump();
    EXPECT_EQ((*done)["data"]["cancelId"], (*accepted)["data"]["cancelId"]);
    expect_held_then_reset(m.board());
    EXPECT_EQ(m.board().state(), "Idle");
    EXPECT_TRUE(poll_until([&] { return contains(service_log(m), "machine_stop outcome=held"); }, 10s))
        << service_log(m);
    EXPECT_FALSE(contains(service_log(m), "hold_timed_out")) << service_log(m);
}

struct StopSignal {
    const char* name;
    int signal;
};

void PrintTo(const StopSignal& c, std::ostream* os) { *os << c.name; }

class ServiceMachineStopSignal : public ::testing::TestWithParam<StopSignal> {};

// The launcher's SIGTERM and a hangup (the terminal the service was started
// from closed, the session logged out) end the service the same way: the machine is held,
// reset at a standstill, and only then is the port closed.
TEST_P(ServiceMachineStopSignal, MidCarveHoldsThenResetsBeforeThePortCloses) {
    ServiceMachine m(std::string("palvorin-service-") + GetParam().name, 1, ServiceMachine::board_options(0.5));
    ASSERT_TRUE(m.ready());
    start_long_carve(m);
    ASSERT_TRUE(m.service().process().send_signal(GetParam().signal));
    EXPECT_EQ(m.service().process().wait_for(30s), 0) << m.service().output();
    expect_held_then_reset(m.board());
    EXPECT_TRUE(m.board().wait_until([&] { return !m.board().snapshot().port_open; }, 10s));
    const std::string log = service_log(m);
    EXPECT_TRUE(contains(log, "machine_stop outcome=held")) << log;
    EXPECT_LT(log.find("machine_stop outcome=held"), log.find("service_stopped")) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceMachineStopSignal,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM}, StopSignal{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopSignal>& param) { return std::string(param.param.name); });

// The browser leaving is no reason to stop a machine: the job runs to its
// end, untouched by a hold or a reset.
TEST(ServiceMachineStop, TheOwnersLastTabClosingMidCarveLeavesTheJobRunning) {
    ServiceMachine m("palvorin-service-tab-closes", 1, ServiceMachine::board_options(0.05));
    ASSERT_TRUE(m.ready());
    std::string program = "\x01G21\nG90\n";
    for (int i = 1; i <= 40; ++i) program += "G1 X" + std::to_string(i % 2 ? 10 : 0) + " F600\n";  // 0.05 s each here
    connect_and_upload(m, program);
    const auto reply = m.request(0, json{{"action", "carve"}});
    ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << m.browsers().output();
    ASSERT_TRUE(m.board().wait_until([&] { return m.board().snapshot().completed_moves >= 2; }, 30s));
    m.browsers().close(0);
    ASSERT_TRUE(m.board().wait_until([&] { return m.board().snapshot().completed_moves == 40; }, 60s))
        << m.board().snapshot().completed_moves;
    ASSERT_TRUE(m.board().wait_for_state("Idle", 30s));
    const std::vector<std::uint8_t> bytes = m.board().realtime_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 0);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x18), 0);
    EXPECT_TRUE(m.board().snapshot().port_open);
}

// Homing ignores a feed hold: a cancel while the machine homes resets it at
// once, the browser and the service log hear that homing was stopped and the
// machine must be homed again, and the cancel reports the alarm. Another tab
// is answered meanwhile.
TEST(ServiceMachineStop, ACancelWhileHomingResetsAtOnceAndSaysHomingWasStopped) {
    SimulatedGrblOptions options = ServiceMachine::board_options(0.5);
    options.homing_seconds = 1000.0;
    ServiceMachine m("palvorin-service-homing-stop", 2, options);
    ASSERT_TRUE(m.ready());
    m.board().set_setting(22, "1");  // homing enabled
    ASSERT_TRUE(m.login(0, "owner")) << m.browsers().output();
    ASSERT_TRUE(m.login(1, "visitor")) << m.browsers().output();
    const auto ready = m.request(0, json{{"action", "connect"}, {"port", m.board().device_path()}});
    ASSERT_TRUE(ready && (*ready)["code"] == "21000005") << m.browsers().output();
    ASSERT_TRUE(m.wait_control(0, "home"));
    m.browsers().send(0, json{{"action", "home"}});
    ASSERT_TRUE(m.board().wait_for_state("Home", 30s));

    const std::size_t mark = m.browsers().count(0);
    const auto accepted = m.request(0, json{{"action", "cancel"}});
    ASSERT_TRUE(accepted && (*accepted)["code"] == "23300005") << m.browsers().output();
    const auto answered = m.request(1, json{{"action", "checkDriverVersion"}});
    ASSERT_TRUE(answered && (*answered)["status"] == "success") << m.browsers().output();

    const auto done = m.browsers().wait_for(0, "DEVICE_CONTROL_CARVE_CANCEL", "23300006", 60s, mark);
    ASSERT_TRUE(done) << m.browsers().output();
    EXPECT_EQ((*done)["data"]["phase"], "completed");
    EXPECT_EQ((*done)["data"]["machineState"], "ALARM") << done->dump();
    const std::vector<std::uint8_t> bytes = m.board().realtime_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '!'), 0) << "a hold is no use while homing";
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x18), 1);
    EXPECT_EQ(m.board().snapshot().last_alarm, 6);
    const auto note = m.browsers().wait_for(
        0,
        [](const json& message) {
            return message.value("type", "") == "MACHINE_MESSAGE_INFO" &&
                   message["data"].value("rawMessage", "").find("homing was stopped, the machine must be homed "
                                                                "again") != std::string::npos;
        },
        10s, mark);
    EXPECT_TRUE(note) << m.browsers().output();
    EXPECT_TRUE(poll_until([&] { return contains(service_log(m), "machine_stop outcome=homing_stopped note="); }, 10s))
        << service_log(m);
    EXPECT_FALSE(contains(service_log(m), "the machine position may be lost")) << service_log(m);
}

}  // namespace

// The real service carving a program that pauses twice in a row (two M0 with
// no move between them): the browser's resume goes on from one program pause
// to the next, never through it. Over a link without delay and over one whose
// replies take 400 ms.
#include "service_carve.hpp"
#include "support/service_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kTwoPauses = "\x01G21\nG90\nG1 X2 F600\nM0\nM0\nG1 X4 F600\n";

// Status requests the board takes after the cycle start before the test
// looks whether the driver sent another: the driver writes a request only
// once the report of the one before it has come, so after the third the
// driver has handled the reports of two requests written after its cycle
// start, each showing the board held where it stood.
constexpr std::size_t kRequestsAfterTheCycleStart = 3;

struct LinkCase {
    const char* name;
    std::chrono::milliseconds reply_delay;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::size_t count_of(const std::vector<RealtimeArrival>& arrivals, std::uint8_t byte) {
    return static_cast<std::size_t>(
        std::count_if(arrivals.begin(), arrivals.end(), [byte](const RealtimeArrival& a) { return a.byte == byte; }));
}

// Status requests the board took after its first cycle start.
std::size_t requests_after_the_first_cycle_start(const SimulatedGrbl& board) {
    const std::vector<RealtimeArrival> arrivals = board.realtime_arrivals();
    const auto start =
        std::find_if(arrivals.begin(), arrivals.end(), [](const RealtimeArrival& a) { return a.byte == '~'; });
    return static_cast<std::size_t>(
        std::count_if(start, arrivals.end(), [](const RealtimeArrival& a) { return a.byte == '?'; }));
}

// Program pauses the board has ended: GRBL answers an "M0" once a cycle
// start has resumed it.
std::size_t pauses_ended(const SimulatedGrbl& board) {
    const std::vector<std::string> executed = board.executed_lines();
    return static_cast<std::size_t>(std::count(executed.begin(), executed.end(), "M0"));
}

class ServiceProgramPause : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ServiceProgramPause, EachResumeGoesOnToTheNextProgramPause) {
    SimulatedGrblOptions options = ServiceMachine::board_options(0.05);
    options.reply_delay = GetParam().reply_delay;
    ServiceMachine m(std::string("palvorin-service-pauses-") + GetParam().name, 1, options);
    ASSERT_TRUE(m.ready());
    SimulatedGrbl& board = m.board();
    ASSERT_NO_FATAL_FAILURE(connect_and_upload(m, kTwoPauses));
    const std::size_t mark = m.browsers().count(0);
    auto reply = m.request(0, json{{"action", "carve"}});
    ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << m.browsers().output();

    // The first pause: held at X2, and the driver offers the resume.
    ASSERT_TRUE(board.wait_until(
        [&] { return board.state() == "Hold:0" && board.snapshot().completed_moves == 1 && pauses_ended(board) == 0; },
        30s))
        << board.state();
    ASSERT_TRUE(m.wait_control(0, "resume")) << m.browsers().output();
    reply = m.request(0, json{{"action", "resume"}});
    ASSERT_TRUE(reply && (*reply)["status"] == "success") << m.browsers().output();

    // The board takes the cycle start, ends the first pause and holds again
    // at the second, where it stood: the driver, having seen that, sends
    // nothing more.
    ASSERT_TRUE(board.wait_until(
        [&] {
            return pauses_ended(board) == 1 &&
                   requests_after_the_first_cycle_start(board) >= kRequestsAfterTheCycleStart;
        },
        30s))
        << board.state();
    EXPECT_EQ(count_of(board.realtime_arrivals(), '~'), 1u) << "one cycle start per resume";
    const SimulatedGrblSnapshot second_pause = board.snapshot();
    EXPECT_EQ(second_pause.mpos[0], 2.0);
    EXPECT_EQ(second_pause.completed_moves, 1u) << "the move to X4 ran";
    EXPECT_TRUE(m.browsers().of_type(0, "CARVE_SUCCESS").empty()) << "the job ended at its second pause";
    ASSERT_EQ(second_pause.state, "Hold:0") << "the program went on through its second pause";

    // The second resume ends the program.
    ASSERT_TRUE(m.wait_control(0, "resume")) << m.browsers().output();
    reply = m.request(0, json{{"action", "resume"}});
    ASSERT_TRUE(reply && (*reply)["status"] == "success") << m.browsers().output();
    ASSERT_TRUE(m.browsers().wait_for(0, "CARVE_SUCCESS", "23300007", 30s, mark)) << m.browsers().output();
    const SimulatedGrblSnapshot end = board.snapshot();
    EXPECT_EQ(end.mpos[0], 4.0);
    EXPECT_EQ(end.completed_moves, 2u);
    EXPECT_EQ(count_of(board.realtime_arrivals(), '~'), 2u);
    EXPECT_TRUE(m.browsers().of_type(0, "CARVE_ERROR").empty());
}

INSTANTIATE_TEST_SUITE_P(Links, ServiceProgramPause,
                         ::testing::Values(LinkCase{"Direct", 0ms}, LinkCase{"SlowReplies", 400ms}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace

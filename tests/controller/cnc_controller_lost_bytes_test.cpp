// Bytes lost on a link whose replies take a second or more, as noise loses
// them: a status request, a status report, the stop's soft reset. The
// controller's count of status requests comes back in step, status keeps
// coming once per round trip, the stop ends within its usual time, and a
// reset the board did not take is sent again: the board is reset in the
// end, with nothing of the job left planned. The controller runs on the
// real clock, as in production.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "controller/grbl_realtime_byte.hpp"
#include "link_rig.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

// The link: how late the board's bytes reach the controller, and the
// controller's the board.
struct Link {
    std::chrono::milliseconds reply{0};
    std::chrono::milliseconds request{0};
    std::chrono::milliseconds RoundTrip() const { return reply + request; }
};

void PrintTo(const Link& link, std::ostream* os) {
    *os << "replies " << link.reply.count() << " ms, requests " << link.request.count() << " ms";
}

class LostBytesRig : public LinkRig {
protected:
    // A board whose held machine takes `decel_seconds` to stand, connected
    // on a fast link and lined up, then on `link`, measured and in step.
    void Open(Link link, double decel_seconds) {
        ASSERT_NO_FATAL_FAILURE(LinkRig::Open(decel_seconds));
        board->set_reply_delay(link.reply);
        board->set_request_delay(link.request);
        // Measured: the wait for an answer covers the round trip.
        ASSERT_TRUE(poll_until(
            [&] { return controller.GetLinkRoundTrip() >= link.RoundTrip() && placement.LastCountedInStep(*board, 2); },
            30s))
            << controller.GetLinkRoundTrip().count() << " ms\n"
            << Logs();
    }

    // A move along X at 10 mm/s, under way.
    void StartMove(double to) {
        write_file(dir / "job.gcode", "G21 G90 G1 F600\nX" + std::to_string(to) + "\n");
        controller.LoadGCode((dir / "job.gcode").string());
        ASSERT_TRUE(poll_until([&] { return controller.CanStartJob(); }, 10s)) << Logs();
        const double from = board->snapshot().mpos[0];
        controller.StartJob();
        ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= from + 2.0; }, 20s)) << Logs();
    }

    // When the board took the first feed hold and the first soft reset after it.
    std::optional<std::chrono::milliseconds> HoldToReset() const {
        const std::vector<RealtimeArrival> arrivals = board->realtime_arrivals();
        const auto hold = std::find_if(arrivals.begin(), arrivals.end(),
                                       [](const RealtimeArrival& a) { return a.byte == grbl_realtime::kFeedHold; });
        if (hold == arrivals.end()) return std::nullopt;
        const auto reset = std::find_if(hold, arrivals.end(),
                                        [](const RealtimeArrival& a) { return a.byte == grbl_realtime::kSoftReset; });
        if (reset == arrivals.end()) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(reset->at - hold->at);
    }
};

// A status request lost while the machine is idle, on a steady link of a
// second or more: the report that answers the next request counts for the
// lost one, and the count stays a report behind while nothing is answered
// (late, never early). Status keeps its pace all the same, about one report
// per round trip, never backing off; the answer to the job's first line
// brings the count back in step, and a stop holds and resets the machine
// within its usual time.
class CncControllerLostRequest : public LostBytesRig, public ::testing::TestWithParam<Link> {};

TEST_P(CncControllerLostRequest, StatusKeepsItsPaceAndTheStopTakesItsUsualTime) {
    const Link link = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(link, 0.5));
    board->lose_realtime(grbl_realtime::kStatusQuery, 1);
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().lost_realtime_bytes == 1; }, 10s));
    // The report that answers the next request counts for the lost one.
    ASSERT_TRUE(poll_until([&] { return !placement.LastCountedInStep(*board, 1); }, 10s)) << Logs();

    // About one report per round trip while behind: the requests written
    // keep pace with the reports, and none waits longer than the first lost
    // limit and a round trip.
    const ExchangeCounters before = controller.GetExchangeCounters();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().status_reports >= before.status_reports + 6; },
                           30s))
        << Logs();
    const ExchangeCounters after = controller.GetExchangeCounters();
    EXPECT_LE(after.status_queries - before.status_queries, after.status_reports - before.status_reports + 1) << Logs();
    const auto reports = static_cast<long long>(after.status_reports - before.status_reports);
    EXPECT_LE(std::chrono::steady_clock::now() - started,
              reports * (controller.GetStatusLostLimit() + controller.GetLinkRoundTrip()))
        << "status backed off\n" << Logs();

    ASSERT_NO_FATAL_FAILURE(StartMove(40.0));
    EXPECT_TRUE(poll_until([&] { return placement.LastCountedInStep(*board, 2); }, 30s))
        << "the answers to the job's lines did not bring the count back in step\n"
        << Logs();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ExpectStoppedStanding();
    // The machine stands half a second after the hold: the report that
    // shows it comes within a few round trips, as without the loss.
    const std::optional<std::chrono::milliseconds> took = HoldToReset();
    ASSERT_TRUE(took) << Logs();
    EXPECT_LE(*took, 500ms + 4 * link.RoundTrip()) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerLostRequest,
                         ::testing::Values(Link{1000ms, 0ms}, Link{1000ms, 500ms}),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return "Reply" + std::to_string(info.param.reply.count()) + "msRequest" +
                                    std::to_string(info.param.request.count()) + "ms";
                         });

// The report that answers the request on its way as the stop's hold goes
// out is lost, on a link of 2.5 s: the report asked for after the hold comes
// a lost limit later and counts for the lost request. The next goes out a
// round trip after it, not a lost limit and the silence more: the stop
// resets the standing machine within its cap, saying that the hold
// completed.
class CncControllerLostReport : public LostBytesRig, public ::testing::Test {};

TEST_F(CncControllerLostReport, DuringAStopTheNextReportComesARoundTripLater) {
    const Link link{1250ms, 1250ms};
    ASSERT_NO_FATAL_FAILURE(Open(link, 1.0));
    // A steady link, its spread settled: a lost request is asked again
    // three round trips later.
    ASSERT_TRUE(poll_until([&] { return controller.GetLinkRoundTrip() <= link.RoundTrip() * 7 / 5; }, 60s))
        << controller.GetLinkRoundTrip().count() << " ms";
    ASSERT_NO_FATAL_FAILURE(StartMove(200.0));
    // Right after a report: the next request went out with it and is on its
    // way to the board, ahead of the hold. The board's answer to it, made
    // before the hold, is lost.
    const std::uint64_t reports = controller.GetExchangeCounters().status_reports;
    ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().status_reports > reports; }, 10s));
    board->lose_output_lines("<", 1);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(board->snapshot().lost_output_lines, 1u);
    ExpectStoppedStanding();
    const std::optional<std::chrono::milliseconds> took = HoldToReset();
    ASSERT_TRUE(took) << Logs();
    EXPECT_LT(*took, CncController::kStopHoldCap) << Logs();
}

// The stop's soft reset lost on the link: no banner comes, and the report
// asked for after the reset shows the board still held with the job
// planned. The reset goes out again; the board is reset in the end, nothing
// of the job is left planned (a cycle start runs nothing), and the stop
// says that the machine was held and reset.
class CncControllerLostReset : public LostBytesRig, public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(CncControllerLostReset, IsSentAgainUntilTheBoardShowsItReset) {
    ASSERT_NO_FATAL_FAILURE(Open(Link{GetParam(), 0ms}, 0.3));
    ASSERT_NO_FATAL_FAILURE(StartMove(200.0));
    board->lose_realtime(grbl_realtime::kSoftReset, 1);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(board->snapshot().lost_realtime_bytes, 1u);
    ExpectStoppedStanding();
    EXPECT_NE(Logs().find("soft reset sent again"), std::string::npos) << Logs();
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets >= 1; }, 5s)) << Logs();
    const SimulatedGrblSnapshot reset = board->snapshot();
    EXPECT_EQ(reset.state, "Idle");
    EXPECT_EQ(reset.planner_blocks, 0u);
    EXPECT_EQ(reset.rx_fill, 0u);

    // A cycle start (a button on the machine) runs nothing.
    ASSERT_TRUE(controller.SendRealtimeCmd(grbl_realtime::kCycleStart)) << Logs();
    ASSERT_TRUE(board->wait_until(
        [&] {
            const std::vector<std::uint8_t> bytes = board->realtime_bytes();
            return !bytes.empty() && bytes.back() == grbl_realtime::kCycleStart;
        },
        5s));
    ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().status_reports >= 3; }));
    const std::uint64_t reports = controller.GetExchangeCounters().status_reports;
    ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().status_reports >= reports + 2; }, 10s));
    EXPECT_EQ(board->snapshot().mpos[0], reset.mpos[0]);
    EXPECT_EQ(board->state(), "Idle");
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerLostReset, ::testing::Values(0ms, 250ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return "Reply" + std::to_string(info.param.count()) + "ms";
                         });

}  // namespace
}  // namespace palvorin::test

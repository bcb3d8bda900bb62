// Bytes lost on the link while the controller works, and what they must not
// cost: a status request lost in a job keeps neither the requests from
// their pace nor the stop from its time; a request lost while a board that
// reset as its port opened stands idle leaves every line of the next job
// answered; a stop's soft reset lost on a board that already stands idle
// goes out again; every reset the board took is said as taken, on a slow or
// slowing link and when the first report after it is lost; and a restart
// that drops the build-information query has it asked again. The
// controller runs on the real clock, as in production.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "controller/grbl_realtime_byte.hpp"
#include "link_rig.hpp"
#include "support/poll_until.hpp"
#include "support/simulated_grbl.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The link: how late the board's bytes reach the controller, and the
// controller's the board.
struct Link {
    std::chrono::milliseconds reply{0};
    std::chrono::milliseconds request{0};
    std::chrono::milliseconds RoundTrip() const { return reply + request; }
};

// When the board took each of the status requests, in order.
std::vector<Clock::time_point> RequestArrivals(const SimulatedGrbl& board) {
    std::vector<Clock::time_point> at;
    for (const RealtimeArrival& arrival : board.realtime_arrivals()) {
        if (arrival.byte == grbl_realtime::kStatusQuery) at.push_back(arrival.at);
    }
    return at;
}

std::size_t RequestsArrived(const SimulatedGrbl& board) { return RequestArrivals(board).size(); }

// The first arrival of `byte` at or after `from`.
std::optional<Clock::time_point> ArrivalOf(const SimulatedGrbl& board, std::uint8_t byte, Clock::time_point from) {
    for (const RealtimeArrival& arrival : board.realtime_arrivals()) {
        if (arrival.byte == byte && arrival.at >= from) return arrival.at;
    }
    return std::nullopt;
}

std::chrono::milliseconds Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

class LostBytePaceRig : public LinkRig {
protected:
    // A board made with `options`, connected and ready on the link they
    // give (one faster than the status poll, so that the reports can be
    // lined up), the reports lined up; then on `link`, measured and in
    // step.
    void OpenOn(SimulatedGrblOptions options, Link link = {}) {
        ASSERT_NO_FATAL_FAILURE(Connect(options));
        ASSERT_TRUE(placement.LineUp(*board)) << Logs();
        if (link.RoundTrip() == 0ms) return;
        board->set_reply_delay(link.reply);
        board->set_request_delay(link.request);
        ASSERT_TRUE(poll_until(
            [&] { return controller.GetLinkRoundTrip() >= link.RoundTrip() && placement.LastCountedInStep(*board, 2); },
            60s))
            << controller.GetLinkRoundTrip().count() << " ms\n"
            << Logs();
    }

    // A board made with `options` on `link` from the start, connected and
    // ready, the link measured and its spread settled: the first measure
    // starts long and comes down to the link's round trip. (The reports
    // are not lined up: on a link slower than the status poll a request
    // goes out as each report arrives, so that none is ever at rest.)
    void OpenSettled(SimulatedGrblOptions options, Link link) {
        options.reply_delay = link.reply;
        options.request_delay = link.request;
        ASSERT_NO_FATAL_FAILURE(Connect(options));
        const std::chrono::milliseconds settled = std::max(link.RoundTrip() * 7 / 5, link.RoundTrip() + 100ms);
        ASSERT_TRUE(poll_until([&] { return controller.GetLinkRoundTrip() <= settled; }, 30s))
            << controller.GetLinkRoundTrip().count() << " ms";
    }

    void Connect(const SimulatedGrblOptions& options) {
        board = std::make_unique<SimulatedGrbl>(options);
        ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
        ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 30s))
            << Logs();
    }

    static SimulatedGrblOptions RealTime(double hold_decel_seconds) {
        SimulatedGrblOptions options;
        options.time_scale = 1.0;
        options.hold_decel_real_seconds = hold_decel_seconds;
        return options;
    }

    // The stop's hold and then its first soft reset, as the board took
    // them, at or after `from`.
    std::optional<std::chrono::milliseconds> HoldToReset(Clock::time_point from) const {
        const std::optional<Clock::time_point> hold = ArrivalOf(*board, grbl_realtime::kFeedHold, from);
        if (!hold) return std::nullopt;
        const std::optional<Clock::time_point> reset = ArrivalOf(*board, grbl_realtime::kSoftReset, *hold);
        if (!reset) return std::nullopt;
        return Millis(*reset - *hold);
    }

    // What the board took of the realtime bytes from `from` on, and when
    // (ms after `from`): for a failure's message.
    std::string Arrivals(Clock::time_point from) const {
        std::ostringstream text;
        text << "board took:" << std::hex;
        for (const RealtimeArrival& arrival : board->realtime_arrivals()) {
            if (arrival.at < from) continue;
            text << " " << std::dec << Millis(arrival.at - from).count() << "ms:" << std::hex;
            if (arrival.byte == grbl_realtime::kStatusQuery || arrival.byte == grbl_realtime::kFeedHold) {
                text << static_cast<char>(arrival.byte);
            } else {
                text << "0x" << static_cast<int>(arrival.byte);
            }
        }
        return text.str();
    }

    bool LogHas(const std::string& text) const { return Logs().find(text) != std::string::npos; }
};

// A job of one-second moves along X (10 mm at 10 mm/s). Forty fill the
// planner and the receive buffer: while the first of them run, lines of
// the job always await their answers, and each line answered was written
// long before the status requests of the moment.
std::string OneSecondMoves(int count) {
    std::string program = "G21 G91 G1 F600\n";
    for (int i = 0; i < count; ++i) program += "X10\n";
    return program;
}

// ---------------------------------------------------------------------------
// A status request lost in the middle of a job, on a direct link and on
// slower ones: the requests keep their pace (none reaches the board later
// after the one before than the first lost limit, a round trip and half a
// second), and a stop during the job takes from its hold to its reset no
// longer than the same stop without the loss, but for a report more (the
// count of requests is a report behind since the loss: a round trip on
// this link) and half a second.

struct PaceCase {
    const char* name;
    Link link;
    // The longest gap between two requests reaching the board from the
    // loss on: the first lost limit on this link, its round trip and half
    // a second.
    std::chrono::milliseconds longest_gap;
    // What the loss may add to the stop, from its hold to its reset: the
    // link's round trip and half a second.
    std::chrono::milliseconds stop_slack;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class CncControllerLostRequestInAJob : public LostBytePaceRig, public ::testing::TestWithParam<PaceCase> {
protected:
    // The job under way, `moved` mm into it.
    void StartJob(double moved) {
        const double from = board->snapshot().mpos[0];
        ASSERT_NO_FATAL_FAILURE(RunJob(OneSecondMoves(40)));
        ASSERT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= from + moved; }, 20s)) << Logs();
    }

    // Stops the job right after a status report came (the next request
    // went out with it, ahead of the hold), and tells how long the board
    // took from the hold to the reset. The machine stood when it was reset,
    // and the stop said so.
    std::chrono::milliseconds StopAndTime() {
        const std::uint64_t reports = controller.GetExchangeCounters().status_reports;
        if (!poll_until([&] { return controller.GetExchangeCounters().status_reports > reports; }, 10s)) {
            ADD_FAILURE() << "no report came\n" << Logs();
            return {};
        }
        const Clock::time_point from = Clock::now();
        Stop();
        if (HasFatalFailure()) return {};
        const StopStatus status = controller.GetStopStatus();
        EXPECT_NE(board->snapshot().last_alarm, 3) << "reset while the machine moved\n" << Logs();
        EXPECT_TRUE(status.hold_completed) << Logs();
        EXPECT_FALSE(status.hold_timed_out) << Logs();
        EXPECT_FALSE(status.reset_unconfirmed) << Logs();
        const std::optional<std::chrono::milliseconds> took = HoldToReset(from);
        EXPECT_TRUE(took) << Logs();
        stop_arrivals = Arrivals(from);
        return took.value_or(std::chrono::milliseconds{0});
    }

    // What the board took from the last stop on.
    std::string stop_arrivals;
};

TEST_P(CncControllerLostRequestInAJob, RequestsKeepTheirPaceAndTheStopItsTime) {
    const PaceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenSettled(RealTime(0.3), c.link));

    // The same stop without a loss.
    ASSERT_NO_FATAL_FAILURE(StartJob(5.0));
    const std::chrono::milliseconds baseline = StopAndTime();
    ASSERT_FALSE(HasFatalFailure());
    const std::string baseline_arrivals = stop_arrivals;
    ASSERT_TRUE(poll_until([&] { return controller.CanStartJob(); }, 30s)) << Logs();

    // The next request lost once the job runs; the job goes on for five
    // requests more after it.
    ASSERT_NO_FATAL_FAILURE(StartJob(2.0));
    const std::size_t before_loss = RequestsArrived(*board);
    ASSERT_GT(before_loss, 0u);
    const std::string measured = "the link measured at " + std::to_string(controller.GetLinkRoundTrip().count()) +
                                 " ms, the first lost limit " +
                                 std::to_string(controller.GetStatusLostLimit().count()) + " ms";
    board->lose_realtime(grbl_realtime::kStatusQuery, 1);
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().lost_realtime_bytes == 1; }, 20s)) << Logs();
    ASSERT_TRUE(board->wait_until([&] { return RequestsArrived(*board) >= before_loss + 5; }, 30s)) << Logs();
    ASSERT_EQ(board->state(), "Run") << "the job ended before the stop";
    const std::chrono::milliseconds with_loss = StopAndTime();
    ASSERT_FALSE(HasFatalFailure());

    // From the last request before the loss to the reset.
    const std::vector<Clock::time_point> at = RequestArrivals(*board);
    const std::string arrivals = Arrivals(at[before_loss - 1]);
    const std::optional<Clock::time_point> reset =
        ArrivalOf(*board, grbl_realtime::kSoftReset, at[before_loss - 1]);
    ASSERT_TRUE(reset);
    std::chrono::milliseconds longest{0};
    for (std::size_t i = before_loss; i < at.size() && at[i] <= *reset; ++i) {
        longest = std::max(longest, Millis(at[i] - at[i - 1]));
    }
    EXPECT_LE(longest, c.longest_gap) << "status backed off after the loss\n"
                                      << measured << "\n"
                                      << arrivals << "\n"
                                      << Logs();
    EXPECT_LE(with_loss, baseline + c.stop_slack)
        << "the hold to the reset took " << with_loss.count() << " ms, " << baseline.count()
        << " ms without the loss\nwithout the loss, " << baseline_arrivals << "\nwith the loss, "
        << stop_arrivals << "\n"
        << Logs();
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerLostRequestInAJob,
                         ::testing::Values(PaceCase{"Direct", Link{0ms, 0ms}, 1500ms, 500ms},
                                           PaceCase{"RoundTrip300ms", Link{200ms, 100ms}, 1800ms, 800ms},
                                           PaceCase{"RoundTrip1s", Link{600ms, 400ms}, 4500ms, 1500ms}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A board that resets as its port opens loses the line ends written on
// connect in its boot. A status request is then lost while it stands idle,
// and a job of a few lines follows: every line of it is answered, and no
// answer comes that the controller cannot place.

class CncControllerResetOnOpenLostRequest : public LostBytePaceRig, public ::testing::Test {};

TEST_F(CncControllerResetOnOpenLostRequest, TheNextJobHasEveryLineAnswered) {
    SimulatedGrblOptions options;
    options.time_scale = 0.1;
    options.reset_on_open = true;
    options.boot_seconds = 0.5;
    ASSERT_NO_FATAL_FAILURE(OpenOn(options));
    ASSERT_EQ(board->snapshot().resets, 1u);
    // The link measured: a request written while the board booted made
    // the first measure long.
    ASSERT_TRUE(poll_until([&] { return controller.GetLinkRoundTrip() <= 250ms; }, 20s))
        << controller.GetLinkRoundTrip().count() << " ms";

    board->lose_realtime(grbl_realtime::kStatusQuery, 1);
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().lost_realtime_bytes == 1; }, 10s)) << Logs();
    // The report that answers the next request counts for the lost one,
    // and the board stands idle for a few reports more.
    ASSERT_TRUE(poll_until([&] { return !placement.LastCountedInStep(*board, 1); }, 10s)) << Logs();
    const std::uint64_t reports = controller.GetExchangeCounters().status_reports;
    ASSERT_TRUE(poll_until([&] { return controller.GetExchangeCounters().status_reports >= reports + 3; }, 10s))
        << Logs();

    const std::vector<std::string> job{"G21 G91 G1 F600", "X2", "Y2", "X-2", "Y-2"};
    std::string program;
    for (const std::string& line : job) program += line + "\n";
    ASSERT_NO_FATAL_FAILURE(RunJob(program));
    double seconds = 0.0;
    EXPECT_TRUE(poll_until([&] { return controller.ConsumeJobCompletion(seconds); }, 20s)) << Logs();
    EXPECT_EQ(controller.GetProcessedLines(), static_cast<int>(job.size())) << Logs();
    std::vector<std::string> executed = board->executed_lines();
    ASSERT_GE(executed.size(), job.size());
    executed.erase(executed.begin(), executed.end() - static_cast<std::ptrdiff_t>(job.size()));
    EXPECT_EQ(executed, job) << Logs();
    EXPECT_FALSE(LogHas("response without pending command")) << Logs();
    EXPECT_EQ(board->snapshot().error_replies, 0u);
    // No line of the controller's own went out after the connect's.
    const std::vector<std::string> received = board->received_lines();
    const auto build_info = std::find(received.begin(), received.end(), "$I");
    ASSERT_NE(build_info, received.end());
    EXPECT_EQ(std::count(build_info, received.end(), ""), 0) << "an empty line of the controller's own";
}

// ---------------------------------------------------------------------------
// A board that resets as its port opens (an Arduino's boot loader takes the
// line ends written on connect and the first status request) costs its
// boot and a round trip, no more: the first line answered after its banner
// (the connect's build-information query) ends every request written
// before it, and the link is measured only from a sure answer. The first
// line of a job goes out no later than 1.5 s after the banner on a direct
// link, and within a round trip of that on slower ones, also when the
// session's first status report is lost.

struct ResetOnOpenCase {
    const char* name;
    Link link;
    bool first_report_lost = false;
};

void PrintTo(const ResetOnOpenCase& c, std::ostream* os) { *os << c.name; }

class ResetOnOpenRig : public LostBytePaceRig {
protected:
    // A board that boots for a second as its port opens, on `link`; returns
    // once its banner has reached the controller, and when.
    Clock::time_point ConnectThroughTheBoot(Link link, bool first_report_lost) {
        SimulatedGrblOptions options = RealTime(0.3);
        options.reset_on_open = true;
        options.boot_seconds = 1.0;
        options.reply_delay = link.reply;
        options.request_delay = link.request;
        board = std::make_unique<SimulatedGrbl>(options);
        if (first_report_lost) board->lose_output_lines("<", 1, "Grbl");
        EXPECT_TRUE(controller.Connect(board->device_path(), 115200));
        EXPECT_TRUE(poll_until([&] { return LogHas("Grbl 1.1h"); }, 10s)) << Logs();
        return Clock::now();
    }
};

class CncControllerResetOnOpen : public ResetOnOpenRig, public ::testing::TestWithParam<ResetOnOpenCase> {};

TEST_P(CncControllerResetOnOpen, CostsItsBootAndARoundTrip) {
    const ResetOnOpenCase& c = GetParam();
    const Clock::time_point banner = ConnectThroughTheBoot(c.link, c.first_report_lost);
    ASSERT_FALSE(HasFailure());
    write_file(dir / "job.gcode", "G21 G91 G1 F600\nX1\nY1\nX-1\n");
    ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 30s)) << Logs();
    controller.LoadGCode((dir / "job.gcode").string());
    ASSERT_TRUE(controller.CanStartJob()) << Logs();
    const Clock::time_point ready = Clock::now();
    controller.StartJob();
    ASSERT_TRUE(board->wait_until(
        [&] {
            const std::vector<std::string> lines = board->received_lines();
            return std::find(lines.begin(), lines.end(), "G21G91G1F600") != lines.end() ||
                   std::find(lines.begin(), lines.end(), "G21 G91 G1 F600") != lines.end();
        },
        30s))
        << Logs();
    const std::chrono::milliseconds written = Millis(ready - banner);
    EXPECT_LE(written, 1500ms + c.link.RoundTrip())
        << "the first job line went out " << written.count() << " ms after the banner\n"
        << Logs();
    double seconds = 0.0;
    EXPECT_TRUE(poll_until([&] { return controller.ConsumeJobCompletion(seconds); }, 60s)) << Logs();
    EXPECT_EQ(board->snapshot().lost_output_lines, c.first_report_lost ? 1u : 0u);
    // On a link faster than the poll's interval the reports can be lined up
    // with the board's: none was counted early.
    if (c.link.RoundTrip() < CncController::kStatusPollInterval) {
        ASSERT_TRUE(placement.LineUp(*board, 30s)) << Logs();
        EXPECT_TRUE(placement.NoneCountedEarly(*board)) << Logs();
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerResetOnOpen,
                         ::testing::Values(ResetOnOpenCase{"Direct", Link{}},
                                           ResetOnOpenCase{"RoundTrip300ms", Link{150ms, 150ms}},
                                           ResetOnOpenCase{"RoundTrip1s", Link{500ms, 500ms}},
                                           ResetOnOpenCase{"DirectFirstReportLost", Link{}, true},
                                           ResetOnOpenCase{"RoundTrip300msFirstReportLost", Link{150ms, 150ms}, true},
                                           ResetOnOpenCase{"RoundTrip1sFirstReportLost", Link{500ms, 500ms}, true}),
                         [](const ::testing::TestParamInfo<ResetOnOpenCase>& info) {
                             return std::string(info.param.name);
                         });

// The same board, its session's first report lost: that early loss leaves
// nothing behind. A status request lost 4 s into a job, then a stop: the
// board is reset no later than a round trip and half a second after the same
// stop on a board whose first report came.
class CncControllerResetOnOpenStop : public ResetOnOpenRig, public ::testing::TestWithParam<Link> {
protected:
    // Connects, runs a job, loses a request 4 s into it and stops: how long
    // the board took from the hold to the reset.
    std::chrono::milliseconds StopAfterALoss(bool first_report_lost) {
        ConnectThroughTheBoot(GetParam(), first_report_lost);
        if (HasFailure()) return {};
        EXPECT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 30s))
            << Logs();
        RunJob(OneSecondMoves(40));
        if (HasFailure()) return {};
        EXPECT_TRUE(board->wait_until([&] { return board->snapshot().mpos[0] >= 40.0; }, 30s)) << Logs();
        const std::size_t asked = RequestsArrived(*board);
        board->lose_realtime(grbl_realtime::kStatusQuery, 1);
        EXPECT_TRUE(board->wait_until([&] { return board->snapshot().lost_realtime_bytes == 1; }, 30s)) << Logs();
        EXPECT_TRUE(board->wait_until([&] { return RequestsArrived(*board) >= asked + 2; }, 30s)) << Logs();
        const Clock::time_point from = Clock::now();
        Stop();
        if (HasFailure()) return {};
        const StopStatus status = controller.GetStopStatus();
        EXPECT_TRUE(status.hold_completed) << Logs();
        EXPECT_FALSE(status.reset_unconfirmed) << Logs();
        EXPECT_NE(board->snapshot().last_alarm, 3) << Logs();
        const std::optional<std::chrono::milliseconds> took = HoldToReset(from);
        EXPECT_TRUE(took) << Logs();
        return took.value_or(std::chrono::milliseconds{0});
    }
};

TEST_P(CncControllerResetOnOpenStop, AnEarlyLossLeavesNothingBehind) {
    const std::chrono::milliseconds without = StopAfterALoss(false);
    ASSERT_FALSE(HasFailure());
    controller.Disconnect();
    const std::chrono::milliseconds with = StopAfterALoss(true);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(board->snapshot().lost_output_lines, 1u);
    EXPECT_LE(with, without + GetParam().RoundTrip() + 500ms)
        << "the hold to the reset took " << with.count() << " ms after the early loss, " << without.count()
        << " ms without it\n"
        << Logs();
}

INSTANTIATE_TEST_SUITE_P(Links, CncControllerResetOnOpenStop,
                         ::testing::Values(Link{500ms, 500ms}, Link{750ms, 750ms}),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return "RoundTrip" + std::to_string(info.param.RoundTrip().count()) + "ms";
                         });

// ---------------------------------------------------------------------------
// The board restarts on its own as homing begins (the "$H" it read is
// dropped), the link slowing to 4 s as it does: the stop that follows
// resets it at once, and may give up waiting for its reset's banner before that
// banner can arrive, but the banner, when it comes, is that reset's, never a
// new restart: the board is reset at most twice, and the next job starts
// and completes.

class CncControllerRestartAsHomingBegins : public LostBytePaceRig, public ::testing::Test {};

TEST_F(CncControllerRestartAsHomingBegins, ResetsAtMostTwiceAndTheNextJobRuns) {
    SimulatedGrblOptions options = RealTime(0.3);
    options.homing_seconds = 2.0;
    ASSERT_NO_FATAL_FAILURE(OpenOn(options, Link{50ms, 50ms}));
    board->set_setting(22, "1");
    board->inject_reboot(LineMatch::text("$H"));
    ASSERT_TRUE(poll_until([&] { return controller.CanHome(); }, 10s)) << Logs();
    const std::uint64_t stops = controller.GetStopStatus().number;
    controller.Home();
    board->set_reply_delay(2000ms);
    board->set_request_delay(2000ms);
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().resets >= 1; }, 10s)) << Logs();
    ASSERT_TRUE(poll_until([&] { return controller.GetStopStatus().number > stops; }, 20s)) << Logs();
    ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 120s)) << Logs();

    // The next job runs to its end.
    ASSERT_TRUE(poll_until([&] { return controller.CanStartJob() || controller.CanLoadGCode(); }, 120s)) << Logs();
    write_file(dir / "next.gcode", "G21 G91 G1 F600\nX1\n");
    ASSERT_TRUE(poll_until(
        [&] {
            if (!controller.CanLoadGCode()) return false;
            controller.LoadGCode((dir / "next.gcode").string());
            return controller.CanStartJob();
        },
        120s))
        << Logs();
    controller.StartJob();
    double seconds = 0.0;
    EXPECT_TRUE(poll_until([&] { return controller.ConsumeJobCompletion(seconds); }, 120s)) << Logs();
    std::size_t resets = 0;
    for (const RealtimeArrival& arrival : board->realtime_arrivals()) {
        if (arrival.byte == grbl_realtime::kSoftReset) ++resets;
    }
    EXPECT_LE(resets, 2u) << Logs();
    EXPECT_LE(controller.GetStopStatus().number, stops + 2) << Logs();
}

// ---------------------------------------------------------------------------
// A stop of a jog on a board whose spindle turns: the hold ends the jog, so
// the board already stands Idle when the soft reset goes out, and the reset
// is lost on the link. A report after it shows Idle as a reset board would;
// but no banner came, so the reset goes out again, and the board resets:
// the spindle stops.

class CncControllerLostResetOnAnIdleBoard : public LostBytePaceRig, public ::testing::Test {};

TEST_F(CncControllerLostResetOnAnIdleBoard, IsSentAgainAndStopsTheSpindle) {
    ASSERT_NO_FATAL_FAILURE(OpenOn(RealTime(0.2)));
    controller.SendMDICommand("M3 S1000");
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().spindle == 3; }, 10s)) << Logs();
    ASSERT_TRUE(poll_until([&] { return controller.CanJog(); }, 10s)) << Logs();
    controller.Jog(40.0f, 0.0f, 0.0f, 600);
    ASSERT_TRUE(board->wait_for_state("Jog", 10s)) << Logs();
    board->lose_realtime(grbl_realtime::kSoftReset, 1);
    ASSERT_NO_FATAL_FAILURE(Stop());

    const SimulatedGrblSnapshot after = board->snapshot();
    EXPECT_EQ(after.lost_realtime_bytes, 1u);
    EXPECT_EQ(after.resets, 1u) << Logs();
    EXPECT_EQ(after.spindle, 5) << "the spindle still turns\n" << Logs();
    EXPECT_NE(after.last_alarm, 3) << Logs();
    const StopStatus status = controller.GetStopStatus();
    EXPECT_TRUE(status.hold_completed) << Logs();
    EXPECT_FALSE(status.reset_unconfirmed) << Logs();
    EXPECT_FALSE(status.board_restarted) << Logs();
    EXPECT_TRUE(LogHas("soft reset sent again")) << Logs();
    // Nothing the board did not do.
    EXPECT_FALSE(LogHas("still showed the machine held")) << Logs();
    EXPECT_FALSE(LogHas("restarted on its own")) << Logs();
    EXPECT_FALSE(LogHas("never showed that it took the soft reset")) << Logs();
    EXPECT_TRUE(placement.NoneCountedEarly(*board)) << Logs();
}

// ---------------------------------------------------------------------------
// Every reset the board took is said as taken: the stop of a jog ends with
// the hold completed and the reset confirmed, the board reset once for each
// stop, without an alarm, and no report counted early. On a steady link of
// 6 s; on a link that grows from 0.1 s to 2 s before the jog and to 4 s
// just before the stop's reset goes out; on a steady link of 1 s that
// loses the first report after the reset's banner (asked for again a lost
// limit later); and with the reset lost on a direct link (sent again),
// stop after stop.

enum class Lost {
    Nothing,
    // The first status report the board writes after the reset's banner.
    FirstReportAfterTheBanner,
    // The stop's soft reset.
    TheReset,
    // A byte of the reset's banner ("Gbl 1.1h ['$' for help]").
    ABannerByte,
    // The next status request, as the stop begins.
    ARequest,
    // The next status request, then the stop's soft reset.
    ARequestThenTheReset,
};

struct TakenResetCase {
    const char* name;
    // The link the board is connected on, the reports lined up.
    Link first;
    // Then the link, measured...
    Link link;
    // ... and its spread settled.
    bool settled = false;
    // The link from the moment the jog runs, the stop following at once...
    std::optional<Link> as_jog;
    // ... and from the moment the hold has ended the jog: the reset goes
    // out on it, once a report shows the board standing.
    std::optional<Link> as_reset;
    Lost lost = Lost::Nothing;
    int stops = 1;
};

void PrintTo(const TakenResetCase& c, std::ostream* os) { *os << c.name; }

class CncControllerTakenReset : public LostBytePaceRig, public ::testing::TestWithParam<TakenResetCase> {};

TEST_P(CncControllerTakenReset, IsSaidAsTaken) {
    const TakenResetCase& c = GetParam();
    SimulatedGrblOptions options = RealTime(0.3);
    options.reply_delay = c.first.reply;
    options.request_delay = c.first.request;
    ASSERT_NO_FATAL_FAILURE(OpenOn(options, c.link));
    if (c.settled) {
        // The measure overshoots a link that slowed down this much, then
        // comes down to it.
        const std::chrono::milliseconds settled = c.link.RoundTrip() * 7 / 5;
        ASSERT_TRUE(poll_until([&] { return controller.GetLinkRoundTrip() > settled; }, 30s))
            << controller.GetLinkRoundTrip().count() << " ms";
        ASSERT_TRUE(poll_until([&] { return controller.GetLinkRoundTrip() <= settled; }, 60s))
            << controller.GetLinkRoundTrip().count() << " ms";
    }
    for (int stop = 1; stop <= c.stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        ASSERT_TRUE(poll_until([&] { return controller.CanJog(); }, 60s)) << Logs();
        const SimulatedGrblSnapshot before = board->snapshot();
        controller.Jog(200.0f, 0.0f, 0.0f, 600);
        ASSERT_TRUE(board->wait_for_state("Jog", 30s)) << Logs();
        if (c.as_jog) {
            board->set_reply_delay(c.as_jog->reply);
            board->set_request_delay(c.as_jog->request);
        }
        if (c.lost == Lost::ARequest || c.lost == Lost::ARequestThenTheReset) {
            board->lose_realtime(grbl_realtime::kStatusQuery, 1);
            if (c.lost == Lost::ARequestThenTheReset) {
                ASSERT_TRUE(board->wait_until(
                    [&] { return board->snapshot().lost_realtime_bytes > before.lost_realtime_bytes; }, 30s))
                    << Logs();
            }
        }
        if (c.lost == Lost::TheReset || c.lost == Lost::ARequestThenTheReset) {
            board->lose_realtime(grbl_realtime::kSoftReset, 1);
        }
        if (c.lost == Lost::FirstReportAfterTheBanner) board->lose_output_lines("<", 1, "Grbl");
        if (c.lost == Lost::ABannerByte) board->garble_output_line("Grbl", 1);
        controller.StopJob();
        if (c.as_reset) {
            ASSERT_TRUE(board->wait_for_state("Idle", 30s)) << Logs();
            board->set_reply_delay(c.as_reset->reply);
            board->set_request_delay(c.as_reset->request);
        }
        ASSERT_TRUE(poll_until([&] { return !controller.GetStopStatus().running(); }, 90s)) << Logs();

        const SimulatedGrblSnapshot after = board->snapshot();
        if (c.lost != Lost::Nothing) {
            const std::size_t losses = c.lost == Lost::ARequestThenTheReset ? 2 : 1;
            EXPECT_EQ(after.lost_realtime_bytes + after.lost_output_lines + after.garbled_output_lines,
                      before.lost_realtime_bytes + before.lost_output_lines + before.garbled_output_lines + losses)
                << Logs();
        }
        EXPECT_EQ(after.resets, before.resets + 1) << Logs();
        // The reset took the rest of the jog: nothing is planned.
        EXPECT_EQ(after.planner_blocks, 0u) << Logs();
        ExpectStoppedStanding();
        EXPECT_FALSE(controller.GetStopStatus().board_restarted) << Logs();
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, CncControllerTakenReset,
    ::testing::Values(
        TakenResetCase{"Steady6s", Link{}, Link{3000ms, 3000ms}, false, std::nullopt, std::nullopt, Lost::Nothing,
                       1},
        TakenResetCase{"GrowsFrom100msTo2sTo4s", Link{50ms, 50ms}, Link{}, false, Link{1000ms, 1000ms},
                       Link{2000ms, 2000ms}, Lost::Nothing, 1},
        TakenResetCase{"FirstReportAfterTheBannerLost", Link{}, Link{500ms, 500ms}, true, std::nullopt,
                       std::nullopt, Lost::FirstReportAfterTheBanner, 1},
        TakenResetCase{"ResetLostDirect", Link{}, Link{}, false, std::nullopt, std::nullopt, Lost::TheReset, 20},
        TakenResetCase{"BannerGarbled", Link{}, Link{50ms, 50ms}, false, std::nullopt, std::nullopt,
                       Lost::ABannerByte, 1},
        // A status request lost on a steady link of 6 s as the stop begins:
        // it is asked again a lost limit later, and the machine, standing
        // long before, is held and reset as standing, its position kept.
        TakenResetCase{"Steady6sARequestLost", Link{}, Link{3000ms, 3000ms}, false, std::nullopt, std::nullopt,
                       Lost::ARequest, 1},
        // A request lost, then the link slows from 0.1 s to 3 s and to 6 s as
        // the jog runs and the stop follows, and its reset is lost: the
        // stop asks after its reset until its bound, and on the report with
        // no banner ahead of it sends the reset again, the machine standing.
        TakenResetCase{"ResetLostAfterASlowdownTo3s", Link{50ms, 50ms}, Link{}, false, Link{1500ms, 1500ms},
                       std::nullopt, Lost::ARequestThenTheReset, 1},
        TakenResetCase{"ResetLostAfterASlowdownTo6s", Link{50ms, 50ms}, Link{}, false, Link{3000ms, 3000ms},
                       std::nullopt, Lost::ARequestThenTheReset, 1}),
    [](const ::testing::TestParamInfo<TakenResetCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A homing cycle that fails: GRBL raises its alarm, answers the "$H" and
// resets itself, dropping the status request it kept through the cycle.
// The banner ends no request, so the count stays a report behind while the
// board stands in Alarm: status keeps its pace all the same, never backing
// off.

class CncControllerAfterAFailedHoming : public LostBytePaceRig, public ::testing::Test {};

TEST_F(CncControllerAfterAFailedHoming, StatusKeepsItsPace) {
    SimulatedGrblOptions options;
    options.time_scale = 1.0;
    options.homing_seconds = 0.5;
    ASSERT_NO_FATAL_FAILURE(OpenOn(options));
    board->set_setting(22, "1");
    board->set_homing_failure(9);
    ASSERT_TRUE(poll_until([&] { return controller.CanHome(); }, 10s)) << Logs();
    controller.Home();
    ASSERT_TRUE(board->wait_until([&] { return board->snapshot().last_alarm == 9 && board->snapshot().resets == 1; },
                                  10s))
        << Logs();
    const Clock::time_point after_reset = Clock::now();
    const std::size_t asked = RequestsArrived(*board);
    ASSERT_TRUE(board->wait_until([&] { return RequestsArrived(*board) >= asked + 15; }, 30s))
        << Arrivals(after_reset) << Logs();
    const std::vector<Clock::time_point> at = RequestArrivals(*board);
    std::chrono::milliseconds longest{0};
    for (std::size_t i = asked + 1; i < at.size(); ++i) longest = std::max(longest, Millis(at[i] - at[i - 1]));
    EXPECT_LE(longest, 1000ms) << Arrivals(after_reset);
    EXPECT_EQ(controller.GetState().state, "Alarm") << Logs();
}

// ---------------------------------------------------------------------------
// The board restarts just as the driver's build-information query reaches
// it: the query is dropped unanswered, and is asked again. The board's
// capabilities are then known, and an override goes out.

class CncControllerBuildInfoDropped : public LostBytePaceRig, public ::testing::Test {};

TEST_F(CncControllerBuildInfoDropped, IsAskedAgainAndOverridesGoOut) {
    SimulatedGrblOptions options;
    options.time_scale = 0.1;
    board = std::make_unique<SimulatedGrbl>(options);
    board->inject_reboot(LineMatch::text("$I"));
    ASSERT_TRUE(controller.Connect(board->device_path(), 115200));
    const auto build_info_queries = [&] {
        const std::vector<std::string> lines = board->received_lines();
        return std::count(lines.begin(), lines.end(), "$I");
    };
    EXPECT_TRUE(board->wait_until([&] { return build_info_queries() >= 2; }, 10s)) << "asked once\n" << Logs();
    ASSERT_TRUE(poll_until([&] { return controller.ConnectExchangeDone() && controller.CanJog(); }, 10s)) << Logs();
    EXPECT_EQ(build_info_queries(), 2) << Logs();

    // Feed override +10 %.
    EXPECT_TRUE(controller.SendRealtimeCmd(0x91)) << Logs();
    EXPECT_FALSE(LogHas("Override command blocked")) << Logs();
    EXPECT_TRUE(board->wait_until([&] { return board->snapshot().feed_override == 110; }, 5s)) << Logs();
}

}  // namespace
}  // namespace palvorin::test

// What the controller learns of the link and waits for it, against a
// scripted board on a clock the test moves by hand: the round trip measured
// only on reports that answer a request the board could answer at once (not
// on the report that ends a homing cycle), the request kept through a homing
// cycle waited for from the cycle's end, the allowance for the link capped,
// the tool change's limits lengthened by the link's round trip, the wait for
// the banner after a line that makes the board reset itself lengthened by it
// too, and a "$" line that runs only at rest judged on a report asked for
// after our feed hold or cycle start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "controller/cnc_controller.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHomeReport = "<Home|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
constexpr const char* kHeldReport = "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
constexpr const char* kToolChangeReport = "<Run|MPos:0.000,0.000,0.000|FS:0,0|TC:1>";
constexpr const char* kCheckReport = "<Check|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
// Many seconds of homing: far beyond any limit of a request on its way.
constexpr auto kHomingCycle = 30s;
// A link whose reports come this soon after their request.
constexpr auto kFastRoundTrip = 20ms;
constexpr int kFastSamples = 4;

class CncControllerLink : public ScriptedBoard {
protected:
    // A controller on the clock the test moves by hand: a status request
    // goes out only once the test lets the poll interval pass.
    void ConnectOnStillClock() {
        controller = std::make_unique<CncController>(still_clock.reader());
        controller->SetWakeHandler([this] { ++passes_with_news_; });
        ConnectIdle();
    }

    std::uint64_t Queries() { return controller->GetExchangeCounters().status_queries; }

    // The I/O thread tells of a pass that took in lines once the pass has
    // ended, before it begins the next: after the test saw a line handled,
    // the next such word comes from the pass that handled it or a later
    // one, and so that pass's status poll and send pump are done. A line
    // that changes nothing makes sure there is a pass to tell of.
    void FinishPass() {
        const std::uint64_t before = passes_with_news_.load();
        Reply("[MSG:Pgm End]");
        ASSERT_TRUE(poll_until([&] { return passes_with_news_.load() > before; }));
    }

    void ReplyHandled(const std::string& line, const std::function<bool()>& handled) {
        Reply(line);
        ASSERT_TRUE(poll_until(handled)) << line;
        FinishPass();
    }

    void ReplyReport(const std::string& report) {
        const std::uint64_t reports = controller->GetExchangeCounters().status_reports;
        ReplyHandled(report, [&] { return controller->GetExchangeCounters().status_reports > reports; });
    }

    // The board answers the one line in flight.
    void ReplyOk() {
        ReplyHandled("ok", [&] { return controller->GetRxBufferFill() == 0; });
    }

    // `time` passes; returns once a pass of the controller has run at the new time.
    void Advance(std::chrono::milliseconds time) {
        still_clock.advance(time);
        FinishPass();
    }

    // A status request is on its way: the one that is, or the next, once
    // the poll interval has passed.
    void EnsureAsked() {
        const ExchangeCounters counters = controller->GetExchangeCounters();
        if (counters.answered < counters.status_queries) return;
        still_clock.advance(CncController::kStatusPollInterval);
        ASSERT_TRUE(poll_until([&] { return Queries() > counters.status_queries; }));
    }

    // The board answers the request on its way `round_trip` after it was
    // written, with nothing asked meanwhile: the report answers the only
    // request on its way, and measures the link.
    void AnswerAfter(std::chrono::milliseconds round_trip, const std::string& report) {
        EnsureAsked();
        const std::uint64_t asked = Queries();
        Advance(round_trip);
        ASSERT_EQ(Queries(), asked) << "asked again before the answer came";
        ReplyReport(report);
        ASSERT_EQ(controller->GetExchangeCounters().answered, asked);
    }

    void MeasureFastLink() {
        for (int sample = 0; sample < kFastSamples; ++sample) AnswerAfter(kFastRoundTrip, kIdleReport);
        ASSERT_LT(controller->GetLinkRoundTrip(), 10 * kFastRoundTrip);
    }

    // A homing cycle of kHomingCycle on the board, with a status request
    // written as it began (GRBL keeps it until the cycle has ended); returns
    // that request.
    std::uint64_t HomeWithARequestKept() {
        controller->Home();
        EXPECT_TRUE(WaitWritten("$H\n"));
        EnsureAsked();
        const std::uint64_t asked = Queries();
        Advance(kHomingCycle);
        EXPECT_EQ(Queries(), asked) << "a request while the board homes";
        return asked;
    }

    bool HomingLineWritten() { return WrittenSinceCursor().find("$H\n") != std::string::npos; }

    std::atomic<std::uint64_t> passes_with_news_{0};
};

// GRBL answers the status request it got while homing only once the cycle
// has ended: the time that report took tells of the cycle, not of the link.
// A fast link stays fast, and so do the waits that follow it.
TEST_F(CncControllerLink, TheReportThatEndsAHomingCycleMeasuresNothingOfTheLink) {
    ConnectOnStillClock();
    MeasureFastLink();
    const std::chrono::milliseconds round_trip = controller->GetLinkRoundTrip();
    const std::uint64_t asked = HomeWithARequestKept();
    ReplyReport(kHomeReport);
    ReplyOk();
    EXPECT_EQ(controller->GetExchangeCounters().answered, asked);
    EXPECT_EQ(controller->GetLinkRoundTrip(), round_trip);
    EXPECT_EQ(controller->GetStatusLostLimit(), StatusRequests::kMinLostLimit);
    EXPECT_EQ(controller->GetLongestStop(),
              CncController::kStopHoldCap + StopHoldWait::kRoundTripsToSeeItStand * round_trip +
                  CncController::kStopResetLimit + 2 * round_trip +
                  std::max(round_trip, CncController::kStatusPollInterval) + StatusRequests::kMinLostLimit);
}

// The request kept through a homing cycle is answered by a report that may
// come just after the board's "ok" to "$H": from that "ok" on it is waited
// for as if written then, never taken for lost at once (which would put a
// second request on the way behind it). Unanswered, it is asked again once
// the lost limit has passed since the cycle ended.
enum class KeptRequest { AnsweredAfterTheOk, NeverAnswered };

class CncControllerLinkAfterHoming : public CncControllerLink, public ::testing::WithParamInterface<KeptRequest> {};

TEST_P(CncControllerLinkAfterHoming, TheRequestKeptThroughTheCycleIsWaitedForFromItsEnd) {
    ConnectOnStillClock();
    MeasureFastLink();
    const std::uint64_t asked = HomeWithARequestKept();
    ReplyOk();
    EXPECT_EQ(Queries(), asked) << "the request kept through the cycle was taken for lost as the cycle ended";
    if (GetParam() == KeptRequest::AnsweredAfterTheOk) {
        Advance(kFastRoundTrip);
        EXPECT_EQ(Queries(), asked);
        ReplyReport(kIdleReport);
        EXPECT_EQ(controller->GetExchangeCounters().answered, asked);
        EXPECT_LT(controller->GetLinkRoundTrip(), 10 * kFastRoundTrip) << "measured from the cycle's end";
        return;
    }
    const std::chrono::milliseconds limit = controller->GetStatusLostLimit();
    Advance(limit - 1ms);
    EXPECT_EQ(Queries(), asked);
    still_clock.advance(1ms);
    EXPECT_TRUE(poll_until([&] { return Queries() == asked + 1; })) << "asked again after the lost limit";
}

INSTANTIATE_TEST_SUITE_P(Requests, CncControllerLinkAfterHoming,
                         ::testing::Values(KeptRequest::AnsweredAfterTheOk, KeptRequest::NeverAnswered),
                         [](const ::testing::TestParamInfo<KeptRequest>& info) {
                             return info.param == KeptRequest::AnsweredAfterTheOk ? std::string("AnsweredAfterTheOk")
                                                                                  : std::string("NeverAnswered");
                         });

// On a link whose reports take seconds, and up to 7 s, a wait for an answer
// from the board adds the link's round trip however slow: no cap cuts it
// short, and the stop's bound grows past kLongestStop (told for a link of
// kSlowLinkRoundTrip). The status requests wait for the link as measured.
TEST_F(CncControllerLink, ALinkSlowerThanASlowOneIsWaitedForAsMeasured) {
    ConnectOnStillClock();
    // Each report answers the only request on its way (the limit after which
    // a request is asked again grows with the link).
    for (const std::chrono::milliseconds round_trip : {900ms, 4000ms, 7000ms, 7000ms}) {
        AnswerAfter(round_trip, kIdleReport);
    }
    const std::chrono::milliseconds round_trip = controller->GetLinkRoundTrip();
    EXPECT_GE(round_trip, 7000ms);
    EXPECT_GT(round_trip, CncController::kSlowLinkRoundTrip);
    EXPECT_GE(controller->GetLongestStop(),
              CncController::kStopHoldCap + CncController::kStopResetLimit + 3 * round_trip);
    EXPECT_GT(controller->GetLongestStop(), CncController::kLongestStop);
    EXPECT_GT(controller->GetStatusLostLimit(), 7000ms);
}

// On a link whose reports take seconds, the tool change's limits wait the
// link's round trip longer: the first report after the change was written
// (TC:1) comes later than the limit for a report alone, within that limit
// and the round trip, and the change goes on to its end.
TEST_F(CncControllerLink, AToolChangeWaitsTheLinksRoundTripLongerForItsReports) {
    constexpr auto kSlowRoundTrip = 2500ms;
    constexpr std::chrono::milliseconds kReportLimit{ToolChangeBarrier::kStatusFeedbackMs};
    constexpr auto kLateReport = kReportLimit + 1s;
    constexpr int kMostReports = 6;
    ConnectOnStillClock();
    for (const std::chrono::milliseconds round_trip : {900ms, kSlowRoundTrip, kSlowRoundTrip}) {
        AnswerAfter(round_trip, kIdleReport);
    }
    ASSERT_GE(controller->GetLinkRoundTrip(), 2000ms);

    controller->SendMDICommand("$KNIFE_REPL=#2");
    // The stable Idle the change is written after, one report per round trip.
    for (int report = 0; report < kMostReports && WrittenSinceCursor().empty(); ++report) {
        AnswerAfter(kSlowRoundTrip, kIdleReport);
    }
    ASSERT_TRUE(WaitWritten("$KNIFE_REPL=#2\n")) << ::testing::PrintToString(LogTexts());
    // GRBL answers a request written before the line ahead of its answer.
    if (controller->GetExchangeCounters().answered < Queries()) AnswerAfter(kSlowRoundTrip, kIdleReport);
    ReplyOk();
    AnswerAfter(kLateReport, kToolChangeReport);
    ASSERT_EQ(controller->GetToolChangeStatus().state, ToolChangeBarrier::InProgress)
        << controller->GetToolChangeStatus().failure;
    for (int report = 0;
         report < kMostReports && controller->GetToolChangeStatus().state == ToolChangeBarrier::InProgress; ++report) {
        AnswerAfter(kSlowRoundTrip, kIdleReport);
    }
    const ToolChangeStatus status = controller->GetToolChangeStatus();
    EXPECT_EQ(status.state, ToolChangeBarrier::Complete) << status.failure;
    EXPECT_EQ(status.failure, "");
    EXPECT_TRUE(LogHas("Tool change completed")) << ::testing::PrintToString(LogTexts());
}

// A line after which GRBL resets itself: a restore, or "$C" leaving check
// mode. Its banner follows its answer, and on a slow link it may come as
// late as the banner's own wait and the link's round trip after that
// answer: until then no status request goes out (one that reaches the
// board while it resets is lost). The banner, 3 s after the answer on a
// link whose reports take 2.5 s, finds none written; once it is read, the
// next one goes out.
struct ResettingLineCase {
    const char* name;
    const char* line;
    // The board is in check mode before the line ("$C" then leaves it).
    bool in_check_mode;
    // The board's report before the line runs, and its message ahead of
    // its "ok".
    const char* report;
    const char* message;
};

void PrintTo(const ResettingLineCase& c, std::ostream* os) { *os << c.name; }

class CncControllerLinkBanner : public CncControllerLink, public ::testing::WithParamInterface<ResettingLineCase> {};

TEST_P(CncControllerLinkBanner, NoStatusRequestGoesOutBeforeTheBannerWithinItsWaitAndTheRoundTrip) {
    constexpr auto kSlowRoundTrip = 2500ms;
    constexpr auto kLateBanner = CncController::kStopResetLimit + 1s;
    const ResettingLineCase& c = GetParam();
    ConnectOnStillClock();
    for (const std::chrono::milliseconds round_trip : {900ms, kSlowRoundTrip}) {
        AnswerAfter(round_trip, kIdleReport);
    }
    ASSERT_GT(controller->GetLinkRoundTrip(), kLateBanner - CncController::kStopResetLimit);
    if (c.in_check_mode) {
        controller->SendMDICommand("$C");
        ASSERT_TRUE(WaitWritten("$C\n"));
        // GRBL answers a request written before the line ahead of its answer.
        if (controller->GetExchangeCounters().answered < Queries()) {
            Advance(kSlowRoundTrip);
            ReplyReport(kIdleReport);
        }
        Reply("[MSG:Enabled]");
        ReplyOk();
        AnswerAfter(kSlowRoundTrip, kCheckReport);
        ASSERT_TRUE(poll_until([&] { return controller->CanSendMDICommand(); }));
    }

    controller->SendMDICommand(c.line);
    ASSERT_TRUE(WaitWritten(std::string(c.line) + "\n"));
    // The board answers the request on its way ahead of the line, a round
    // trip after it was written; nothing is asked behind the line.
    EnsureAsked();
    const std::uint64_t asked = Queries();
    Advance(kSlowRoundTrip);
    ReplyReport(c.report);
    Reply(c.message);
    ReplyOk();
    ASSERT_EQ(controller->GetExchangeCounters().answered, asked);
    Advance(kLateBanner);
    EXPECT_EQ(Queries(), asked) << "a status request went out before the banner, "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(kLateBanner).count()
                                << " ms after the answer on a link whose round trip is "
                                << controller->GetLinkRoundTrip().count() << " ms";

    Reply("Grbl 1.1h ['$' for help]");
    EXPECT_TRUE(poll_until([&] { return Queries() == asked + 1; })) << "the banner let no request out";
    ReplyReport(kIdleReport);
    EXPECT_TRUE(poll_until([&] { return controller->CanJog(); })) << ::testing::PrintToString(LogTexts());
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerLinkBanner,
                         ::testing::Values(ResettingLineCase{"Restore", "$RST=#", false, kIdleReport,
                                                             "[MSG:Restoring defaults]"},
                                           ResettingLineCase{"LeavingCheckMode", "$C", true, kCheckReport,
                                                             "[MSG:Disabled]"}),
                         [](const ::testing::TestParamInfo<ResettingLineCase>& info) {
                             return std::string(info.param.name);
                         });

// A "$H" waiting for the board to be at rest after a move is not written on
// a report made before our feed hold or cycle start reached the board: the
// board may hold (GRBL refuses "$H" then) or move on after that byte, and
// only a report asked for after it shows which.
struct RestCase {
    const char* name;
    char byte;
    // What the board shows on the report asked for after the byte, and
    // whether the "$H" goes out on it.
    const char* report_after;
    bool written_after;
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

class CncControllerLinkRest : public CncControllerLink, public ::testing::WithParamInterface<RestCase> {};

TEST_P(CncControllerLinkRest, AHomingLineWaitsForAReportAskedForAfterOurHoldOrCycleStart) {
    const RestCase& c = GetParam();
    ConnectOnStillClock();
    EnsureAsked();
    controller->SendMDICommand("G0 X1");
    ASSERT_TRUE(WaitWritten("G0 X1\n"));
    // The answer to the request written before the move (GRBL answers it
    // ahead of the move's answer): Idle.
    ReplyReport(kIdleReport);
    ReplyOk();
    ASSERT_TRUE(controller->CanHome());
    controller->Home();
    FinishPass();
    ASSERT_FALSE(HomingLineWritten()) << "written before a report asked for after the move's answer";

    EnsureAsked();
    ASSERT_TRUE(controller->SendRealtimeCmd(static_cast<std::uint8_t>(c.byte)));
    ASSERT_TRUE(WaitWritten(std::string(1, c.byte)));
    // The answer to the request written after the move's answer and before
    // the byte: made before the byte reached the board.
    ReplyReport(kIdleReport);
    EXPECT_FALSE(HomingLineWritten()) << "written on a report made before the " << c.byte;

    EnsureAsked();
    ReplyReport(c.report_after);
    if (c.written_after) {
        EXPECT_TRUE(WaitWritten("$H\n"));
    } else {
        EXPECT_FALSE(HomingLineWritten()) << "written into the held board";
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, CncControllerLinkRest,
                         ::testing::Values(RestCase{"FeedHold", '!', kHeldReport, false},
                                           RestCase{"CycleStart", '~', kIdleReport, true}),
                         [](const ::testing::TestParamInfo<RestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvorin::test

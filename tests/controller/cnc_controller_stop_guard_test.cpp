// Guards of the stop's soft reset and of the status requests it is judged
// on, against a scripted board on a clock the test moves by hand: a reset
// that did not arrive is sent again only while the machine stands, and no
// more than StopState::kMaxResets times; a report in hand that calls for it
// again is acted on before the reset phase's bound is judged; a stop's hold
// and a resume cut short the wait for the newest request's own answer; the
// stop's waits allow a report more for each request the count is behind,
// and end at the bound they told when the board falls silent; and once the
// connect has settled, an answer is never taken for one of the line ends
// written on connect.
//
// The board plays by GRBL's rules: a report only after a request, and every
// request written before a line answered ahead of that line's answer. Its
// answers come at once on the test's clock: the link's round trip is 0, and
// every bound below is counted on that.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"
#include "controller/status_requests.hpp"
#include "controller/stop_state.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kBanner = "Grbl 1.1h ['$' for help]";
// A jog under way at its full feed, reported right after a hold.
constexpr const char* kJogReport = "<Jog|MPos:1.000,0.000,0.000|FS:600,0|TC:0>";
// A line the board may send at any time, which changes nothing: its row in
// the log shows which pass of the I/O loop read it.
constexpr const char* kNothing = "[MSG:Pgm End]";

class CncControllerStopGuard : public ScriptedBoard {
protected:
    // The controller goes before the members its handlers use.
    void TearDown() override {
        ScriptedBoard::TearDown();
        controller.reset();
    }

    // A controller on the clock the test moves by hand: a status request
    // goes out only once the test lets the poll interval pass. Every pass
    // of its I/O loop that read a line tells, as it ends, the newest row of
    // the log (FinishPass); every status report, the request it was counted
    // for (LastCounted), whether the controller reads the report further or
    // not.
    void OnStillClock() {
        controller = std::make_unique<CncController>(still_clock.reader());
        CncController* watched = controller.get();
        controller->SetWakeHandler([this, watched] { pass_ended_at_row_.store(watched->GetLastLogSequence()); });
        controller->SetStatusReportObserver([this](std::uint64_t request) {
            last_counted_.store(request);
            const std::uint64_t armed = late_request_.load();
            if (armed != 0 && request == armed && late_request_.compare_exchange_strong(request, 0)) {
                still_clock.advance(late_by_);
            }
        });
    }

    // Once a report is counted for `request`, before the controller acts on
    // it, its clock moves on by `time`: the pass that reads the report runs
    // that late.
    void ReadLate(std::uint64_t request, milliseconds time) {
        late_by_ = time;
        late_request_.store(request);
    }
    bool ReadLateDone() const { return late_request_.load() == 0; }

    // The request the last status report was counted for (0: none).
    std::uint64_t LastCounted() const { return last_counted_.load(); }

    // Connected and idle, every capability known, the connect's line ends
    // answered, and the link measured on the board's first report.
    void ConnectMeasured() {
        OnStillClock();
        ASSERT_TRUE(controller->Connect(peer.path(), 115200));
        ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
        ASSERT_NO_FATAL_FAILURE(AwaitIoLoop());
        for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
        ASSERT_NO_FATAL_FAILURE(Poll());
        ASSERT_NO_FATAL_FAILURE(ReplyReport(kIdleReport));
        ASSERT_TRUE(WaitWritten("$I\n"));
        ASSERT_NO_FATAL_FAILURE(AnswerBuildInfo());
        ASSERT_EQ(controller->GetLinkRoundTrip(), 0ms);
        cursor_ = Written().size();
    }

    // The build-information query an idle board is asked on connect, once
    // written, answered.
    void AnswerBuildInfo() {
        Reply("[VER:1.1h.20190825:]");
        Reply("[OPT:V,15,128]");
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanJog(); }));
    }

    std::uint64_t Queries() { return controller->GetExchangeCounters().status_queries; }
    std::uint64_t Answered() { return controller->GetExchangeCounters().answered; }
    StopStatus Stop() { return controller->GetStopStatus(); }

    // Returns once a pass of the I/O loop that began after this call has
    // ended (its status poll, the stop's step and the send pump done): the
    // pass that read a line sent now. Nothing may be in flight (the board's
    // message would travel with the line's answer instead of its own row).
    void FinishPass() {
        const std::uint64_t from = controller->GetLastLogSequence();
        Reply(kNothing);
        const std::string row_text = std::string("<< ") + kNothing;
        std::uint64_t row = 0;
        ASSERT_TRUE(poll_until([&] {
            for (const ControllerLogEntry& entry : controller->GetLogEntriesAfter(from)) {
                if (entry.text.ends_with(row_text)) {
                    row = entry.sequence;
                    return true;
                }
            }
            return false;
        })) << "the board's message was not read on its own";
        ASSERT_TRUE(poll_until([&] { return pass_ended_at_row_.load() >= row; }));
    }

    // `time` passes; the next status request goes out. Returns once it is
    // written.
    void AdvanceUntilAsked(milliseconds time) {
        const std::uint64_t before = Queries();
        still_clock.advance(time);
        ASSERT_TRUE(poll_until([&] { return Queries() > before; }))
            << "no status request " << time.count() << " ms on";
        ASSERT_EQ(Queries(), before + 1);
    }

    void Poll() { AdvanceUntilAsked(CncController::kStatusPollInterval); }

    // `time` passes and a pass of the I/O loop runs at the new time, writing
    // no status request.
    void Pass(milliseconds time) {
        const std::uint64_t before = Queries();
        still_clock.advance(time);
        ASSERT_NO_FATAL_FAILURE(FinishPass());
        ASSERT_EQ(Queries(), before) << "a status request " << time.count() << " ms on";
    }

    // The board sends a status report; returns once the controller has read
    // it (and acted on it: the line is handled under one hold of the lock).
    void ReplyReport(const std::string& report) {
        const std::uint64_t reports = controller->GetExchangeCounters().status_reports;
        Reply(report);
        ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_reports > reports; }));
    }

    std::size_t WrittenCount(char byte) {
        const std::string all = Written();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), byte));
    }

    // Rows of the controller's note `key`.
    std::size_t Notes(const char* key) {
        std::size_t notes = 0;
        for (const ControllerLogEntry& entry : controller->GetLogEntries()) {
            if (entry.key != nullptr && std::strcmp(entry.key, key) == 0) ++notes;
        }
        return notes;
    }

    std::string Logs() { return ::testing::PrintToString(LogTexts()); }

    // A job of two moves, both answered; the last report (Idle) predates
    // them, so the machine may move.
    void JobRunning() {
        LoadAndStart({"G1 X10 F600", "G1 X20 F600"});
        ASSERT_TRUE(WaitWritten("G1 X10 F600\nG1 X20 F600\n"));
        Reply("ok");
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    }

    // The stop of a running job: its feed hold goes out.
    void StopHolds() {
        ASSERT_NO_FATAL_FAILURE(JobRunning());
        controller->StopJob();
        ASSERT_TRUE(WaitWritten("!"));
        ASSERT_EQ(Stop().phase, StopPhase::Holding);
    }

    // The report asked for after the hold shows the machine standing: the
    // reset goes out.
    void ResetOnAStandingReport() {
        ASSERT_NO_FATAL_FAILURE(Poll());
        ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
        ASSERT_TRUE(WaitWritten("\x18")) << Logs();
        ASSERT_EQ(Stop().phase, StopPhase::Resetting);
    }

    // The count is a report behind as the reset goes out: the first request
    // after the hold goes unanswered for its lost limit, the next one is
    // written, and the board's report (standing) counts for the older one,
    // perhaps answering both. Sets when the reset went out, on the test's
    // clock, and the newer request, still on its way.
    void ResetWithTheCountBehind(TestClock::TimePoint& reset_at, std::uint64_t& on_its_way) {
        ASSERT_NO_FATAL_FAILURE(Poll());
        const std::uint64_t first = Queries();
        ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(controller->GetStatusLostLimit()));
        ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
        ASSERT_EQ(LastCounted(), first) << "counted for the older request";
        ASSERT_TRUE(WaitWritten("\x18")) << Logs();
        ASSERT_EQ(Stop().phase, StopPhase::Resetting);
        reset_at = still_clock.now();
        on_its_way = first + 1;
    }

    // The board answers a status request at once: while the board has not
    // reset, no request goes out before kStopResetLimit and the round trip
    // (0) after the reset.
    milliseconds FirstRequestAfterTheReset() const { return CncController::kStopResetLimit; }

    std::atomic<std::uint64_t> pass_ended_at_row_{0};
    std::atomic<std::uint64_t> last_counted_{0};
    std::atomic<std::uint64_t> late_request_{0};
    milliseconds late_by_{0};
};

// ---- A reset that did not arrive, sent again only while the machine stands --

// The reset did not arrive, and the report asked for after it shows the
// machine moving again (a cycle start on the machine): a reset in motion
// would lose its position, so the machine is held first, and reset once a
// report asked for after that hold shows it standing.
struct MovingAgainCase {
    const char* name;
    // What the report asked for after the reset shows, then the one asked
    // for after the hold.
    const char* moving;
    const char* standing;
};

void PrintTo(const MovingAgainCase& c, std::ostream* os) { *os << c.name; }

class CncControllerStopGuardResetInMotion : public CncControllerStopGuard,
                                            public ::testing::WithParamInterface<MovingAgainCase> {};

TEST_P(CncControllerStopGuardResetInMotion, IsHeldFirstAndResetOnceItStands) {
    const MovingAgainCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(StopHolds());
    ASSERT_NO_FATAL_FAILURE(ResetOnAStandingReport());
    ASSERT_EQ(WrittenCount('\x18'), 1u);
    const std::size_t holds = WrittenCount('!');

    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(FirstRequestAfterTheReset()));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(c.moving));
    EXPECT_TRUE(WaitWritten("!")) << "the moving machine was not held\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    EXPECT_EQ(WrittenCount('\x18'), 1u) << "reset again while the machine moves\n" << Logs();
    EXPECT_EQ(WrittenCount('!'), holds + 1);
    EXPECT_EQ(Stop().phase, StopPhase::Holding);

    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ReplyReport(c.standing));
    EXPECT_TRUE(WaitWritten("\x18")) << "not reset once it stood\n" << Logs();
    EXPECT_EQ(WrittenCount('\x18'), 2u);
    EXPECT_EQ(Stop().phase, StopPhase::Resetting);
    EXPECT_FALSE(Stop().reset_unconfirmed);
}

INSTANTIATE_TEST_SUITE_P(Reports, CncControllerStopGuardResetInMotion,
                         ::testing::Values(MovingAgainCase{"Run", kRunReport, kHold0Report},
                                           MovingAgainCase{"JogAtFullFeed", kJogReport, kIdleReport}),
                         [](const ::testing::TestParamInfo<MovingAgainCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- No more than kMaxResets ---------------------------------------------------

// A board that never shows its banner: after each reset the report asked for
// after it still shows the machine held. The reset goes out again, and again,
// StopState::kMaxResets times in all; on the next such report the stop ends,
// saying that the board never showed it took the reset.
TEST_F(CncControllerStopGuard, ResetsSentAgainAreLimitedAndTheStopEndsUnconfirmed) {
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(StopHolds());
    ASSERT_NO_FATAL_FAILURE(ResetOnAStandingReport());
    for (int reset = 1; reset < StopState::kMaxResets; ++reset) {
        ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(FirstRequestAfterTheReset()));
        ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
        ASSERT_TRUE(WaitWritten("\x18")) << "reset " << reset + 1 << " did not go out\n" << Logs();
        ASSERT_EQ(Stop().phase, StopPhase::Resetting);
    }
    EXPECT_EQ(Notes("log.stop_reset_again"), static_cast<std::size_t>(StopState::kMaxResets - 1)) << Logs();

    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(FirstRequestAfterTheReset()));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    const StopStatus status = Stop();
    EXPECT_EQ(status.phase, StopPhase::Ended) << Logs();
    EXPECT_TRUE(status.reset_unconfirmed);
    EXPECT_EQ(WrittenCount('\x18'), static_cast<std::size_t>(StopState::kMaxResets)) << Logs();
    EXPECT_EQ(Notes("log.stop_reset_again"), static_cast<std::size_t>(StopState::kMaxResets - 1)) << Logs();
    EXPECT_EQ(Notes("log.stop_reset_unconfirmed"), 1u) << Logs();
    EXPECT_TRUE(LogHas(I18n::T("log.stop_reset_unconfirmed"))) << Logs();
}

// ---- A report in hand is acted on before the bound -------------------------------

// The report asked for after the reset, with no banner ahead of it, is in
// hand as the reset phase's bound passes (the pass that reads it runs late):
// it shows the reset did not arrive, and the reset goes out again. The bound
// is not judged first: the stop does not end unconfirmed with a report that
// calls for the reset again in hand.
class CncControllerStopGuardReportInHand : public CncControllerStopGuard,
                                           public ::testing::WithParamInterface<milliseconds> {};

TEST_P(CncControllerStopGuardReportInHand, IsActedOnBeforeTheBound) {
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(StopHolds());
    ASSERT_NO_FATAL_FAILURE(ResetOnAStandingReport());
    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(FirstRequestAfterTheReset()));
    const std::uint64_t asked = Queries();
    const milliseconds to_the_bound = controller->GetStopTimeLeft();
    ASSERT_GT(to_the_bound, 0ms);

    // The clock reaches the bound (or passes it) once the controller has
    // counted the report, before it acts on it.
    ReadLate(asked, to_the_bound + GetParam());
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
    ASSERT_EQ(LastCounted(), asked);
    ASSERT_TRUE(ReadLateDone());

    EXPECT_TRUE(WaitWritten("\x18")) << "the reset was not sent again\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    const StopStatus status = Stop();
    EXPECT_EQ(status.phase, StopPhase::Resetting) << Logs();
    EXPECT_FALSE(status.reset_unconfirmed);
    EXPECT_EQ(WrittenCount('\x18'), 2u);
    EXPECT_EQ(Notes("log.stop_reset_again"), 1u) << Logs();
    EXPECT_EQ(Notes("log.stop_reset_unconfirmed"), 0u) << Logs();
    EXPECT_GT(controller->GetStopTimeLeft(), 0ms) << "the reset sent again has a wait of its own";
}

INSTANTIATE_TEST_SUITE_P(Late, CncControllerStopGuardReportInHand, ::testing::Values(0ms, 5000ms),
                         [](const ::testing::TestParamInfo<milliseconds>& info) {
                             return info.param == 0ms ? std::string("AtTheBound") : std::string("PastTheBound");
                         });

// ---- A stop and a resume cut the wait for the newest's own answer -------------------

// A report comes late after the newest request (900 ms, on a link measured
// at 0): the next request waits for the newest's own answer as long as
// that report took and the margin (1.3 s). The driver then needs the
// board's state soon, for its stop's hold or a resume: the next request
// goes out at the next poll, and the newest stays in the count, perhaps
// answered: the next report counts for it, never for the request just
// written.
enum class Hurried { ByTheStop, ByTheResume };

class CncControllerStopGuardHurry : public CncControllerStopGuard, public ::testing::WithParamInterface<Hurried> {};

TEST_P(CncControllerStopGuardHurry, CutsTheWaitForTheNewestsOwnAnswer) {
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(JobRunning());
    if (GetParam() == Hurried::ByTheResume) {
        controller->PauseJob();
        ASSERT_TRUE(WaitWritten("!"));
        ASSERT_TRUE(controller->CanResumeJob());
    }
    ASSERT_NO_FATAL_FAILURE(Poll());
    const std::uint64_t lost = Queries();
    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(controller->GetStatusLostLimit()));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
    ASSERT_EQ(LastCounted(), lost);
    ASSERT_NO_FATAL_FAILURE(Poll());
    const std::uint64_t newest = Queries();
    ASSERT_NO_FATAL_FAILURE(Pass(900ms));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
    ASSERT_EQ(LastCounted(), lost + 1);
    // Without a hurry, nothing for a poll's interval.
    ASSERT_NO_FATAL_FAILURE(Pass(CncController::kStatusPollInterval));

    if (GetParam() == Hurried::ByTheStop) {
        controller->StopJob();
        ASSERT_TRUE(WaitWritten("!"));
        ASSERT_EQ(Stop().phase, StopPhase::Holding);
    } else {
        controller->ResumeJob();
    }
    // The poll's interval has passed since the last request: the next goes
    // out at once.
    ASSERT_TRUE(poll_until([&] { return Queries() > newest; })) << "no request after the hurry\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    ASSERT_EQ(Queries(), newest + 1);
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
    EXPECT_EQ(LastCounted(), newest) << "the newest request left the count";
}

INSTANTIATE_TEST_SUITE_P(Hurries, CncControllerStopGuardHurry,
                         ::testing::Values(Hurried::ByTheStop, Hurried::ByTheResume),
                         [](const ::testing::TestParamInfo<Hurried>& info) {
                             return info.param == Hurried::ByTheStop ? std::string("Stop") : std::string("Resume");
                         });

// ---- The stop's waits allow for the requests on their way ---------------------------

// The reset phase's wait allows a report more (a poll's interval, at least)
// for each request the count is behind: one perhaps answered by a report
// counted for an older request, or by a banner that came while it was on
// its way. Told at the same moment, with the count behind and in step.
enum class Behind { AReportForAnOlderRequest, ABannerWhileOneIsOnItsWay };

class CncControllerStopGuardTimeLeft : public CncControllerStopGuard,
                                       public ::testing::WithParamInterface<Behind> {};

TEST_P(CncControllerStopGuardTimeLeft, IsAReportLongerWhileTheCountIsBehind) {
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(StopHolds());
    milliseconds behind{};
    milliseconds in_step{};
    if (GetParam() == Behind::AReportForAnOlderRequest) {
        TestClock::TimePoint reset_at;
        std::uint64_t on_its_way = 0;
        ASSERT_NO_FATAL_FAILURE(ResetWithTheCountBehind(reset_at, on_its_way));
        behind = controller->GetStopTimeLeft();
        // The board answers it too, with a report made before the reset.
        ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
        ASSERT_EQ(LastCounted(), on_its_way);
        in_step = controller->GetStopTimeLeft();
    } else {
        ASSERT_NO_FATAL_FAILURE(ResetOnAStandingReport());
        ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(FirstRequestAfterTheReset()));
        in_step = controller->GetStopTimeLeft();
        const std::uint64_t resets = controller->GetExchangeCounters().controller_resets;
        Reply(kBanner);
        ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().controller_resets > resets; }));
        behind = controller->GetStopTimeLeft();
    }
    EXPECT_EQ(Stop().phase, StopPhase::Resetting);
    EXPECT_GT(in_step, 0ms);
    EXPECT_GE(behind, in_step + CncController::kStatusPollInterval)
        << "behind " << behind.count() << " ms, in step " << in_step.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Counts, CncControllerStopGuardTimeLeft,
                         ::testing::Values(Behind::AReportForAnOlderRequest, Behind::ABannerWhileOneIsOnItsWay),
                         [](const ::testing::TestParamInfo<Behind>& info) {
                             return info.param == Behind::AReportForAnOlderRequest
                                        ? std::string("AReportForAnOlderRequest")
                                        : std::string("ABannerWhileOneIsOnItsWay");
                         });

// The count is a report behind as the reset goes out, and the board takes
// all the reset phase allows: its banner (if any) as late as the banner's
// time, the first report asked for after the reset lost on the link and
// asked for again after its lost limit, that report counted for the older
// request, and the next, a poll later, the one asked for after the reset.
// That report still comes within the bound: the stop waits for it, and ends
// on it (its banner came) or sends the reset again (none came), never ending
// unconfirmed before it.
enum class Banner { Comes, NeverComes };

class CncControllerStopGuardLateReports : public CncControllerStopGuard,
                                          public ::testing::WithParamInterface<Banner> {};

TEST_P(CncControllerStopGuardLateReports, StillEndTheResetPhaseWithinItsBound) {
    const bool banner = GetParam() == Banner::Comes;
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(StopHolds());
    // Written before the reset, on its way as it went out.
    TestClock::TimePoint reset_at;
    std::uint64_t older = 0;
    ASSERT_NO_FATAL_FAILURE(ResetWithTheCountBehind(reset_at, older));
    const milliseconds lost = controller->GetStatusLostLimit();

    // The banner as late as its time allows; the request after the reset
    // goes out then, and its report is lost.
    const std::uint64_t resets = controller->GetExchangeCounters().controller_resets;
    still_clock.advance(CncController::kStopResetLimit);
    if (banner) Reply(kBanner);
    ASSERT_TRUE(poll_until([&] { return Queries() == older + 1; })) << Logs();
    if (banner) {
        ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().controller_resets > resets; }));
    }
    const std::uint64_t after_reset = Queries();
    // Asked again after its lost limit; the report counts for the request
    // written before the reset.
    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(lost));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(banner ? kIdleReport : kHold0Report));
    ASSERT_EQ(LastCounted(), older) << "counted for the request written before the reset";
    ASSERT_EQ(Stop().phase, StopPhase::Resetting);

    // A poll later, the next request; the stop still waits for its report.
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    ASSERT_EQ(still_clock.now() - reset_at,
              CncController::kStopResetLimit + lost + CncController::kStatusPollInterval);
    EXPECT_EQ(Stop().phase, StopPhase::Resetting)
        << "the stop ended before the report asked for after its reset, within its bound\n"
        << Logs();
    ASSERT_NO_FATAL_FAILURE(ReplyReport(banner ? kIdleReport : kHold0Report));
    EXPECT_EQ(LastCounted(), after_reset) << "counted for the request asked for after the reset";
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    const StopStatus status = Stop();
    EXPECT_FALSE(status.reset_unconfirmed) << Logs();
    EXPECT_EQ(Notes("log.stop_reset_unconfirmed"), 0u) << Logs();
    if (banner) {
        EXPECT_EQ(status.phase, StopPhase::Ended) << Logs();
        EXPECT_EQ(WrittenCount('\x18'), 1u);
    } else {
        EXPECT_EQ(status.phase, StopPhase::Resetting) << Logs();
        EXPECT_EQ(WrittenCount('\x18'), 2u) << "the reset was not sent again\n" << Logs();
        EXPECT_EQ(Notes("log.stop_reset_again"), 1u) << Logs();
    }
}

INSTANTIATE_TEST_SUITE_P(Banners, CncControllerStopGuardLateReports,
                         ::testing::Values(Banner::Comes, Banner::NeverComes),
                         [](const ::testing::TestParamInfo<Banner>& info) {
                             return info.param == Banner::Comes ? std::string("BannerComes")
                                                                : std::string("BannerNeverComes");
                         });

// ---- A board that falls silent: the stop ends at the bound it told ------------------

// A report comes later after the newest request than the link as measured
// brings it (the link may have slowed: the waits allow for what that report
// took), then the stop resets the standing machine, and the board says
// nothing from then on: no banner, no report. Nothing of a bound grows with
// a silence: the time left only runs down, and the stop ends at the bound
// it told as its reset went out (or, `banner` set, once the banner came and
// no report after it: the reset is taken, and the stop ends at the same
// bound without saying the board never took it).
class CncControllerStopGuardSilentBoard : public CncControllerStopGuard,
                                          public ::testing::WithParamInterface<Banner> {};

TEST_P(CncControllerStopGuardSilentBoard, EndsTheStopAtTheBoundToldAsItsResetWentOut) {
    const bool banner = GetParam() == Banner::Comes;
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    ASSERT_NO_FATAL_FAILURE(JobRunning());
    // A request lost on the link; the report to the next counts for it,
    // and the pace goes on.
    ASSERT_NO_FATAL_FAILURE(Poll());
    const std::uint64_t lost = Queries();
    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(controller->GetStatusLostLimit()));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kRunReport));
    ASSERT_EQ(LastCounted(), lost);
    ASSERT_NO_FATAL_FAILURE(Poll());
    // The next report comes 900 ms after the newest request, on a link
    // measured at 0: later than the link brings answers.
    ASSERT_NO_FATAL_FAILURE(Pass(900ms));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kRunReport));
    ASSERT_EQ(LastCounted(), lost + 1);
    ASSERT_GT(controller->GetLinkRoundTrip(), 900ms) << "the waits allow for what the late report took";

    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    // Standing: the reset goes out once a report asked for after the hold
    // is counted (the count may be a report behind).
    for (int pass = 0; pass < 8 && WrittenCount('\x18') == 0; ++pass) {
        const std::uint64_t asked = Queries();
        still_clock.advance(CncController::kStatusPollInterval);
        ASSERT_NO_FATAL_FAILURE(FinishPass());
        if (Queries() > asked) {
            ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
        }
        ASSERT_NO_FATAL_FAILURE(FinishPass());
    }
    ASSERT_EQ(WrittenCount('\x18'), 1u) << Logs();
    ASSERT_EQ(Stop().phase, StopPhase::Resetting);
    const milliseconds told = controller->GetStopTimeLeft();
    ASSERT_GT(told, 0ms);
    const std::uint64_t asked_before_the_reset = Queries();
    if (banner) {
        Reply(kBanner);
        ASSERT_TRUE(WaitLog(kBanner)) << Logs();
    }

    // The board says nothing more: status requests go out, unanswered.
    milliseconds waited{0};
    constexpr milliseconds kStep = 250ms;
    while (waited + kStep < told) {
        still_clock.advance(kStep);
        waited += kStep;
        ASSERT_NO_FATAL_FAILURE(FinishPass());
        ASSERT_EQ(Stop().phase, StopPhase::Resetting) << "ended " << waited.count() << " ms into " << told.count()
                                                      << " ms\n"
                                                      << Logs();
        ASSERT_LE(waited + controller->GetStopTimeLeft(), told)
            << "the bound moved away " << waited.count() << " ms into the silence";
    }
    EXPECT_GT(Queries(), asked_before_the_reset) << "no status request asked after the reset";
    still_clock.advance(told - waited);
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    const StopStatus status = Stop();
    EXPECT_EQ(status.phase, StopPhase::Ended) << Logs();
    EXPECT_EQ(status.reset_unconfirmed, !banner) << Logs();
    EXPECT_EQ(Notes("log.stop_reset_unconfirmed"), banner ? 0u : 1u) << Logs();
    EXPECT_EQ(controller->GetStopTimeLeft(), 0ms);
}

// The stop's reset reaches the board late (a link that slowed): the stop
// gives up waiting for it at its bound, the lines its hold cleared still
// unanswered. The banner that comes then is that reset's, never a restart
// of the board's own: no new stop begins, nothing more is written, and the
// cleared lines went with the reset.
TEST_F(CncControllerStopGuard, TheBannerOfAResetTheStopGaveUpOnStartsNoStop) {
    ASSERT_NO_FATAL_FAILURE(ConnectMeasured());
    LoadAndStart({"G1 X10 F600", "G1 X20 F600"});
    ASSERT_TRUE(WaitWritten("G1 X10 F600\nG1 X20 F600\n"));
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    ASSERT_NO_FATAL_FAILURE(ResetOnAStandingReport());
    const std::uint64_t stop = Stop().number;
    still_clock.advance(controller->GetStopTimeLeft());
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    ASSERT_EQ(Stop().phase, StopPhase::Ended) << Logs();
    ASSERT_TRUE(Stop().reset_unconfirmed);
    const std::size_t holds = WrittenCount('!');
    const std::size_t resets = WrittenCount('\x18');

    Reply(kBanner);
    ASSERT_TRUE(WaitLog(kBanner)) << Logs();
    ASSERT_NO_FATAL_FAILURE(FinishPass());
    EXPECT_EQ(Stop().number, stop) << "the banner started a stop\n" << Logs();
    EXPECT_FALSE(Stop().running());
    EXPECT_EQ(Notes("log.controller_restarted"), 0u) << Logs();
    EXPECT_EQ(WrittenCount('!'), holds);
    EXPECT_EQ(WrittenCount('\x18'), resets);
    // The board answers as a reset board: the machine may be used again.
    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(CncController::kStatusPollInterval));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kIdleReport));
    EXPECT_TRUE(poll_until([&] { return controller->CanJog(); })) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Banners, CncControllerStopGuardSilentBoard,
                         ::testing::Values(Banner::NeverComes, Banner::Comes),
                         [](const ::testing::TestParamInfo<Banner>& info) {
                             return info.param == Banner::Comes ? std::string("AfterItsBanner")
                                                                : std::string("WithoutABanner");
                         });

// ---- The connect's line ends, awaited only while the connect settles ----------------

// A board that reset as its port opened lost the line ends written on
// connect and never answers them. Once the connect has settled (its first
// report, then kConnectSettleTime and the round trip), an answer that comes
// while nothing is in flight is not taken for one of theirs: a stop's hold
// cleared the line it answers. Placed on that line, it ends the status
// request written before the line, which the count was behind by: the
// first report asked for after the hold counts for its own request, and
// resets the standing machine.
struct SettledCase {
    const char* name;
    // Queued as a job (true) or by hand (MDI).
    bool job;
    std::vector<std::string> lines;
    // The board's answers to them, after the hold.
    std::vector<std::string> answers;
};

void PrintTo(const SettledCase& c, std::ostream* os) { *os << c.name; }

class CncControllerStopGuardSettled : public CncControllerStopGuard,
                                      public ::testing::WithParamInterface<SettledCase> {};

TEST_P(CncControllerStopGuardSettled, AnAnswerWithNothingInFlightIsTheClearedLines) {
    const SettledCase& c = GetParam();
    OnStillClock();
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    ASSERT_NO_FATAL_FAILURE(AwaitIoLoop());
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kIdleReport));
    ASSERT_EQ(controller->GetLinkRoundTrip(), 0ms);
    EXPECT_FALSE(controller->ConnectExchangeDone()) << "the line ends are awaited while the connect settles";
    // Settled: the build-information query goes out behind the next status
    // request, which the board answers first.
    still_clock.advance(CncController::kConnectSettleTime);
    ASSERT_TRUE(WaitWritten("$I\n")) << Logs();
    if (Answered() < Queries()) {
        ASSERT_NO_FATAL_FAILURE(ReplyReport(kIdleReport));
    }
    ASSERT_NO_FATAL_FAILURE(AnswerBuildInfo());
    ASSERT_TRUE(controller->ConnectExchangeDone());

    // A request lost on the link: the board's report to the next one counts
    // for it, and the count is a report behind.
    ASSERT_NO_FATAL_FAILURE(Poll());
    const std::uint64_t lost = Queries();
    ASSERT_NO_FATAL_FAILURE(AdvanceUntilAsked(controller->GetStatusLostLimit()));
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kIdleReport));
    ASSERT_EQ(LastCounted(), lost);

    std::string written;
    for (const std::string& line : c.lines) written += line + "\n";
    if (c.job) {
        LoadAndStart(c.lines);
    } else {
        ASSERT_EQ(c.lines.size(), 1u);
        controller->SendMDICommand(c.lines.front());
    }
    ASSERT_TRUE(WaitWritten(written)) << Logs();
    ASSERT_TRUE(controller->CanStopJob());
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    ASSERT_EQ(controller->GetRxBufferFill(), 0) << "the hold cleared the lines in flight";
    for (const std::string& answer : c.answers) Reply(answer);
    ASSERT_NO_FATAL_FAILURE(FinishPass());

    ASSERT_NO_FATAL_FAILURE(Poll());
    const std::uint64_t after_hold = Queries();
    ASSERT_NO_FATAL_FAILURE(ReplyReport(kHold0Report));
    EXPECT_EQ(LastCounted(), after_hold) << "the answer was not placed on the line it answers\n" << Logs();
    EXPECT_TRUE(WaitWritten("\x18")) << "the standing machine was not reset\n" << Logs();
    EXPECT_TRUE(Stop().hold_completed);
    EXPECT_FALSE(LogHas("response without pending command")) << Logs();
    for (const std::string& answer : c.answers) EXPECT_TRUE(LogHas("<< " + answer)) << Logs();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CncControllerStopGuardSettled,
    ::testing::Values(SettledCase{"JobLinesOk", true, {"G1 X10 F600", "G1 X20 F600"}, {"ok", "ok"}},
                      SettledCase{"MdiLineOk", false, {"G1 X5 F600"}, {"ok"}},
                      // GRBL refuses a move without a feed rate: error:22.
                      SettledCase{"MdiLineError", false, {"G1 X5"}, {"error:22"}}),
    [](const ::testing::TestParamInfo<SettledCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvorin::test

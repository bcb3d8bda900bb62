// The stop judges the machine by what the board does, as its reports and the
// lines it has and has not answered show it, against a scripted board: a
// job's "$H" that goes out alone and at rest, reports made before the hold,
// a Home report left from a cycle the board has answered, and a reset that
// never went out. And the status requests those judgements rest on: one on
// its way at a time (a checkpoint poll's too), none from a reset to its
// banner, the banner of our reset ending those on their way, a report that
// cannot be read answering none, and a "$" line, a repeated hold and the
// end of a move's motion judged only on reports asked for after the answer
// or hold they follow.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "controller/cnc_controller.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

constexpr const char* kHomeReport = "<Home|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
constexpr const char* kJogReport = "<Jog|MPos:1.000,0.000,0.000|FS:600,0|TC:0>";
constexpr const char* kBanner = "Grbl 1.1h ['$' for help]";
constexpr const char* kJogLine = "$J=G91 X10 F600\n";

class CncControllerStopJudgesTheBoard : public ScriptedBoard {
protected:
    // Replies with `line` and waits until the controller has read it.
    void ReplyRead(const std::string& line) {
        const std::uint64_t reports = controller->GetExchangeCounters().status_reports;
        Reply(line);
        ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_reports > reports; }));
    }

    // The hold, then Hold:1 and Hold:0: the reset goes out standing.
    void HoldTakenThenStanding() {
        ASSERT_TRUE(WaitWritten("!"));
        EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
        EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "no reset while the machine moves";
        Reply(kHold1Report);
        // Standing in the hold: a report asked for after the hold shows it.
        ASSERT_TRUE(AnswerUntil(kHold0Report, [&] { return Written().find('\x18', cursor_) != std::string::npos; }));
        ASSERT_TRUE(WaitWritten("\x18"));
        const StopStatus status = controller->GetStopStatus();
        EXPECT_TRUE(status.hold_completed);
        EXPECT_FALSE(status.homing_stopped);
        EXPECT_FALSE(LogHas("homing was stopped"));
    }

    // A controller on the clock the test moves by hand: every status
    // request is one the test sends (Poll).
    void ConnectOnStillClock() {
        controller = std::make_unique<CncController>(still_clock.reader());
        controller->SetWakeHandler([this] { ++passes_with_news; });
        ConnectIdle();
    }

    // The next status request goes out; returns once it is written.
    void Poll() {
        const auto polls = [&] {
            peer.collect();
            return std::count(peer.received().begin(), peer.received().end(), '?');
        };
        const auto before = polls();
        still_clock.advance(CncController::kStatusPollInterval);
        ASSERT_TRUE(poll_until([&] { return polls() > before; }));
    }

    // `time` passes without a status request; returns once the controller
    // has read the port since (a line the board sends that changes nothing).
    void Pass(std::chrono::milliseconds time) {
        const std::uint64_t queries = controller->GetExchangeCounters().status_queries;
        still_clock.advance(time);
        const std::uint64_t before = passes_with_news.load();
        Reply("[MSG:Pgm End]");
        ASSERT_TRUE(poll_until([&] { return passes_with_news.load() > before; }));
        ASSERT_EQ(controller->GetExchangeCounters().status_queries, queries);
    }

    // The reset went out because the board homes: the homing note, nothing
    // of a hold.
    void ExpectHomingStopped() {
        ASSERT_TRUE(WaitWritten("\x18"));
        const StopStatus status = controller->GetStopStatus();
        EXPECT_TRUE(status.homing_stopped);
        EXPECT_FALSE(status.hold_completed);
        EXPECT_FALSE(status.hold_timed_out);
        EXPECT_TRUE(LogHas("homing was stopped")) << ::testing::PrintToString(LogTexts());
        EXPECT_FALSE(LogHas("may be lost")) << ::testing::PrintToString(LogTexts());
    }

    // Two moves answered, then a status request the board is slow to
    // answer; returns the requests written before it.
    std::uint64_t MovesAnsweredAndARequestOnItsWay() {
        ConnectOnStillClock();
        LoadAndStart({"G1 X10 F600", "G1 X20 F600"});
        EXPECT_TRUE(WaitWritten("G1 X10 F600\nG1 X20 F600\n"));
        Reply("ok");
        Reply("ok");
        const std::uint64_t queries = controller->GetExchangeCounters().status_queries;
        Poll();
        return queries;
    }

    // The stop's reset goes out on a report asked for after its hold that
    // shows the machine standing.
    void ResetOnceStandingAfterTheHold() {
        Poll();
        Reply(kHold0Report);
        ASSERT_TRUE(WaitWritten("\x18"));
        EXPECT_TRUE(controller->GetStopStatus().hold_completed);
    }

    // A jog the board answered, and the answer to a status request written
    // before the jog: a report made before the machine began to move, which
    // shows it Idle.
    void JogAnsweredWithAnOlderIdleReport() {
        ConnectOnStillClock();
        Poll();
        controller->Jog(10.0f, 0.0f, 0.0f, 600);
        ASSERT_TRUE(WaitWritten(kJogLine));
        Reply("ok");
        ReplyRead(kIdleReport);
        ASSERT_EQ(controller->GetRxBufferFill(), 0);
        ASSERT_EQ(controller->GetState().state, "Idle") << "the older report gave the state word back";
    }

    // How many times the controller has written `byte`.
    std::size_t WrittenCount(char byte) {
        const std::string all = Written();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), byte));
    }

    std::atomic<std::uint64_t> passes_with_news{0};
};

// A job's "$H" goes to the board alone and at rest: only once every line
// before it is answered and a status report asked for after the last answer
// shows the machine Idle, and nothing is written behind it until the board
// answers it. GRBL answers a move once it is planned, and a dwell, a spindle
// or coolant change once the moves before them have run; a "$H" written
// behind them would be refused (error:8) while the machine moves, or read
// before GRBL starts the moves it has planned. The clock is moved by hand:
// every status request is one the test sends and answers.
class CncControllerJobHoming : public CncControllerStopJudgesTheBoard,
                               public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ConnectOnStillClock();
        LoadAndStart({"G1 X10 F600", GetParam(), "$H", "G1 X5 F600"});
        ASSERT_TRUE(WaitWritten(std::string("G1 X10 F600\n") + GetParam() + "\n"));
    }

    // Both lines answered: the move is planned, the line after it waited
    // for it to run, or was answered at once.
    void LinesAheadAnswered() {
        Reply("ok");
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
        ExpectNoHomingLine();
    }

    void ExpectNoHomingLine() {
        Pass(std::chrono::milliseconds(0));
        EXPECT_EQ(WrittenSinceCursor().find("$H"), std::string::npos) << WrittenSinceCursor();
        EXPECT_FALSE(controller->IsHoming());
    }

    // The board's answer to the status request on its way.
    void Answer(const std::string& report) {
        const std::uint64_t answers = controller->GetExchangeCounters().answered;
        Reply(report);
        ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().answered > answers; }));
    }

    // A status request, then its answer.
    void PollAnswered(const std::string& report) {
        Poll();
        Answer(report);
    }
};

// Left to run: the "$H" waits while the reports asked for since the last
// answer show the machine moving, goes out once one shows it Idle, and the
// move behind it waits for its answer.
TEST_P(CncControllerJobHoming, GoesOutAloneOnceAReportAskedAfterTheLastAnswerShowsTheMachineAtRest) {
    LinesAheadAnswered();
    PollAnswered(kRunReport);
    ExpectNoHomingLine();
    PollAnswered(kIdleReport);
    ASSERT_TRUE(WaitWritten("$H\n"));
    EXPECT_TRUE(controller->IsHoming());
    Pass(std::chrono::milliseconds(0));
    EXPECT_EQ(WrittenSinceCursor(), "") << "nothing behind the homing line until it is answered";
    Reply("ok");
    ASSERT_TRUE(WaitWritten("G1 X5 F600\n"));
    EXPECT_FALSE(controller->IsHoming());
}

// An Idle report asked for before the last answer tells nothing of the
// machine after it (GRBL reports Idle until it starts the moves it has
// planned): the "$H" waits for the next.
TEST_P(CncControllerJobHoming, AnIdleReportAskedBeforeTheLastAnswerIsNoRest) {
    Poll();
    LinesAheadAnswered();
    Answer(kIdleReport);
    ExpectNoHomingLine();
    PollAnswered(kIdleReport);
    ASSERT_TRUE(WaitWritten("$H\n"));
}

// A stop before the "$H" went out: the machine may still move, and is held
// and reset once it stands.
TEST_P(CncControllerJobHoming, AStopBeforeTheHomingLineHoldsTheMachine) {
    LinesAheadAnswered();
    PollAnswered(kRunReport);
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    PollAnswered(kHold1Report);
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "no reset while the machine slows down";
    Poll();
    Reply(kHold0Report);
    ASSERT_TRUE(WaitWritten("\x18"));
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(status.homing_stopped);
    EXPECT_EQ(Written().find("$H"), std::string::npos);
}

// A stop while the board homes: GRBL ignores a hold there, so the reset goes
// out at once, with the homing note, and nothing of a hold.
TEST_P(CncControllerJobHoming, AStopDuringTheHomingResetsAtOnce) {
    LinesAheadAnswered();
    PollAnswered(kIdleReport);
    ASSERT_TRUE(WaitWritten("$H\n"));
    controller->StopJob();
    ExpectHomingStopped();
    EXPECT_EQ(WrittenSinceCursor().find('!'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerJobHoming,
                         ::testing::Values("G1 X20 F600", "G4 P0.5", "M5", "M8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string line = info.param;
                             if (line.starts_with("G1")) return std::string("Move");
                             if (line.starts_with("G4")) return std::string("Dwell");
                             return line == "M5" ? std::string("SpindleStop") : std::string("CoolantOn");
                         });

// At most one status request is on its way: a report answers every request
// that reached the board before it was made, and which that was cannot be
// seen. A board that is slow to answer is asked again only once it has
// answered; a report it made before the stop's hold (the answer to the
// request on its way as the hold went out) never shows the machine after
// the hold, however it reads.
TEST_F(CncControllerStopJudgesTheBoard, AReportAskedBeforeTheHoldNeverEndsTheStop) {
    const std::uint64_t queries = MovesAnsweredAndARequestOnItsWay();
    // The board is slow: no answer yet, and no second request.
    for (int pass = 0; pass < 3; ++pass) Pass(CncController::kStatusPollInterval);
    EXPECT_EQ(controller->GetExchangeCounters().status_queries, queries + 1);

    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    // The answer to the request on its way as the hold went out, made
    // before the hold reached the board: standing still before the moves
    // began.
    ReplyRead(kIdleReport);
    // The next request goes out at once (the poll interval has long
    // passed), after the hold: only its answer shows the machine after it.
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_queries == queries + 2; }));
    Pass(std::chrono::milliseconds(1));
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "reset on a report made before the hold";
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
    ReplyRead(kHold1Report);
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "reset while the machine slows down";
    ResetOnceStandingAfterTheHold();
}

// A request the board never answers (lost on the wire) is taken for lost
// after the answer limit, and another goes out. Until a report has settled
// whether the lost one was answered late, no report counts as the answer
// to the newer one: a late answer made before the hold ends no stop.
TEST_F(CncControllerStopJudgesTheBoard, ALateAnswerToARequestTakenForLostEndsNoStop) {
    const std::uint64_t queries = MovesAnsweredAndARequestOnItsWay();
    // Unanswered beyond the limit: asked again.
    still_clock.advance(StatusRequests::kMinLostLimit);
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_queries == queries + 2; }));
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    // The late answer to the first, then the answer to the second, both
    // made before the hold.
    ReplyRead(kIdleReport);
    ReplyRead(kIdleReport);
    Pass(std::chrono::milliseconds(1));
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "reset on a report made before the hold";
    ResetOnceStandingAfterTheHold();
}

// GRBL's last report before its "ok" to "$H" says Home, and the state word
// stays until the next report. Once the board has answered the homing line,
// that Home tells of a cycle that has ended: a stop holds and resets the
// homed, standing machine, and says nothing of homing it again.
TEST_F(CncControllerStopJudgesTheBoard, AHomeReportFromACycleTheBoardAnsweredIsNoHoming) {
    ConnectIdle();
    controller->Home();
    ASSERT_TRUE(WaitWritten("$H\n"));
    EXPECT_TRUE(controller->IsHoming()) << "GRBL homes a standing machine at once and answers no status request";
    ReplyRead(kHomeReport);
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_EQ(controller->GetState().state, "Home");
    EXPECT_FALSE(controller->IsHoming());
    controller->StopJob();
    HoldTakenThenStanding();
}

// A board that reports Home is homing while its homing line waits for its
// answer, whatever the driver wrote before.
TEST_F(CncControllerStopJudgesTheBoard, AHomeReportBeforeTheAnswerIsHoming) {
    ConnectIdle();
    controller->Home();
    ASSERT_TRUE(WaitWritten("$H\n"));
    ReplyRead(kHomeReport);
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("\x18"));
    EXPECT_EQ(WrittenSinceCursor().find('!'), std::string::npos);
    EXPECT_TRUE(controller->GetStopStatus().homing_stopped);
}

// A stop whose reset cannot be written (the link went as it began) says
// nothing of a reset: no note, no outcome that tells of one.
enum class Found { Homing, Alarm };

class CncControllerStopWithoutALink : public ScriptedBoard, public ::testing::WithParamInterface<Found> {};

TEST_P(CncControllerStopWithoutALink, SaysOnlyWhatWasDone) {
    // No status query goes out: the controller learns of the lost link only
    // when the stop writes to it.
    controller = std::make_unique<CncController>(still_clock.reader());
    ConnectIdle();
    if (GetParam() == Found::Homing) {
        controller->Home();
        ASSERT_TRUE(WaitWritten("$H\n"));
        ASSERT_TRUE(controller->IsHoming());
    } else {
        Reply(kAlarmReport);
        ASSERT_TRUE(poll_until([&] { return controller->GetBoardActivity() == BoardActivity::Alarm; }));
    }
    peer.hang_up();
    controller->StopMachine();
    ASSERT_EQ(controller->GetStopStatus().number, 1u) << "the stop began";
    ASSERT_TRUE(poll_until([&] { return !controller->IsConnected(); }));
    const StopStatus status = controller->GetStopStatus();
    EXPECT_EQ(status.phase, StopPhase::Ended);
    EXPECT_FALSE(status.homing_stopped);
    EXPECT_FALSE(status.found_alarm);
    EXPECT_FALSE(status.hold_completed);
    EXPECT_FALSE(status.hold_timed_out);
    EXPECT_FALSE(LogHas("soft reset sent")) << ::testing::PrintToString(LogTexts());
}

INSTANTIATE_TEST_SUITE_P(Machines, CncControllerStopWithoutALink, ::testing::Values(Found::Homing, Found::Alarm),
                         [](const ::testing::TestParamInfo<Found>& info) {
                             return info.param == Found::Homing ? std::string("Homing") : std::string("Alarm");
                         });

// The checkpoint channel polls the board through SendRealtimeCmd('?'). Its
// poll adds no request while one is on its way (the report on its way
// answers it), and writes one once that was answered.
TEST_F(CncControllerStopJudgesTheBoard, ACheckpointPollWritesNoRequestWhileOneIsOnItsWay) {
    ConnectOnStillClock();
    Poll();
    const std::size_t asked = Requests();
    const std::uint64_t queries = controller->GetExchangeCounters().status_queries;
    EXPECT_TRUE(controller->SendRealtimeCmd('?'));
    Pass(std::chrono::milliseconds(0));
    EXPECT_EQ(Requests(), asked) << "a second request while one is on its way";
    EXPECT_EQ(controller->GetExchangeCounters().status_queries, queries);

    ReplyRead(kIdleReport);
    EXPECT_TRUE(controller->SendRealtimeCmd('?'));
    EXPECT_TRUE(poll_until([&] { return Requests() == asked + 1; }));
    EXPECT_EQ(controller->GetExchangeCounters().status_queries, queries + 1);
}

// A request on its way as our soft reset went out is never answered: the
// reset clears GRBL's request flag. The banner ends no request (it may be
// that of a board that restarted on its own just before our reset reached
// it, which still answers them), and the controller writes nothing but its
// status requests to bring the count back in step: the next request goes
// out at the next poll, once the one on its way is overdue on the measured
// link, not after the limit of a lost one. Its report counts for the older
// request (late, never early), and shows the newest's own answer due soon:
// once it is overdue, the next request goes out alone, and its report,
// asked for after the reset, ends the wait for it: lines go out again.
TEST_F(CncControllerStopJudgesTheBoard, AfterOurResetsBannerOnlyStatusRequestsGoOutUntilTheCountIsInStep) {
    ConnectOnStillClock();
    // A link measured: its answers come at once.
    Poll();
    ReplyRead(kIdleReport);
    Poll();
    const std::uint64_t before_reset = controller->GetExchangeCounters().status_queries;
    ASSERT_TRUE(controller->SoftReset());
    ASSERT_TRUE(WaitWritten("\x18"));
    const std::uint64_t resets = controller->GetExchangeCounters().controller_resets;
    Reply(kBanner);
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().controller_resets > resets; }));
    static_assert(CncController::kStatusPollInterval < StatusRequests::kMinLostLimit);
    Poll();
    ReplyRead(kIdleReport);
    EXPECT_EQ(controller->GetExchangeCounters().answered, before_reset) << "counted for the request before the reset";
    // That report came a poll's interval after the older request: the
    // newest's own answer is awaited that long and the margin, in vain.
    still_clock.advance(StatusRequests::kLateMargin);
    Poll();
    ReplyRead(kIdleReport);
    EXPECT_EQ(controller->GetExchangeCounters().answered, before_reset + 2) << "counted for the request gone alone";
    EXPECT_TRUE(poll_until([&] { return controller->CanJog(); })) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ(WrittenSinceCursor(), "") << "only status requests go to the board";
    EXPECT_FALSE(LogHas("response without pending command")) << ::testing::PrintToString(LogTexts());
    controller->Jog(1.0f, 0.0f, 0.0f, 300);
    EXPECT_TRUE(WaitWritten("$J=")) << "the reset is taken: lines go out again";
}

// How the board comes to reset.
enum class BoardReset {
    // Our soft reset.
    SoftReset,
    // A restore of the settings ("$RST=$"): GRBL answers it, then resets.
    Restore,
};

// From our soft reset, or from a line after which the board resets itself,
// until the banner, a report answers a request written before the reset and
// a request written meanwhile may be lost in it: no status request goes out,
// however long the wait. The banner lets the next one out.
class CncControllerNoRequestUntilTheBanner : public CncControllerStopJudgesTheBoard,
                                             public ::testing::WithParamInterface<BoardReset> {};

TEST_P(CncControllerNoRequestUntilTheBanner, TheNextRequestWaitsForTheBanner) {
    ConnectOnStillClock();
    if (GetParam() == BoardReset::SoftReset) {
        ASSERT_TRUE(controller->SoftReset());
        ASSERT_TRUE(WaitWritten("\x18"));
    } else {
        controller->SendMDICommand("$RST=$");
        ASSERT_TRUE(WaitWritten("$RST=$\n"));
        // Unanswered: the board may reset as soon as it answers.
        Pass(CncController::kStatusPollInterval);
        Pass(StatusRequests::kMinLostLimit);
        Reply("[MSG:Restoring defaults]");
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    }
    // Pass() fails on any request written meanwhile.
    Pass(CncController::kStatusPollInterval);
    Pass(StatusRequests::kMinLostLimit);
    EXPECT_EQ(WrittenSinceCursor(), "");

    // The poll is long due: the request goes out as the banner is read.
    const std::size_t asked = Requests();
    Reply(kBanner);
    EXPECT_TRUE(poll_until([&] { return Requests() == asked + 1; }));
}

INSTANTIATE_TEST_SUITE_P(Resets, CncControllerNoRequestUntilTheBanner,
                         ::testing::Values(BoardReset::SoftReset, BoardReset::Restore),
                         [](const ::testing::TestParamInfo<BoardReset>& info) {
                             return info.param == BoardReset::SoftReset ? std::string("SoftReset")
                                                                        : std::string("Restore");
                         });

// A status report the driver cannot read tells nothing of the board, so it
// answers nothing: the stop that waits for a report asked for after its
// hold (the last readable one, made before the hold, showed the machine
// Idle) does not reset on it.
class CncControllerUnreadableReport : public CncControllerStopJudgesTheBoard,
                                      public ::testing::WithParamInterface<const char*> {};

TEST_P(CncControllerUnreadableReport, AnswersNothingTheStopWaitsFor) {
    const std::uint64_t queries = MovesAnsweredAndARequestOnItsWay();
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    ReplyRead(kIdleReport);
    // The request after the hold, answered with a line that cannot be read.
    Poll();
    ASSERT_EQ(controller->GetExchangeCounters().status_queries, queries + 2);
    ReplyRead(GetParam());
    Pass(std::chrono::milliseconds(1));
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "reset on a report that could not be read";
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
    ResetOnceStandingAfterTheHold();
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerUnreadableReport,
                         ::testing::Values("<Hold:1|MPos:2.000,0.0",
                                           "<Hold:1|MPos:2.000,0.000,0.000|FS:300,0<Hold:1|MPos:2.100,0.000,0.000>"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("CutOff") : std::string("TwoRunTogether");
                         });

// A "$" line that GRBL runs only at rest, asked for by hand right after a
// jog was answered: the report that gave the state word back ("Idle") was
// made before the jog began. The line waits for a report asked for after
// the jog's answer that shows the machine at rest; written while the
// machine jogs, GRBL would refuse it (error:8).
class CncControllerManualLineAtRest : public CncControllerStopJudgesTheBoard,
                                      public ::testing::WithParamInterface<const char*> {
protected:
    // Asks for the line as the user does; returns the line as written.
    std::string Ask() {
        const std::string line = GetParam();
        if (line == "$$") {
            EXPECT_TRUE(controller->CanMachineConfiguration());
            controller->RequestMachineConfiguration();
        } else if (line == "$H") {
            EXPECT_TRUE(controller->CanHome());
            controller->Home();
        } else {
            EXPECT_TRUE(controller->CanSendMDICommand());
            controller->SendMDICommand(line);
        }
        return line + "\n";
    }
};

TEST_P(CncControllerManualLineAtRest, WaitsForAReportAskedAfterTheMoveShowingRest) {
    ASSERT_NO_FATAL_FAILURE(JogAnsweredWithAnOlderIdleReport());
    const std::string line = Ask();
    Pass(std::chrono::milliseconds(0));
    EXPECT_EQ(WrittenSinceCursor(), "") << "written on a report made before the jog";
    Poll();
    ReplyRead(kJogReport);
    Pass(std::chrono::milliseconds(0));
    EXPECT_EQ(WrittenSinceCursor(), "") << "written while the machine jogs";
    Poll();
    ReplyRead(kIdleReport);
    ASSERT_TRUE(WaitWritten(line));
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerManualLineAtRest, ::testing::Values("$I", "$$", "$H"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string line = info.param;
                             if (line == "$I") return std::string("BuildInfo");
                             return line == "$$" ? std::string("Settings") : std::string("Homing");
                         });

// The stop sends its hold again only when a report asked for after its last
// hold shows the machine running on. A report made before the hold shows
// Run whatever the board did with the hold: no second hold on it.
TEST_F(CncControllerStopJudgesTheBoard, AReportMadeBeforeTheHoldShowingRunSendsNoSecondHold) {
    const std::uint64_t queries = MovesAnsweredAndARequestOnItsWay();
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    ReplyRead(kRunReport);
    Pass(std::chrono::milliseconds(1));
    EXPECT_EQ(WrittenSinceCursor().find('!'), std::string::npos) << "a hold again on a report made before the hold";
    // The first request after the hold.
    Poll();
    ASSERT_EQ(controller->GetExchangeCounters().status_queries, queries + 2);
    ReplyRead(kHold1Report);
    ResetOnceStandingAfterTheHold();
    EXPECT_EQ(WrittenCount('!'), 1u);
}

// GRBL answers a jog as it starts it. An Idle report asked for before that
// answer does not show the jog at rest: the jog still counts as motion, and
// a stop holds it before its reset.
// A report of its state word alone ("<Jog>"): the parser keeps the state it
// had (here the Idle of the report made before the jog), so the report shows
// nothing and answers nothing. The jog is not confirmed standing on it, and a
// "$" line GRBL runs only at rest still waits.
TEST_F(CncControllerStopJudgesTheBoard, AReportOfAWordAloneConfirmsNothing) {
    ASSERT_NO_FATAL_FAILURE(JogAnsweredWithAnOlderIdleReport());
    controller->SendMDICommand("$I");
    Poll();
    ReplyRead("<Jog>");
    Pass(std::chrono::milliseconds(0));
    EXPECT_EQ(WrittenSinceCursor(), "") << "written on a report that shows nothing";
    EXPECT_TRUE(controller->CanStopJob()) << "the machine may still jog";
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
}

TEST_F(CncControllerStopJudgesTheBoard, AnAnsweredJogWithOnlyAnOlderIdleReportIsHeld) {
    ASSERT_NO_FATAL_FAILURE(JogAnsweredWithAnOlderIdleReport());
    EXPECT_TRUE(controller->CanStopJob()) << "the machine may jog although the last report said Idle";
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
    EXPECT_FALSE(LogHas("Cannot stop")) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "reset before a report after the hold";
    Poll();
    ReplyRead("<Jog|MPos:1.200,0.000,0.000|FS:300,0|TC:0>");
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos) << "reset while the jog slows down";
    Poll();
    Reply(kIdleReport);
    ASSERT_TRUE(WaitWritten("\x18"));
    EXPECT_TRUE(controller->GetStopStatus().hold_completed);
}

}  // namespace
}  // namespace palvorin::test

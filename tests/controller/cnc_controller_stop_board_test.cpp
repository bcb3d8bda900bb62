// The stop judges the machine by what the board does, as its reports and the
// lines it has and has not answered show it, against a scripted board: a
// "$H" queued behind a move, a "$H" behind a line GRBL answers once the moves
// before it have run (it homes, silent), a Home report left from a cycle the
// board has answered, and a reset that never went out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "controller/cnc_controller.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

constexpr const char* kHold1Report = "<Hold:1|MPos:2.000,0.000,0.000|FS:300,0|TC:0>";
constexpr const char* kHold0Report = "<Hold:0|MPos:2.500,0.000,0.000|FS:0,0|TC:0>";
constexpr const char* kHomeReport = "<Home|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
constexpr const char* kAlarmReport = "<Alarm|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";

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
        Reply(kHold0Report);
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

    std::atomic<std::uint64_t> passes_with_news{0};
};

// A "$H" behind a move waits in GRBL's receive buffer; GRBL reads it once it
// has answered the move and refuses it (error:8) at once while the machine
// moves. A stop then is the feed hold it is for any motion: with the "$H"
// queued behind the move, with the move answered and reports since showing
// the machine moving, and in the instant after the move was answered, before
// any report asked for since the "$H" went out (short moves). No clock
// moves: the board cannot have gone silent on the "$H".
enum class QueuedHoming { BehindTheMove, OldestAfterTheMoveWasAnswered, InTheInstantAfterTheMoveWasAnswered };

class CncControllerStopQueuedHoming : public CncControllerStopJudgesTheBoard,
                                      public ::testing::WithParamInterface<QueuedHoming> {};

TEST_P(CncControllerStopQueuedHoming, HoldsTheMovingMachine) {
    ConnectOnStillClock();
    LoadAndStart({"G1 X10 F600", "$H"});
    ASSERT_TRUE(WaitWritten("G1 X10 F600\n$H\n"));
    if (GetParam() != QueuedHoming::InTheInstantAfterTheMoveWasAnswered) {
        // Reports asked for after the "$H" went out show the machine moving.
        ReplyRead(kRunReport);
        ReplyRead(kRunReport);
    }
    if (GetParam() != QueuedHoming::BehindTheMove) {
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 3; }));
    }
    EXPECT_NE(controller->GetBoardActivity(), BoardActivity::Homing);
    EXPECT_FALSE(controller->IsHoming());
    controller->StopJob();
    HoldTakenThenStanding();
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerStopQueuedHoming,
                         ::testing::Values(QueuedHoming::BehindTheMove, QueuedHoming::OldestAfterTheMoveWasAnswered,
                                           QueuedHoming::InTheInstantAfterTheMoveWasAnswered),
                         [](const ::testing::TestParamInfo<QueuedHoming>& info) {
                             switch (info.param) {
                             case QueuedHoming::BehindTheMove:
                                 return std::string("BehindTheMove");
                             case QueuedHoming::OldestAfterTheMoveWasAnswered:
                                 return std::string("OldestAfterTheMoveWasAnswered");
                             case QueuedHoming::InTheInstantAfterTheMoveWasAnswered:
                                 return std::string("InTheInstantAfterTheMoveWasAnswered");
                             }
                             return std::string();
                         });

// GRBL answers a dwell and a spindle or coolant change only once the moves
// before them have run, and homes a "$H" it reads then, answering no status
// request until the cycle has ended. The controller takes it for homing once
// a status request asked for since the "$H" became the oldest line has gone
// unanswered for longer than GRBL takes to answer one; until then the board
// does what its last report shows, and a stop begins with the hold. The
// clock is moved by hand: every status request is one the test sends.
class CncControllerHomingBehindALineThatWaits : public CncControllerStopJudgesTheBoard,
                                                public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ConnectOnStillClock();
        LoadAndStart({"G1 X10 F600", GetParam(), "$H"});
        ASSERT_TRUE(WaitWritten(std::string("G1 X10 F600\n") + GetParam() + "\n$H\n"));
        ReplyRead(kRunReport);
        // The move, then the line that waited for it to run: the "$H" is
        // the oldest line, and GRBL homes.
        Reply("ok");
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 3; }));
    }
};

// A stop in the instant after the board answered the line that waited: the
// hold (which a homing ignores), then the reset as soon as the status
// request has gone unanswered for longer than the board takes to answer one,
// with the homing note.
TEST_P(CncControllerHomingBehindALineThatWaits, AStopHoldsThenResetsOnceTheBoardShowsItHomes) {
    EXPECT_FALSE(controller->IsHoming()) << "GRBL may still refuse the $H";
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    Poll();
    Pass(CncController::kStatusAnswerTime);
    EXPECT_FALSE(controller->IsHoming()) << "the board may still answer the status request";
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos);
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);

    Pass(std::chrono::milliseconds(1));
    ExpectHomingStopped();
}

// A board that answers the first status request before it reads the "$H"
// (GRBL built for a PC parses a line only after its next report): that
// answer tells nothing of the homing after it; the next request, unanswered,
// does. The cycle's end (Home, then "ok") ends it.
TEST_P(CncControllerHomingBehindALineThatWaits, TheBoardsSilenceIsJudgedAfterItsLastAnswer) {
    Poll();
    ReplyRead(kIdleReport);
    Pass(CncController::kStatusAnswerTime + std::chrono::milliseconds(40));
    EXPECT_EQ(controller->GetBoardActivity(), BoardActivity::Idle);

    Poll();
    Pass(CncController::kStatusAnswerTime + std::chrono::milliseconds(1));
    EXPECT_EQ(controller->GetBoardActivity(), BoardActivity::Homing);
    // Still homing for as long as the board stays silent.
    Poll();
    Pass(std::chrono::milliseconds(1));
    EXPECT_TRUE(controller->IsHoming());

    ReplyRead(kHomeReport);
    EXPECT_TRUE(controller->IsHoming()) << "Home, for a homing the board has not answered";
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_FALSE(controller->IsHoming());
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerHomingBehindALineThatWaits,
                         ::testing::Values("G4 P0.5", "M5", "M8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string line = info.param;
                             if (line.starts_with("G4")) return std::string("Dwell");
                             return line == "M5" ? std::string("SpindleStop") : std::string("CoolantOn");
                         });

// A stop while a spindle stop waits for the move before it to run, with a
// "$H" behind it: its hold drops the lines in flight from the stream, but the
// board still holds them and answers them in order.
class CncControllerStopBehindASpindleStop : public CncControllerStopJudgesTheBoard {
protected:
    void SetUp() override {
        ConnectOnStillClock();
        LoadAndStart({"G1 X10 F600", "M5", "$H"});
        ASSERT_TRUE(WaitWritten("G1 X10 F600\nM5\n$H\n"));
        ReplyRead(kRunReport);
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 6; }));
        controller->StopJob();
        ASSERT_TRUE(WaitWritten("!"));
    }
};

// The hold went out as the board answered the spindle stop and read the
// "$H" (its "ok" was on its way): the board homes and ignores the hold. Once
// it has answered the spindle stop and gone silent on the "$H", it is reset
// with the homing note.
TEST_F(CncControllerStopBehindASpindleStop, AHomingTheBoardBeganAsTheHoldWentOutIsResetOnceItShows) {
    Reply("ok");
    Pass(std::chrono::milliseconds(0));
    Poll();
    Pass(CncController::kStatusAnswerTime);
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos);
    Pass(std::chrono::milliseconds(1));
    ExpectHomingStopped();
}

// The hold reached the board first: GRBL holds inside the spindle stop's wait
// and answers its status requests; it would read the "$H" only once resumed.
// The machine is reset standing, with nothing of homing.
TEST_F(CncControllerStopBehindASpindleStop, AHoldTheBoardTookBeforeItReadTheHomingLineEndsStanding) {
    Poll();
    ReplyRead(kHold1Report);
    Pass(CncController::kStatusAnswerTime + std::chrono::milliseconds(1));
    EXPECT_EQ(WrittenSinceCursor().find('\x18'), std::string::npos);
    Poll();
    Reply(kHold0Report);
    ASSERT_TRUE(WaitWritten("\x18"));
    const StopStatus status = controller->GetStopStatus();
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(status.homing_stopped);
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

}  // namespace
}  // namespace palvorin::test

// The stop judges the machine by what the board does, as its reports and the
// lines it has and has not answered show it, against a scripted board: a
// "$H" queued behind a move, a Home report left from a cycle the board has
// answered, and a reset that never went out.

#include <gtest/gtest.h>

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
};

// A "$H" behind a move waits in GRBL's receive buffer; GRBL takes it only
// once the move is planned and refuses it (error:8) while the machine moves.
// A stop then is the feed hold it is for any motion: with the "$H" queued
// behind the move, and with the move answered and the "$H" the oldest line
// while reports since it went out show the machine moving.
class CncControllerStopQueuedHoming : public CncControllerStopJudgesTheBoard,
                                      public ::testing::WithParamInterface<bool> {};

TEST_P(CncControllerStopQueuedHoming, HoldsTheMovingMachine) {
    const bool move_answered = GetParam();
    ConnectIdle();
    LoadAndStart({"G1 X10 F600", "$H"});
    ASSERT_TRUE(WaitWritten("G1 X10 F600\n$H\n"));
    // Reports asked for after the "$H" went out show the machine moving.
    ReplyRead(kRunReport);
    ReplyRead(kRunReport);
    if (move_answered) {
        Reply("ok");
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 3; }));
    }
    EXPECT_EQ(controller->GetBoardActivity(), BoardActivity::Moving);
    EXPECT_FALSE(controller->IsHoming());
    controller->StopJob();
    HoldTakenThenStanding();
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerStopQueuedHoming, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OldestAfterTheMoveWasAnswered")
                                               : std::string("BehindTheMove");
                         });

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

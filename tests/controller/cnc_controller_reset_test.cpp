// What the controller's resets keep and drop, and the catalogue keys its log
// rows carry, against a scripted board.

#include <gtest/gtest.h>

#include <cstring>

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

enum class Cause { Alarm, SoftReset, ControllerReset };

struct CompletionCase {
    const char* name;
    Cause cause;
    // The finished job's time is still reported after the reset.
    bool keeps_completion;
    // A stop is still needed before the next start.
    bool halted;
};

void PrintTo(const CompletionCase& c, std::ostream* out) { *out << c.name; }

class CncControllerResetAfterJob : public ScriptedBoard, public ::testing::WithParamInterface<CompletionCase> {};

// Only an alarm keeps the report of a job that completed before it.
TEST_P(CncControllerResetAfterJob, KeepsOrDropsTheUnreportedCompletion) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\n"));
    Reply("ok");
    Reply(kRunReport);
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return !controller->CanPauseJob(); }));

    switch (GetParam().cause) {
    case Cause::Alarm:
        Reply("ALARM:1");
        ASSERT_TRUE(WaitLog("ALARM:1"));
        break;
    case Cause::SoftReset:
        controller->SoftReset();
        ASSERT_TRUE(WaitWritten("\x18"));
        break;
    case Cause::ControllerReset:
        Reply("Grbl 1.1h ['$' for help]");
        ASSERT_TRUE(WaitLog("Grbl 1.1h"));
        break;
    }
    double seconds = -1.0;
    EXPECT_EQ(controller->ConsumeJobCompletion(seconds), GetParam().keeps_completion);
    if (GetParam().keeps_completion) {
        EXPECT_GE(seconds, 0.0);
    }
    EXPECT_FALSE(controller->ConsumeJobCompletion(seconds)) << "once per job";
    EXPECT_EQ(controller->CanStopJob(), GetParam().halted);
}

INSTANTIATE_TEST_SUITE_P(Causes, CncControllerResetAfterJob,
                         ::testing::Values(CompletionCase{"Alarm", Cause::Alarm, true, true},
                                           CompletionCase{"SoftReset", Cause::SoftReset, false, false},
                                           CompletionCase{"ControllerReset", Cause::ControllerReset, false, false}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) { return info.param.name; });

using CncControllerSoftReset = ScriptedBoard;

// GRBL answers a status query written before a soft reset ahead of the
// reset's banner: that report tells of the machine before the reset. Taken
// as the present it would make the controller idle and ready, and a command
// written then would be dropped from its books by the banner while the
// firmware runs it.
TEST_F(CncControllerSoftReset, AReportAheadOfTheBannerDoesNotMakeTheMachineReady) {
    ConnectIdle();
    ASSERT_TRUE(controller->SoftReset());
    ASSERT_TRUE(WaitWritten("\x18"));
    const std::uint64_t reports = controller->GetExchangeCounters().status_reports;
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().status_reports > reports; }));
    EXPECT_EQ(controller->GetState().state, "Connecting");
    EXPECT_FALSE(controller->CanSendMDICommand());

    Reply("Grbl 1.1h ['$' for help]");
    Reply(kIdleReport);
    EXPECT_TRUE(poll_until([&] { return controller->CanSendMDICommand(); }));
}

// A board that prints no banner after a reset is believed again once the
// reset's limit has passed.
TEST_F(CncControllerSoftReset, WithoutABannerReportsCountAgainAfterTheResetLimit) {
    ConnectIdle();
    const auto reset_at = clock.now();
    ASSERT_TRUE(controller->SoftReset());
    ASSERT_TRUE(poll_until([&] {
        Reply(kIdleReport);
        return controller->GetState().state == "Idle";
    }));
    EXPECT_GE(clock.now() - reset_at, CncController::kStopResetLimit);
}

// GRBL answers a restore ("$RST=#") and then resets itself: a job line
// written before its banner would reach a board that is resetting (lost, or
// cut to a tail it runs). Nothing goes out until the banner, however late it
// comes: status requests resume once its wait has passed, lines do not; and
// the reset ends the job.
TEST_F(CncControllerSoftReset, AJobLineBehindARestoreWaitsForTheBannerHoweverLate) {
    ConnectIdle();
    LoadAndStart({"G21", "$RST=#", "G1 X1 F100"});
    ASSERT_TRUE(WaitWritten("G21\n"));
    Reply("ok");
    // GRBL restores only at rest: a report asked for after the answer shows it.
    ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return Written().find("$RST=#\n", cursor_) != std::string::npos; }));
    ASSERT_TRUE(WaitWritten("$RST=#\n"));
    const std::size_t asked = Requests();
    Reply("ok");
    // Past the banner's wait: requests go out again, unanswered.
    ASSERT_TRUE(poll_until([&] { return Requests() >= asked + 2; })) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ(WrittenSinceCursor(), "") << "written before the banner";

    Reply("Grbl 1.1h ['$' for help]");
    ASSERT_TRUE(WaitLog("Grbl 1.1h"));
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    EXPECT_FALSE(controller->CanPauseJob()) << "the reset ended the job";
    EXPECT_EQ(Written().find("G1 X1"), std::string::npos);
}

using CncControllerStopHoming = ScriptedBoard;

// A board that reports Home after the stop's hold (homing begun from the
// touch screen, or a firmware that reports while it homes): the hold is no
// use there, and the reset goes out with that report.
TEST_F(CncControllerStopHoming, AHomeReportAfterTheHoldResetsAtOnce) {
    ConnectIdle();
    Reply(kRunReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Run"; }));
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Holding);
    Reply("<Home|MPos:0.000,0.000,0.000|FS:0,0|TC:0>");
    ASSERT_TRUE(WaitWritten("\x18"));
    EXPECT_EQ(controller->GetStopStatus().phase, StopPhase::Resetting);
    EXPECT_TRUE(controller->GetStopStatus().homing_stopped);
    EXPECT_EQ(WrittenSinceCursor().find('!'), std::string::npos) << "no hold sent again";
    EXPECT_TRUE(LogHas("homing was stopped, the machine must be homed again")) << ::testing::PrintToString(LogTexts());
}

using CncControllerLogKeys = ScriptedBoard;

// Readers recognise the controller's notes by key: every row says whether it
// is a note (and which) or machine text.
TEST_F(CncControllerLogKeys, NotesCarryTheirKeyAndMachineRowsSayTheyAreText) {
    controller->StartJob();
    ConnectIdle();
    controller->PauseJob();

    const std::string not_connected = Tf("log.start_not_connected");
    const std::string not_running = Tf("log.pause_not_running");
    int notes = 0;
    bool build_query = false;
    for (const ControllerLogEntry& row : controller->GetLogEntries()) {
        ASSERT_NE(row.key, nullptr) << row.text;
        const std::string_view key = row.key;
        if (row.text.ends_with(not_connected)) {
            EXPECT_EQ(key, "log.start_not_connected");
            ++notes;
        } else if (row.text.ends_with(not_running)) {
            EXPECT_EQ(key, "log.pause_not_running");
            ++notes;
        } else {
            EXPECT_EQ(key, ControllerLogEntry::kMachineText) << row.text;
            if (row.text.ends_with(">> $I")) build_query = true;
        }
    }
    EXPECT_EQ(notes, 2);
    EXPECT_TRUE(build_query);
}

}  // namespace
}  // namespace palvorin::test

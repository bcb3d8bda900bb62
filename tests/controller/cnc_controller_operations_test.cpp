// Machine operations and gates of CncController, against a scripted board.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using CncControllerOperations = ScriptedBoard;

// One firmware identity, as the board's version and options lines, with the override bytes the
// controller may write to such a board. The name also becomes the suffix of the test's name, so it
// must be unique and hold nothing but letters, digits and underscores.
struct OverrideCase {
    const char* name;
    const char* version;
    const char* options;
    bool feed_written;
    bool spindle_written;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const OverrideCase& c, std::ostream* out) { *out << c.name; }

// TEST_P needs a fixture that is a test and also carries a parameter. ScriptedBoard already brings
// the first half, so the class adds WithParamInterface and not TestWithParam, which would bring in
// a second test base.
class CncControllerOverrides : public ScriptedBoard, public ::testing::WithParamInterface<OverrideCase> {};

// In GRBL 1.1, 0x91 raises the feed override and 0x9A the spindle override. Both are sent in each
// case, so one run shows which of the two the firmware's answers have opened.
TEST_P(CncControllerOverrides, OverrideBytesNeedConfirmedSupport) {
    const OverrideCase& c = GetParam();
    ConnectIdle(c.version, c.options);
    controller->SendRealtimeCmd(0x91);
    controller->SendRealtimeCmd(0x9A);
    SettlePasses();
    const std::string written = WrittenSinceCursor();
    EXPECT_EQ(written.find('\x91') != std::string::npos, c.feed_written);
    EXPECT_EQ(written.find('\x9A') != std::string::npos, c.spindle_written);
    // Each refused byte must leave a row of its own: Grbl09 gives 1 + 1 = 2, the variable spindle
    // 0 + 0 = 0, the fixed spindle 0 + 1 = 1. The exact count also catches a byte that is written
    // and still logged as blocked.
    const int blocked = (c.feed_written ? 0 : 1) + (c.spindle_written ? 0 : 1);
    int rows = 0;
    for (const std::string& row : LogTexts()) {
        if (row == "<< Override command blocked: corresponding GRBL 1.1 realtime override support is not confirmed.") {
            ++rows;
        }
    }
    EXPECT_EQ(rows, blocked);
}

// The cases differ in one thing at a time. Grbl09 has the same options as the second case, so the
// version alone closes both overrides there; the third has the second's version, so the missing V
// in its options alone closes the spindle override.
INSTANTIATE_TEST_SUITE_P(
    Firmware, CncControllerOverrides,
    ::testing::Values(OverrideCase{"Grbl09", "[VER:0.9j.20160303:]", "[OPT:V,15,128]", false, false},
                      OverrideCase{"Grbl11VariableSpindle", "[VER:1.1h.20190825:]", "[OPT:V,15,128]", true, true},
                      OverrideCase{"Grbl11FixedSpindle", "[VER:1.1h.20190825:]", "[OPT:N,15,128]", true, false}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

// Bad settings are turned down inside the call itself: the result and the log row are read
// straight after it, with no polling. State 3 is the failed state.
TEST_F(CncControllerOperations, InvalidProbeSettingsFailAtOnce) {
    ConnectIdle();
    // Each pair spoils one value and keeps the other usable: zero thickness, negative travel, NaN
    // thickness, infinite travel. NaN matters because it compares false with any number, so a
    // plain "less than or equal to zero" check would let it pass.
    for (const auto& [thickness, travel] : std::vector<std::pair<float, float>>{{0.0f, 10.0f}, {1.0f, -1.0f},
                                                                                 {NAN, 5.0f}, {1.0f, INFINITY}}) {
        controller->ZProbe(thickness, travel);
        EXPECT_EQ(controller->GetZProbeResult().state, 3);
        EXPECT_EQ(controller->GetZProbeResult().message, "Invalid probe plate thickness or maximum travel.");
        EXPECT_EQ(LogTexts().back(), "<< Invalid probe plate thickness or maximum travel.");
    }
    // A refusal must leave no trace on the board or in the gates: nothing goes out, and a new
    // probe with proper settings may start at once.
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "");
    EXPECT_TRUE(controller->CanZProbe());
}

// The result goes from 1 (running) to 2 (completed), and back to 0 on a reset. Two things are
// needed for completion, in this order: the answer to the last line, then a report of Idle.
TEST_F(CncControllerOperations, ProbeSequenceCompletesOnIdleAfterTheLastAcknowledgement) {
    ConnectIdle();
    controller->ZProbe(0.5f, 20.0f);
    EXPECT_EQ(controller->GetState().state, "Run");
    // Travel 20 gives the fast approach Z-20.000. The tool then backs off 1 mm and probes 2 mm
    // down slowly, reaching at most 1 mm below the first contact. G10 L20 makes the contact point
    // read 0.500, the plate's thickness. All moves are relative under G91, so the closing G90 is
    // needed to bring absolute positioning back.
    const std::vector<std::string> expected = {"G21", "G91", "G38.2 Z-20.000 F100", "G0 Z1", "G38.2 Z-2 F10",
                                               "G10 P0 L20 Z0.500", "G0 Z5", "G90"};
    for (const std::string& line : expected) {
        ASSERT_TRUE(WaitWritten(line + "\n")) << line;
        EXPECT_EQ(controller->GetZProbeResult().state, 1);
        Reply("ok");
    }
    // An "ok" says that GRBL has taken a line, not that its motion is over: with every line
    // answered, the G0 Z5 retract may still be running.
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_EQ(controller->GetZProbeResult().state, 1) << "completion waits for Idle";
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetZProbeResult().state == 2; }));
    EXPECT_EQ(controller->GetZProbeResult().message, "Z probing completed.");
    EXPECT_TRUE(controller->HasZProbeCalibration());
    // Zeroing X and Y leaves the probed Z origin as it was, so the calibration stands. Zeroing Z
    // replaces that origin, and the flag drops within the call, before the board answers.
    controller->SetZero("XY");
    EXPECT_TRUE(controller->HasZProbeCalibration());
    ASSERT_TRUE(WaitWritten("G10 P0 L20 X0 Y0\n"));
    // The answer has to come before the next SetZero: while the G10 line is pending the gate is
    // closed, and the Z call would be skipped with the calibration still standing.
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->CanSetZero(); }));
    controller->SetZero("Z");
    EXPECT_FALSE(controller->HasZProbeCalibration());
    controller->ResetZProbeResult();
    EXPECT_EQ(controller->GetZProbeResult().state, 0);
}

// The very first of the eight lines is refused. Going on would run the probing moves without the
// units they rely on, so the other seven must not reach the board.
TEST_F(CncControllerOperations, RejectedProbeCommandDropsTheRestOfTheSequence) {
    ConnectIdle();
    controller->ZProbe(1.0f, 10.0f);
    ASSERT_TRUE(WaitWritten("G21\n"));
    Reply("error:9");
    ASSERT_TRUE(poll_until([&] { return controller->GetZProbeResult().state == 3; }));
    EXPECT_EQ(controller->GetZProbeResult().message, "GRBL rejected a Z probe command: error:9");
    EXPECT_TRUE(LogHas("<< Blocking command failed: error:9"));
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "");
}

// After a probe alarm the stream is halted; unlocking must still reach the
// board instead of blocking every later command.
TEST_F(CncControllerOperations, UnlockAfterAProbeAlarmIsWritten) {
    ConnectIdle();
    controller->ZProbe(1.0f, 10.0f);
    // Answering the two setup lines leaves the probing move as the command in progress when the
    // alarm arrives.
    for (const char* line : {"G21\n", "G91\n"}) {
        ASSERT_TRUE(WaitWritten(line));
        Reply("ok");
    }
    ASSERT_TRUE(WaitWritten("G38.2 Z-10.000 F100\n"));
    // ALARM:5 is GRBL's report of a probe that met nothing within its travel; the 0 that ends the
    // PRB line says the same, and Z stands at -10.000, the full travel asked for. The "ok" follows
    // the alarm, which has already ended the probe, so it must be absorbed without being matched
    // to a command.
    peer.write("ALARM:5\r\n[PRB:0.000,0.000,-10.000:0]\r\nok\r\n<Alarm|MPos:0.000,0.000,-10.000|FS:0,0|TC:0>\r\n");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; }));
    EXPECT_EQ(controller->GetZProbeResult().state, 3);
    EXPECT_EQ(controller->GetZProbeResult().message, "Z probing stopped with ALARM:5");
    EXPECT_FALSE(LogHas("response without pending command")) << "the probe's late answer belongs to no command";
    EXPECT_FALSE(controller->CanStartJob());

    ASSERT_TRUE(controller->CanUnlock());
    controller->Unlock();
    ASSERT_TRUE(WaitWritten("$X\n"));
    // The message line acknowledges nothing; the "ok" settles the $X, and the Idle report then
    // replaces the Alarm state. The wait below needs both before homing is asked for.
    Reply("[MSG:Caution: Unlocked]");
    Reply("ok");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanHome(); }));
    controller->Home();
    EXPECT_EQ(controller->GetState().state, "Home");
    // The probe's move was answered: the homing line waits for a report
    // asked for since that shows the machine standing.
    ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return Written().find("$H\n", cursor_) != std::string::npos; }));
    ASSERT_TRUE(WaitWritten("$H\n"));
}

// An alarm halts the job phase even without a job; once unlocked, a new
// load ends the halt and the program can start.
TEST_F(CncControllerOperations, AProgramLoadsAfterAnAlarmIsUnlocked) {
    // The alarm comes with a program loaded but not started, so the halt cannot be put down to a
    // running job.
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G0 X1"}));
    ASSERT_TRUE(controller->CanStartJob());
    Reply("ALARM:9");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; }));
    EXPECT_FALSE(controller->CanStartJob());
    ASSERT_TRUE(UnlockAnswered());
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->GetState().state == "Idle"; }));
    EXPECT_FALSE(controller->CanStartJob()) << "the halted program is not started again as it was";
    ASSERT_TRUE(controller->CanLoadGCode());
    // The new program has two lines where the old had one, so the count of 2 shows that it
    // replaced the halted program and was not added to it.
    controller->LoadGCode(ProgramFile({"G0 X2", "G0 X3"}));
    EXPECT_EQ(controller->GetJobLineCount(), 2u);
    EXPECT_TRUE(controller->CanStartJob());
    EXPECT_TRUE(controller->CanJog());
}

// Comments and outer blanks are stripped but letter case is kept: "$h" goes out in lower case and
// is still recognised as homing. The state text follows the kind of line as soon as it is
// accepted: Run for a move, Home for homing, while "$$" leaves Idle.
TEST_F(CncControllerOperations, ManualCommandsArePreparedAndSetTheStateText) {
    struct Case {
        const char* input;
        const char* written;
        const char* state;
    };
    ConnectIdle();
    for (const Case& c : {Case{"G0 X1 ; move", "G0 X1\n", "Run"}, Case{"$h", "$h\n", "Home"},
                          Case{"  $$ ", "$$\n", "Idle"}}) {
        ASSERT_TRUE(controller->CanSendMDICommand()) << c.input;
        controller->SendMDICommand(c.input);
        EXPECT_EQ(controller->GetState().state, c.state) << c.input;
        // A "$" line GRBL runs only at rest waits for a report asked for
        // after the move before it was answered.
        ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return Written().find(c.written, cursor_) != std::string::npos; }))
            << c.input;
        ASSERT_TRUE(WaitWritten(c.written)) << c.input;
        // Each case must be settled fully before the next one, since the gate at the top of the
        // loop opens only with nothing pending and the machine at rest.
        Reply("ok");
        Reply(kIdleReport);
        ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanSendMDICommand(); }));
    }
}

TEST_F(CncControllerOperations, ManualCommandsThatCannotBeWrittenSafelyAreRefused) {
    ConnectIdle();
    // Four reasons to refuse: nothing is left once the comment is stripped; "!" and 0x18 are
    // realtime commands that GRBL picks out of the stream wherever they stand, here a feed hold
    // and a soft reset; and 4 + 130 = 134 characters are more than GRBL's 128-byte receive buffer
    // holds.
    for (const std::string& text : {std::string("(only a comment)"), std::string("G1 X1 ! F10"),
                                    std::string("G1 X1\x18"), std::string("G1 X") + std::string(130, '1')}) {
        controller->SendMDICommand(text);
        EXPECT_EQ(LogTexts().back(), "<< MDI skipped: machine is busy or command buffers are not clear.");
    }
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "");
}

TEST_F(CncControllerOperations, JogAndJogCancel) {
    ConnectIdle();
    // The Y distance is 0, so the jog line leaves that axis out altogether. The state reads Jog
    // from the call on, without waiting for a report.
    controller->Jog(10.0f, 0.0f, -0.5f, 1000);
    EXPECT_EQ(controller->GetState().state, "Jog");
    ASSERT_TRUE(WaitWritten("$J=G91 X10 Z-0.5 F1000\n"));
    EXPECT_FALSE(controller->CanJog()) << "until the jog is acknowledged";
    controller->Jog(1.0f, 0.0f, 0.0f, 1000);
    EXPECT_EQ(LogTexts().back(), "<< Jog skipped: machine must be idle and command buffers must be clear.");
    EXPECT_TRUE(controller->CanJogCancel());
    // The cancel is a single realtime byte, 0x85, that needs no place in the line queue. It can
    // therefore go out while the jog line is still unanswered, which is when it is needed.
    controller->JogCancel();
    ASSERT_TRUE(WaitWritten("\x85"));
    EXPECT_TRUE(LogHas(">> Jog cancel"));
    controller->Jog(NAN, 0.0f, 0.0f, 1000);
    EXPECT_EQ(LogTexts().back(), "<< Jog skipped: machine must be idle and command buffers must be clear.");
}

TEST_F(CncControllerOperations, SpindleSwitching) {
    ConnectIdle();
    // Asking for the state the spindle is already in returns false and adds no row to the log,
    // unlike a refusal, which is logged.
    const std::size_t rows = LogTexts().size();
    EXPECT_FALSE(controller->SetSpindleEnabled(false, 0)) << "already off";
    EXPECT_EQ(LogTexts().size(), rows);

    // The requested 30000 goes out as S24000, so the speed is capped. The spindle counts as on
    // once the call accepts the request, before the board has answered.
    EXPECT_TRUE(controller->SetSpindleEnabled(true, 30000));
    EXPECT_TRUE(controller->IsSpindleEnabled());
    ASSERT_TRUE(WaitWritten("M3 S24000\n"));
    EXPECT_FALSE(controller->SetSpindleEnabled(true, 1000)) << "already on";
    EXPECT_FALSE(controller->CanLaserControl());
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));

    // The firmware refuses the M5: the spindle is reported as turning again.
    EXPECT_TRUE(controller->SetSpindleEnabled(false, 0));
    EXPECT_FALSE(controller->IsSpindleEnabled());
    ASSERT_TRUE(WaitWritten("M5\n"));
    Reply("error:9");
    ASSERT_TRUE(poll_until([&] { return controller->IsSpindleEnabled(); }));

    // The flag turning back to on does not by itself show that the buffers are clear, and the next
    // switch needs them clear. Without this wait the second M5 could be refused.
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_TRUE(controller->SetSpindleEnabled(false, 0));
    ASSERT_TRUE(WaitWritten("M5\n"));
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_FALSE(controller->IsSpindleEnabled());
}

// Switching the spindle off during a job would queue the M5 behind the job,
// where it is never written: the spindle would be reported off while it
// turns. It is refused instead, and the job goes on.
TEST_F(CncControllerOperations, SpindleOffIsRefusedWhileAJobStreams) {
    ConnectIdle();
    ASSERT_TRUE(controller->SetSpindleEnabled(true, 12000));
    ASSERT_TRUE(WaitWritten("M3 S12000\n"));
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    LoadAndStart({"G1 X1 F100", "G1 X2", "G1 X3"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\n"));

    EXPECT_FALSE(controller->SetSpindleEnabled(false, 0));
    EXPECT_TRUE(controller->IsSpindleEnabled());
    EXPECT_EQ(LogTexts().back(),
              "<< Spindle control skipped: machine must be connected and idle, with laser off and clear command "
              "buffers.");
    // One answer for each of the three job lines, then the Idle report that lets the job complete.
    // A stray M5 in the queue would hold up this completion.
    for (int i = 0; i < 3; ++i) Reply("ok");
    Reply(kIdleReport);
    double seconds = 0;
    ASSERT_TRUE(poll_until([&] { return controller->ConsumeJobCompletion(seconds); })) << "the job did not stall";
    EXPECT_EQ(WrittenSinceCursor().find("M5"), std::string::npos);

    // In a hold the firmware would keep the M5 until the motion resumes.
    Reply("<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|TC:0>");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Hold:0"; }));
    EXPECT_FALSE(controller->SetSpindleEnabled(false, 0));
    EXPECT_TRUE(controller->IsSpindleEnabled());
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    // The refusals above have not changed what the controller believes about the spindle, so the
    // same request succeeds once the machine is at rest.
    EXPECT_TRUE(controller->SetSpindleEnabled(false, 0));
    ASSERT_TRUE(WaitWritten("M5\n"));
}

TEST_F(CncControllerOperations, FrameTracesTheProgramBounds) {
    ConnectIdle();
    EXPECT_FALSE(controller->Frame());
    EXPECT_EQ(LogTexts().back(),
              "<< Frame skipped: machine must be idle, loaded bounds must exist, and command buffers must be clear.");
    // The bounds are X 0 to 100 and Y -5 to 50. The frame starts at the lower left corner, visits
    // the other three and returns to the first: five moves behind one G90.
    controller->LoadGCode(ProgramFile({"G0 X0 Y-5", "G1 X100 Y50 F500"}));
    ASSERT_TRUE(controller->Frame());
    EXPECT_EQ(controller->GetFrameResult(), 1);
    // The six moves take 129 bytes: the last waits for room in the window.
    ASSERT_TRUE(WaitWritten("G90\nG0 X0.000000 Y-5.000000\nG0 X100.000000 Y-5.000000\n"
                            "G0 X100.000000 Y50.000000\nG0 X0.000000 Y50.000000\n"));
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "");
    // The first five lines take 4 + 24 + 26 + 26 + 24 = 104 bytes, and the last needs 24 more.
    // This answer frees the 4 bytes of G90, and 100 + 24 = 124 bytes fit.
    Reply("ok");
    ASSERT_TRUE(WaitWritten("G0 X0.000000 Y-5.000000\n"));
    for (int i = 0; i < 5; ++i) Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_EQ(controller->GetFrameResult(), 1);
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetFrameResult() == 2; }));
    controller->ResetFrameResult();
    EXPECT_EQ(controller->GetFrameResult(), 0);
}

TEST_F(CncControllerOperations, FailedFramingMoveDropsTheRest) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G0 X0 Y0", "G1 X10 Y10 F500"}));
    ASSERT_TRUE(controller->Frame());
    ASSERT_TRUE(WaitWritten("G0 X0.000000 Y0.000000\n"));
    // The "ok" answers G90, so the error falls on the first move.
    Reply("ok");
    Reply("error:15");
    ASSERT_TRUE(poll_until([&] { return controller->GetFrameResult() == 3; }));
    // These six lines come to 123 bytes and fit the window together, so the four behind the failed
    // move are already with the board, which still answers them. Those answers must be counted to
    // empty the window, yet must not turn the failure into a success.
    for (int i = 0; i < 4; ++i) Reply("ok");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanFrame(); }));
    EXPECT_EQ(controller->GetFrameResult(), 3) << "later answers do not complete a failed frame";
}

TEST_F(CncControllerOperations, ConfigurationReadBuildsTheExportText) {
    ConnectIdle();
    controller->RequestMachineConfiguration();
    EXPECT_EQ(controller->GetMachineConfigurationResult().state, 1);
    ASSERT_TRUE(WaitWritten("$$\n"));
    // The settings arrive as 0, 110, 32. The export text keeps that order, while the parsed list
    // is sorted by number, which puts 110 at index 2 below. The message line appears in neither.
    for (const char* line : {"$0=10", "$110=5000.000", "$32=1", "[MSG:irrelevant]", "ok"}) Reply(line);
    ASSERT_TRUE(poll_until([&] { return controller->GetMachineConfigurationResult().state == 2; }));
    const MachineConfigurationResult result = controller->GetMachineConfigurationResult();
    EXPECT_EQ(result.operation, 1);
    EXPECT_EQ(result.processed, 1);
    EXPECT_TRUE(result.error.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It stops before the export time, which changes from run to run; the next check picks up
    // after it.
    EXPECT_EQ(result.text.rfind("# Brenvia Control GRBL machine configuration\n# Exported: ", 0), 0u);
    EXPECT_NE(result.text.find("\n# Port: " + peer.path() + "\n# Baudrate: 115200\n\n$0=10\n$110=5000.000\n$32=1\n"),
              std::string::npos);
    ASSERT_EQ(result.settings.size(), 3u);
    EXPECT_EQ(result.settings[2].number, 110);
    EXPECT_EQ(result.settings[2].value, "5000.000");
}

// An "ok" alone does not make a read successful: with no setting line before it the result is
// failed and the text stays empty, so there is no header without content to export.
TEST_F(CncControllerOperations, ConfigurationReadWithoutSettingsFails) {
    ConnectIdle();
    controller->RequestMachineConfiguration();
    ASSERT_TRUE(WaitWritten("$$\n"));
    Reply("[MSG:nothing here]");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetMachineConfigurationResult().state == 3; }));
    EXPECT_EQ(controller->GetMachineConfigurationResult().error, "GRBL returned no machine configuration entries.");
    EXPECT_TRUE(controller->GetMachineConfigurationResult().text.empty());
}

// A refused setting does not stop the ones after it. It still counts as processed, hence 3 of 3,
// but the whole write ends as failed, and the error names the line along with the board's answer.
TEST_F(CncControllerOperations, ConfigurationWriteGoesOnPastAFailedSetting) {
    ConnectIdle();
    controller->WriteMachineConfiguration({{0, "10"}, {110, "5000"}, {32, "1"}});
    ASSERT_TRUE(WaitWritten("$0=10\n"));
    Reply("ok");
    ASSERT_TRUE(WaitWritten("$110=5000\n"));
    Reply("error:2");
    ASSERT_TRUE(WaitWritten("$32=1\n"));
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetMachineConfigurationResult().state == 3; }));
    const MachineConfigurationResult result = controller->GetMachineConfigurationResult();
    EXPECT_EQ(result.processed, 3);
    EXPECT_EQ(result.total, 3);
    EXPECT_EQ(result.error, "$110=5000: error:2");
}

TEST_F(CncControllerOperations, ConfigurationWriteValidatesBeforeQueueing) {
    ConnectIdle();
    // The first setting is valid and the second is not, as "1.0" is neither 0 nor 1. The whole
    // list is checked before anything is queued, so $0=10 is held back too and the machine is not
    // left half configured.
    controller->WriteMachineConfiguration({{0, "10"}, {32, "1.0"}});
    const MachineConfigurationResult result = controller->GetMachineConfigurationResult();
    EXPECT_EQ(result.state, 3);
    EXPECT_EQ(result.operation, 2);
    EXPECT_EQ(result.error, "$32: Boolean settings accept only 0 or 1");
    controller->WriteMachineConfiguration({});
    EXPECT_EQ(LogTexts().back(), "<< Configuration export skipped: machine is busy or disconnected.");
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "");
    controller->ResetMachineConfigurationResult();
    EXPECT_EQ(controller->GetMachineConfigurationResult().state, 0);
}

// A soft reset makes GRBL drop its received lines, so the pending G21 will not be answered. The
// controller must forget it as well: the fill returns to 0, or the window would stay short by
// those bytes.
TEST_F(CncControllerOperations, SoftResetCancelsAProbe) {
    ConnectIdle();
    controller->ZProbe(1.0f, 10.0f);
    ASSERT_TRUE(WaitWritten("G21\n"));
    controller->SendRealtimeCmd(0x18);
    ASSERT_TRUE(WaitWritten("\x18"));
    EXPECT_EQ(controller->GetZProbeResult().message, "Z probing was cancelled by soft reset.");
    EXPECT_EQ(controller->GetState().state, "Connecting");
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
}

TEST_F(CncControllerOperations, CycleStartIsBlockedWhileTheStreamIsHalted) {
    ConnectIdle();
    // The alarm alone halts the stream, with no job loaded. A cycle start is a realtime byte that
    // would pass any line queue, so it has to be stopped before it is sent.
    Reply("ALARM:1");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; }));
    controller->SendRealtimeCmd('~');
    EXPECT_EQ(LogTexts().back(), "<< Cannot resume: tool change is pending or the stream has failed.");
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor().find('~'), std::string::npos);
}

// There is no ConnectIdle here, so each call meets a closed port.
TEST_F(CncControllerOperations, OperationsRefuseWhileDisconnected) {
    controller->Home();
    controller->Unlock();
    controller->SetZero("ALL");
    controller->ZProbe(1.0f, 1.0f);
    controller->SendMDICommand("G0 X0");
    controller->SetLaserEnabled(true, 10);
    EXPECT_FALSE(controller->SetSpindleEnabled(true, 10));
    controller->RequestMachineConfiguration();
    const std::vector<std::string> expected = {
        "<< Home skipped: machine must be Idle/Alarm with no pending commands.",
        "<< Unlock skipped: machine must be Idle/Alarm with no pending commands.",
        "<< Set zero skipped: machine must be idle and command buffers must be clear.",
        "<< Z-Probe skipped: machine must be idle and command buffers must be clear.",
        "<< MDI skipped: machine is busy or command buffers are not clear.",
        "<< Laser control skipped: machine must be connected and idle with clear command buffers.",
        "<< Spindle control skipped: machine must be connected and idle, with laser off and clear command buffers.",
        "<< Configuration export skipped: machine is busy or disconnected.",
    };
    // The whole log is compared, so the eight calls must leave exactly one row each, in call
    // order, and nothing else.
    EXPECT_EQ(LogTexts(), expected);
}

}  // namespace
}  // namespace palvorin::test

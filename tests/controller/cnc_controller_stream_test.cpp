// Send pump, acknowledgements, program loading and job operations of
// CncController, against a scripted board.

#include "controller/cnc_controller.hpp"

#include "base/stop_point.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <stop_token>
#include <thread>

#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using CncControllerStream = ScriptedBoard;

// Builds a G1 line of exactly the asked length, newline not counted: five characters of "G1 X1",
// length - 6 zeros and a closing "1". For 26 that is 5 + 20 + 1. The length must be at least 6,
// because the subtraction is unsigned and would wrap below that.
std::string LineOfLength(std::size_t length) {
    std::string line = "G1 X1";
    line += std::string(length - line.size() - 1, '0');
    return line + "1";
}

// One length for the second line, and whether it should go out while the first, unanswered line
// still fills 100 bytes of the window.
struct WindowCase {
    std::size_t second_length;
    bool written_at_once;
};

// GoogleTest finds this overload by argument lookup and prints the case with it when a test fails,
// in place of a dump of the struct's bytes.
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.second_length << " characters"; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ScriptedBoard already has, and the fixture would become
// ambiguous.
class CncControllerWindow : public ScriptedBoard, public ::testing::WithParamInterface<WindowCase> {};

// With 100 bytes held, a line of 27 characters (28 bytes) overfills the
// 127-byte window and waits; one of 26 characters fits.
TEST_P(CncControllerWindow, LineWaitsUntilItFitsTheReceiveWindow) {
    ConnectIdle();
    // 99 characters and the newline make the 100 bytes held. The newline counts for the second
    // line too: 100 + 28 = 128 is one byte over the window, 100 + 27 = 127 fills it exactly.
    const std::string first = LineOfLength(99);
    const std::string second = LineOfLength(GetParam().second_length);
    LoadAndStart({first, second});
    ASSERT_TRUE(WaitWritten(first + "\n"));
    // The settling comes before the check because one case expects that nothing happens. Checked
    // at once, a line just about to be written would pass for one that waits.
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor().find(second) != std::string::npos, GetParam().written_at_once);
    EXPECT_EQ(controller->GetRxBufferFill(), GetParam().written_at_once ? 127 : 100);
    // This answers the first line and frees its 100 bytes, so the longer line can go out now. In
    // the other case the second line is already written, and the wait below still finds it, since
    // the search above left the cursor where it was.
    Reply("ok");
    ASSERT_TRUE(WaitWritten(second + "\n"));
}

// The two lengths lie on either side of the limit, so a window off by one byte in either
// direction, or a newline left out of the count, fails one of them.
INSTANTIATE_TEST_SUITE_P(Lengths, CncControllerWindow, ::testing::Values(WindowCase{27, false}, WindowCase{26, true}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite. The length gives both, as in
                             // SecondLineOf27.
                             return "SecondLineOf" + std::to_string(info.param.second_length);
                         });

// The three lines take 11 + 6 + 6 = 23 bytes, so all are written before the first "ok". Three
// acknowledgements make the job processed but not complete: completion is handed out after the
// Idle report, and to one call only.
TEST_F(CncControllerStream, StreamsInOrderAndCompletesOnIdle) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2", "G1 X3"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\nG1 X2\nG1 X3\n"));
    EXPECT_EQ(controller->GetSentLines(), 3);
    for (int i = 0; i < 3; ++i) Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() == 3; }));
    // The starting value of -1 lets the later check for at least 0 prove that the successful call
    // filled in the duration.
    double seconds = -1;
    EXPECT_FALSE(controller->ConsumeJobCompletion(seconds)) << "completion waits for Idle";
    Reply(kRunReport);
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->ConsumeJobCompletion(seconds); }));
    EXPECT_GE(seconds, 0.0);
    EXPECT_FALSE(controller->ConsumeJobCompletion(seconds)) << "once per job";
    for (const GCodeCommand& line : controller->GetQueue()) {
        EXPECT_EQ(line.state, "Processed");
        EXPECT_EQ(line.response, "ok");
    }
    EXPECT_DOUBLE_EQ(controller->GetEstimatedRemainingSeconds(), 0.0);
}

TEST_F(CncControllerStream, ErrorReplyStopsTheStreamAtThatLine) {
    ConnectIdle();
    std::vector<std::string> lines;
    for (int i = 1; i <= 20; ++i) lines.push_back("G1 X" + std::to_string(i) + " F100");
    LoadAndStart(lines);
    for (int i = 0; i < 11; ++i) {
        // Each "ok" is sent only after its line was seen on the wire, so the board does not answer
        // a line it has not received. The newline in the search text makes the match cover the end
        // of the line as well.
        ASSERT_TRUE(WaitWritten(lines[i] + "\n"));
        Reply("ok");
    }
    ASSERT_TRUE(WaitWritten(lines[11] + "\n"));
    // Waits until all eleven answers are taken in. The error count of 0 read below then belongs to
    // the moment just before the error, not to some earlier state of the stream.
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() == 11; }));
    const int sent_before = controller->GetSentLines();
    EXPECT_EQ(controller->GetJobLineErrorCount(), 0u);
    Reply("error:20");
    ASSERT_TRUE(WaitLog("Stream stopped on GRBL error at queued line 12: error:20 [G1 X12 F100]"));
    // Looks for the feed hold from the cursor on without moving it, so a "!" from before that
    // point cannot satisfy the check.
    ASSERT_TRUE(poll_until([&] { return Written().find('!', cursor_) != std::string::npos; }))
        << "a feed hold follows the error";
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    EXPECT_EQ(queue[11].state, "Error");
    EXPECT_EQ(queue[11].response, "error:20");
    EXPECT_EQ(controller->GetJobLineErrorCount(), 1u) << "every line marked Error is counted";
    SettlePasses();
    EXPECT_EQ(controller->GetSentLines(), sent_before) << "nothing more is written";
    // The stopped stream is no longer a running job, so there is nothing to pause, and a plain
    // start is refused as well. The refusal names the ways out: stop or reset, or load the program
    // again.
    EXPECT_FALSE(controller->CanPauseJob());
    controller->StartJob();
    EXPECT_TRUE(LogHas("Cannot start: stream is in error state. Stop/reset or reload G-code first."));
}

// The parameter is the text of the line itself, so a further form of a setting write needs only
// another entry in the list below.
class CncControllerSingleStep : public ScriptedBoard, public ::testing::WithParamInterface<const char*> {};

// A line that writes GRBL's EEPROM (settings, offsets) goes with nothing
// else in flight and nothing behind it: GRBL may miss serial bytes while it
// writes. Every line GRBL may take as a setting write goes so, whatever
// form it has.
TEST_P(CncControllerSingleStep, IsWrittenAlone) {
    const std::string line = GetParam();
    ConnectIdle();
    // The line under test stands between two plain moves. The one before shows that it waits for
    // an empty window, the one after that nothing follows it before its "ok". All three would fit
    // the window together, so the byte count alone would not keep them apart.
    LoadAndStart({"G1 X1 F100", line, "G1 X2"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\n"));
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "") << "waits until nothing is in flight";
    Reply("ok");
    // A "$" line also waits for the machine to stand after the move.
    ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return Written().find(line + "\n", cursor_) != std::string::npos; }));
    ASSERT_TRUE(WaitWritten(line + "\n"));
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "") << "nothing behind it until it is acknowledged";
    Reply("ok");
    ASSERT_TRUE(WaitWritten("G1 X2\n"));
}

INSTANTIATE_TEST_SUITE_P(Lines, CncControllerSingleStep,
                         ::testing::Values("G10 L20 P0 X0", "$120=5", "$120.0=5", "$+120=5", "$1/20=5",
                                           "$0000000120=5", "$N/1=G0X0", "$/I=ABC"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Punctuation is not allowed in a test name, and dropping it would
                             // make names collide: "$120=5", "$+120=5" and "$1/20=5" would all
                             // become 1205. Spelled out they are Setting120Is5, SettingPlus120Is5
                             // and Setting1Slash20Is5. The cast is needed because isalnum is
                             // undefined for negative char values.
                             std::string name;
                             for (const char c : std::string(info.param)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                                 if (c == '$') name += "Setting";
                                 if (c == '=') name += "Is";
                                 if (c == '.') name += "Point";
                                 if (c == '+') name += "Plus";
                                 if (c == '/') name += "Slash";
                             }
                             return name;
                         });

// One "ok" and an Idle report complete this job although its second line was not sent. The line
// after M30 stays Pending and does not keep the completion waiting.
TEST_F(CncControllerStream, NothingIsWrittenAfterProgramEnd) {
    ConnectIdle();
    LoadAndStart({"M30", "G1 X5 F100"});
    ASSERT_TRUE(WaitWritten("M30\n"));
    Reply("ok");
    Reply(kIdleReport);
    double seconds = 0;
    ASSERT_TRUE(poll_until([&] { return controller->ConsumeJobCompletion(seconds); }));
    EXPECT_EQ(WrittenSinceCursor().find("G1 X5"), std::string::npos);
    EXPECT_EQ(controller->GetQueue()[1].state, "Pending");
}

// Walks through the refusals as a job meets them: not connected, nothing loaded, running, paused.
// Each text is read as the last log row right after the call, so StartJob has to log its refusal
// before it returns.
TEST_F(CncControllerStream, StartRefusalsAreLoggedInOrder) {
    controller->StartJob();
    EXPECT_EQ(LogTexts().back(), "<< Cannot start: machine is not connected.");
    ConnectIdle();
    controller->StartJob();
    EXPECT_EQ(LogTexts().back(), "<< Cannot start: no G-code loaded.");
    LoadAndStart({"G1 X1 F100", "G1 X2"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\nG1 X2\n"));
    controller->StartJob();
    EXPECT_EQ(LogTexts().back(), "<< Cannot start: job is already running.");
    controller->PauseJob();
    ASSERT_TRUE(WaitWritten("!"));
    // The row count is taken after the hold went out, so the single row added afterwards comes
    // from the refused start. A paused job must give the advice to resume and not the "already
    // running" row in addition.
    const std::size_t rows = LogTexts().size();
    controller->StartJob();
    ASSERT_EQ(LogTexts().size(), rows + 1) << "only one row";
    EXPECT_EQ(LogTexts().back(), "<< Cannot start: job is paused. Use resume instead.");
}

// The program is loaded while the machine is still Idle, and only then does the board report
// Check. That leaves the machine state as the reason for the refusal, and its name goes into the
// message as the board reported it.
TEST_F(CncControllerStream, StartWithNonIdleMachineNamesTheState) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G1 X1 F100"}));
    Reply("<Check|MPos:0.000,0.000,0.000|FS:0,0|TC:0>");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Check"; }));
    controller->StartJob();
    EXPECT_EQ(LogTexts().back(), "<< Cannot start: machine is Check, not Idle.");
}

// A start with the laser on has two steps: M5 goes out alone, and the job begins with its "ok".
// The first attempt answers M5 with an error, which must drop the waiting start and leave the
// laser marked as on. The second attempt goes through.
TEST_F(CncControllerStream, StartWithLaserOnSwitchesItOffFirst) {
    ConnectIdle();
    controller->SetLaserEnabled(true, 300);
    ASSERT_TRUE(WaitWritten("M4 S300\n"));
    Reply("ok");
    // The laser counts as on once its command is acknowledged. Without this wait, StartJob could
    // run before that and find no laser to switch off.
    ASSERT_TRUE(poll_until([&] { return controller->IsLaserEnabled(); }));
    controller->LoadGCode(ProgramFile({"G1 X1 F100"}));
    controller->StartJob();
    ASSERT_TRUE(WaitWritten("M5\n"));
    EXPECT_FALSE(controller->CanPauseJob()) << "the job begins with the acknowledgement";
    Reply("error:9");
    ASSERT_TRUE(WaitLog("Blocking command failed: error:9"));
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "") << "the deferred start is cancelled";
    EXPECT_TRUE(controller->IsLaserEnabled());

    // The failed attempt left the program loaded and the stream usable, so a second start needs no
    // reload. It sends M5 again because the laser is still marked as on.
    controller->StartJob();
    ASSERT_TRUE(WaitWritten("M5\n"));
    Reply("ok");
    ASSERT_TRUE(WaitWritten("G1 X1 F100\n"));
    EXPECT_FALSE(controller->IsLaserEnabled());
}

// A resume's cycle start goes out once a status report asked for after the
// pause's hold shows the hold complete: GRBL drops it while the machine
// still slows down (Hold:1).
TEST_F(CncControllerStream, PauseAndResume) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2"});
    controller->PauseJob();
    ASSERT_TRUE(WaitWritten("!"));
    // The state is already Hold although the test has sent no Hold report: the pause sets it
    // itself. The same happens at the end, where the state reads Run as soon as the cycle start is
    // written.
    EXPECT_EQ(controller->GetState().state, "Hold");
    EXPECT_TRUE(controller->CanResumeJob());
    controller->ResumeJob();
    // The resume is accepted at once, and the job can be paused again even though the cycle start
    // is still held back.
    EXPECT_TRUE(controller->CanPauseJob());
    ASSERT_TRUE(AnswerUntil("<Hold:1|MPos:1.000,0.000,0.000|FS:50,0|TC:0>",
                            [&] { return controller->GetState().state == "Hold:1"; }));
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor().find('~'), std::string::npos) << "no cycle start while the machine slows down";
    ASSERT_TRUE(AnswerUntil("<Hold:0|MPos:1.100,0.000,0.000|FS:0,0|TC:0>",
                            [&] { return WrittenSinceCursor().find('~') != std::string::npos; }));
    ASSERT_TRUE(WaitWritten("~"));
    EXPECT_EQ(controller->GetState().state, "Run");
    EXPECT_TRUE(controller->CanPauseJob());
}

// A pause on a board that does not hold an idle machine (a report asked for
// after the hold shows Idle): the job just goes on, no cycle start.
TEST_F(CncControllerStream, ResumeOfAPausedJobOnIdleWritesNothing) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2"});
    ASSERT_TRUE(WaitWritten("G1 X2\n"));
    controller->PauseJob();
    ASSERT_TRUE(WaitWritten("!"));
    ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return controller->GetState().state == "Idle"; }));
    controller->ResumeJob();
    EXPECT_TRUE(controller->CanPauseJob());
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor().find('~'), std::string::npos);
}

// All three calls are refused on an idle machine without a job, and each logs its own reason. The
// rows are compared from the end because connecting may log rows of its own before them. The size
// check keeps the unsigned subtraction from wrapping.
TEST_F(CncControllerStream, GateRefusalsOfPauseResumeStop) {
    ConnectIdle();
    controller->PauseJob();
    controller->ResumeJob();
    controller->StopJob();
    const std::vector<std::string> rows = LogTexts();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3], "<< Cannot pause: machine is not running.");
    EXPECT_EQ(rows[rows.size() - 2], "<< Cannot resume: machine is not in Hold/Door state.");
    EXPECT_EQ(rows[rows.size() - 1], "<< Cannot stop: no active job or motion to stop.");
}

// A stop runs in stages: feed hold, a report of Hold:0, the reset byte 0x18, GRBL's banner, then a
// fresh report. The test supplies the board's side of each stage in turn and checks that the stop
// counts as running until the last one.
TEST_F(CncControllerStream, StopResetsTheMachineAndClearsTheJob) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2"});
    ASSERT_TRUE(WaitWritten("G1 X2\n"));
    controller->StopJob();
    ASSERT_TRUE(WaitWritten("!"));
    // Standing in the hold: the reset goes out.
    ASSERT_TRUE(AnswerUntil(kHold0Report, [&] { return Written().find('\x18', cursor_) != std::string::npos; }));
    ASSERT_TRUE(WaitWritten("\x18"));
    // With the reset the state falls back to Connecting, and the bytes counted for the two
    // unanswered lines are dropped, since GRBL empties its receive buffer on a reset.
    EXPECT_EQ(controller->GetState().state, "Connecting");
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_TRUE(LogHas(">> Ctrl+X"));
    Reply("ok");  // the answer to the first line, already on its way
    Reply("Grbl 1.1h ['$' for help]");
    // The stop ends, and a new start is allowed, once a report asked for
    // after the reset follows its banner.
    EXPECT_TRUE(controller->GetStopStatus().running());
    ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return controller->CanStartJob(); }))
        << "a new start is allowed" << ::testing::PrintToString(LogTexts());
    const StopStatus status = controller->GetStopStatus();
    EXPECT_FALSE(status.reset_unconfirmed);
    EXPECT_TRUE(status.hold_completed);
    EXPECT_FALSE(LogHas("response without pending command")) << "the answer on its way is placed";
}

// A line of 130 characters needs 131 bytes with its newline and cannot fit even an empty window.
// Loading keeps the program, marks the line as Error and halts the stream, so there is no
// estimate, no bounding box and no start.
TEST_F(CncControllerStream, TooLongLineLoadsButCanNeverStart) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G0 X1", LineOfLength(130), "G0 X2"}));
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[1].state, "Error");
    EXPECT_EQ(queue[1].response, "Command exceeds the 127-byte send window.");
    EXPECT_TRUE(LogHas("Stream stopped on GRBL error at queued line 2: Command exceeds the 127-byte send window."));
    EXPECT_DOUBLE_EQ(controller->GetEstimatedRemainingSeconds(), 0.0);
    float a, b, c, d;
    EXPECT_FALSE(controller->GetBoundingBox(a, b, c, d));
    EXPECT_FALSE(controller->CanStartJob());

    // Stopping clears the halt, but the program still holds the line.
    controller->StopJob();
    Reply("Grbl 1.1h ['$' for help]");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    EXPECT_FALSE(controller->CanStartJob());
    controller->StartJob();
    EXPECT_EQ(LogTexts().back(), "<< Cannot start: stream is in error state. Stop/reset or reload G-code first.");
    // Starting at a chosen line is refused as well, so it is no way round the line that cannot be
    // sent.
    EXPECT_FALSE(controller->StartJobAtLine(0));
}

// GRBL picks "!" out of the serial stream as a feed hold wherever it stands, so the line cannot
// arrive as it was written. It is marked while loading, before a byte of the program is sent.
TEST_F(CncControllerStream, LineWithARealtimeByteIsRefusedAtLoad) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G0 X1", "G1 X2 ! F100"}));
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1].state, "Error");
    EXPECT_EQ(queue[1].response, CncController::kRealtimeByteMessage);
    EXPECT_FALSE(controller->CanStartJob());
}

// The box covers the end points of all three moves: X from -5 to 10, Y from 0 to 20. The times are
// running sums of distance / feed * 60, so 0.3, then 0.3 + 2.0, then 2.3 + 1.5. The last line
// names no feed and keeps the 600 of the line before.
TEST_F(CncControllerStream, LoadSetsBoundsAndEstimate) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G0 X10 Y0", "G1 X10 Y20 F600", "G1 X-5 Y20"}));
    float min_x, max_x, min_y, max_y;
    ASSERT_TRUE(controller->GetBoundingBox(min_x, max_x, min_y, max_y));
    EXPECT_FLOAT_EQ(min_x, -5.0f);
    EXPECT_FLOAT_EQ(max_x, 10.0f);
    EXPECT_FLOAT_EQ(min_y, 0.0f);
    EXPECT_FLOAT_EQ(max_y, 20.0f);
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    // 10 mm at the rapid estimate of 2000 mm/min, then 20 mm and 15 mm at 600.
    EXPECT_NEAR(queue[0].cumulative_seconds, 0.3, 1e-6);
    EXPECT_NEAR(queue[1].cumulative_seconds, 2.3, 1e-6);
    EXPECT_NEAR(queue[2].cumulative_seconds, 3.8, 1e-6);
    EXPECT_NEAR(controller->GetEstimatedRemainingSeconds(), 3.8, 1e-6);
}

// A file that cannot be opened leaves the queue empty and a log row with its path. A load during a
// job is refused before it touches the queue, so the running program's single line is still there.
TEST_F(CncControllerStream, LoadRefusalsAndUnreadableFile) {
    ConnectIdle();
    controller->LoadGCode((dir / "missing.gcode").string());
    EXPECT_EQ(LogTexts().back(), "<< Failed to open file: " + (dir / "missing.gcode").string());
    EXPECT_TRUE(controller->GetQueue().empty());
    LoadAndStart({"G1 X1 F100"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\n"));
    controller->LoadGCode(ProgramFile({"G0 X0"}, "other.gcode"));
    EXPECT_EQ(LogTexts().back(), "<< Load skipped: wait until the machine and command buffers are idle.");
    EXPECT_EQ(controller->GetQueue().size(), 1u);
}

// The estimate leaves out an arc it cannot work out and logs it by its line number, counted from
// one. Unlike a line too long for the window, this does not block the start.
TEST_F(CncControllerStream, EstimateLogsLinesTheInterpreterLeavesOut) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G0 X1", "G2 X0 Y0 I1 J0 P5000"}));
    EXPECT_TRUE(LogHas(std::string(CncController::kEstimateSkippedLine) + "2: "));
    EXPECT_TRUE(controller->CanStartJob());
}

// The index counts from zero, so three lines allow 0 to 2, and both 3 and -1 are refused. Starting
// at 2 writes only "G1 X3". The two lines passed over are marked Processed and count as sent,
// which makes the sent count 3 after a single write.
TEST_F(CncControllerStream, StartAtLineMarksEarlierLinesProcessed) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G1 X1 F100", "G1 X2", "G1 X3"}));
    EXPECT_FALSE(controller->StartJobAtLine(3));
    EXPECT_FALSE(controller->StartJobAtLine(-1));
    ASSERT_TRUE(controller->StartJobAtLine(2));
    ASSERT_TRUE(WaitWritten("G1 X3\n"));
    EXPECT_EQ(Written().find("G1 X1"), std::string::npos);
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    EXPECT_EQ(queue[0].state, "Processed");
    EXPECT_EQ(queue[1].state, "Processed");
    EXPECT_EQ(controller->GetSentLines(), 3);
}

// A program read ahead (on another thread) installs as LoadGCode installs
// it, and is refused at installation as LoadGCode is; the program loaded
// before stays then.
TEST_F(CncControllerStream, APreparedProgramInstallsAsALoadDoes) {
    ConnectIdle();
    const std::string file = ProgramFile({"G0 X10 Y0", "G1 X10 Y20 F600", "G1 X-5 Y20"});
    std::shared_ptr<PreparedGCode> prepared;
    std::thread reader([&] { prepared = controller->PrepareGCode(file); });
    // The join has to come before the pointer is used: it ends the other thread's write to it and
    // makes the result visible here.
    reader.join();
    EXPECT_TRUE(controller->GetQueue().empty()) << "read, not installed";
    controller->LoadPreparedGCode(*prepared);
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[1].text, "G1 X10 Y20 F600");
    EXPECT_NEAR(queue[2].cumulative_seconds, 3.8, 1e-6);
    EXPECT_NEAR(controller->GetEstimatedRemainingSeconds(), 3.8, 1e-6);
    // The arguments are a zero-based first line and a count. Five lines from index 1 give the two
    // that exist. A first line at or past the end gives an empty list, not an error.
    EXPECT_EQ(controller->GetJobLineTexts(1, 5), (std::vector<std::string>{"G1 X10 Y20 F600", "G1 X-5 Y20"}));
    EXPECT_TRUE(controller->GetJobLineTexts(3, 1).empty());
    EXPECT_TRUE(controller->GetJobLineTexts(7, 1).empty());

    // Preparing a missing file still returns an object. The failure is kept in it and logged only
    // when it is installed, so a reader on another thread does not have to handle it.
    const std::shared_ptr<PreparedGCode> missing = controller->PrepareGCode((dir / "missing.gcode").string());
    controller->LoadPreparedGCode(*missing);
    EXPECT_EQ(LogTexts().back(), "<< Failed to open file: " + (dir / "missing.gcode").string());

    LoadAndStart({"G1 X1 F100"});
    ASSERT_TRUE(WaitWritten("G1 X1 F100\n"));
    // Preparing is allowed while a job runs, since it leaves the queue alone. The idle check
    // belongs to the installation, which is refused here.
    const std::shared_ptr<PreparedGCode> other = controller->PrepareGCode(ProgramFile({"G0 X0"}, "other.gcode"));
    controller->LoadPreparedGCode(*other);
    EXPECT_EQ(LogTexts().back(), "<< Load skipped: wait until the machine and command buffers are idle.");
    EXPECT_EQ(controller->GetJobLineTexts(0, 5), (std::vector<std::string>{"G1 X1 F100"}));
}

// Loading reads and estimates the file without the controller lock: the I/O
// thread and callers are served meanwhile.
TEST_F(CncControllerStream, LoadingALargeFileDoesNotHoldTheLock) {
    ConnectIdle();
    std::string text;
    for (int i = 0; i < 300000; ++i) text += "G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i % 7) + " F900\n";
    write_file(dir / "large.gcode", text);
    std::atomic<bool> done{false};
    const auto began = std::chrono::steady_clock::now();
    std::thread loader([&] {
        controller->LoadGCode((dir / "large.gcode").string());
        done = true;
    });
    std::chrono::steady_clock::duration longest{};
    int calls = 0;
    while (!done) {
        const auto before = std::chrono::steady_clock::now();
        controller->GetRxBufferFill();
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loader.join();
    const auto load = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(controller->GetQueue().size(), 300000u);
    // The longest wait means something only if enough calls fell into the load. With a load that
    // ended at once, the bound below would hold without testing anything.
    EXPECT_GT(calls, 10);
    // Under the lock the whole reading and estimating would fall into one
    // call. On a busy machine any call may also wait for a time slice, so
    // the bound is a share of the load, which a loaded machine stretches
    // alike, and never below 100 ms.
    const std::chrono::steady_clock::duration bound = std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), load / 4);
    EXPECT_LT(longest, bound) << "a call waited for the load";
}

// On a worker whose stop is asked (the service shutting down), reading a
// program gives up at its next stop point, with nothing installed; read
// without a stop, the same file is all there.
TEST_F(CncControllerStream, PreparingAProgramGivesUpOnceItsWorkerIsStopped) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "G1 X" + std::to_string(i % 100) + " Y" + std::to_string(i % 7) + " F900\n";
    write_file(dir / "large.gcode", text);
    const std::string path = (dir / "large.gcode").string();
    std::stop_source stop;
    stop.request_stop();
    {
        // The scope makes the token count for work done on this thread. The block closes it again
        // before the second read, which would otherwise be given up in the same way.
        const driver::StopScope scope(stop.get_token());
        EXPECT_THROW(controller->PrepareGCode(path), driver::WorkStopped);
    }
    const std::shared_ptr<PreparedGCode> read = controller->PrepareGCode(path);
    controller->LoadPreparedGCode(*read);
    EXPECT_EQ(controller->GetJobLineCount(), 100000u);
}

}  // namespace
}  // namespace palvorin::test

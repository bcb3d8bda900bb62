// Connection, I/O loop and line handling of CncController, against a
// pseudo-terminal whose far end the test plays byte by byte.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

TEST(CncControllerFresh, StartsDisconnectedWithDefaults) {
    CncController controller;
    EXPECT_FALSE(controller.IsConnected());
    const GrblState state = controller.GetState();
    EXPECT_EQ(state.state, "Disconnected");
    EXPECT_EQ(state.feed_override, 100);
    EXPECT_EQ(state.rapid_override, 100);
    EXPECT_EQ(state.spindle_override, 100);
    EXPECT_FALSE(state.tool_change_active);
    EXPECT_FALSE(state.tool_change_reported);
    const ToolChangeStatus tool_change = controller.GetToolChangeStatus();
    EXPECT_EQ(tool_change.state, 0);
    EXPECT_TRUE(tool_change.command.empty());
    EXPECT_TRUE(tool_change.failure.empty());
    EXPECT_FALSE(controller.CanJog());
    EXPECT_FALSE(controller.CanSoftReset());
    EXPECT_TRUE(controller.CanLoadGCode());
}

TEST(CncControllerFresh, ConnectToMissingPortFailsWithTwoRows) {
    CncController controller;
    EXPECT_FALSE(controller.Connect("/dev/palvorin-no-such-port", 115200));
    EXPECT_FALSE(controller.IsConnected());
    const std::vector<std::string> rows = controller.GetLogs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].find("<< Serial connection lost: "), std::string::npos);
    EXPECT_NE(rows[1].find("<< Connection failed: "), std::string::npos);
    EXPECT_EQ(controller.GetState().state, "Disconnected");
    const std::optional<SerialOpenProblem> problem = controller.GetOpenProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->failure, SerialOpenFailure::Missing);
    EXPECT_EQ(problem->system_reason, "No such file or directory");
    EXPECT_NE(rows[1].find("Serial port /dev/palvorin-no-such-port does not exist"), std::string::npos) << rows[1];
}

// One machine, one driver: a second controller on the same port is turned
// away before it writes anything, and the port is free again once the first
// one lets go.
TEST(CncControllerFresh, APortAnotherControllerHoldsIsRefusedBeforeAByteIsWritten) {
    PtyPeer peer;
    CncController holder;
    ASSERT_TRUE(holder.Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));

    CncController second;
    EXPECT_FALSE(second.Connect(peer.path(), 115200));
    EXPECT_FALSE(second.IsConnected());
    const std::optional<SerialOpenProblem> problem = second.GetOpenProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->failure, SerialOpenFailure::InUse);
    const std::vector<std::string> rows = second.GetLogs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find("Serial port " + peer.path() + " is in use by another program"), std::string::npos)
        << rows[1];
    peer.collect(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.received_without_polls(), "\r\n\r\n") << "the refused controller wrote to the port";
    EXPECT_TRUE(holder.IsConnected());

    holder.Disconnect();
    EXPECT_TRUE(second.Connect(peer.path(), 115200));
    EXPECT_FALSE(second.GetOpenProblem());
}

TEST(CncControllerFresh, InvalidBaudRateIsAConnectionFailure) {
    PtyPeer peer;
    CncController controller;
    EXPECT_FALSE(controller.Connect(peer.path(), 0));
    EXPECT_FALSE(controller.IsConnected());
    EXPECT_EQ(controller.GetLogs().size(), 2u);
}

using CncControllerConnection = ScriptedBoard;

TEST_F(CncControllerConnection, ConnectWritesLineEndsAndPollsUntilTheFirstReport) {
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    EXPECT_TRUE(controller->IsConnected());
    EXPECT_EQ(controller->GetState().state, "Connecting");
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    EXPECT_EQ(peer.received().rfind("\r\n\r\n", 0), 0u) << "the line ends come first";
    ASSERT_TRUE(peer.wait_for("?"));
    EXPECT_EQ(controller->GetState().state, "Connecting");

    Reply("<Idle|MPos:1.000,2.000,3.000|FS:0,0|Ov:100,100,100|TC:0>");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    EXPECT_FLOAT_EQ(controller->GetState().mpos[1], 2.0f);
    EXPECT_EQ(controller->GetGrblCapabilities().overrides_reported, true);
}

TEST_F(CncControllerConnection, AnswersToTheConnectLineEndsAreNotTakenForLaterCommands) {
    // Controller time moves only when the test says: the wait for the
    // answers cannot run out under a loaded machine.
    controller = std::make_unique<CncController>(still_clock.reader());
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    // The board reports before answering the line ends.
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    SettlePasses(true);
    EXPECT_EQ(WrittenSinceCursor(), "\r\n\r\n") << "nothing is written before the answers";

    for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
    ASSERT_TRUE(WaitWritten("$I\n"));
    Reply("[VER:1.1h.20190825:]");
    Reply("[OPT:V,15,128]");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0 && controller->CanJog(); }));
    EXPECT_FALSE(LogHas("response without pending command"));
    EXPECT_EQ(controller->GetGrblCapabilities().version_minor, 1);
    EXPECT_TRUE(controller->GetGrblCapabilities().options_reported);
}

// On a link whose replies take longer than the connect's wait (a wireless
// serial bridge), the answers to the line ends come late, ahead of the
// board's first report: they are still the line ends' answers, and no
// warning says otherwise.
TEST_F(CncControllerConnection, AnswersToTheConnectLineEndsThatComeLateAreStillPlaced) {
    controller = std::make_unique<CncController>(still_clock.reader());
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    ASSERT_NO_FATAL_FAILURE(AwaitIoLoop());
    // A pass of the controller's loop after the wait: its status request
    // on its way, unanswered, is asked again.
    const std::size_t asked = Requests();
    still_clock.advance(2 * CncController::kConnectSettleTime);
    ASSERT_TRUE(poll_until([&] { return Requests() > asked; }));
    for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    EXPECT_FALSE(LogHas("response without pending command")) << ::testing::PrintToString(LogTexts());
    // Answered: nothing is left in flight, and the build-information query goes out.
    EXPECT_TRUE(WaitWritten("$I\n"));
}

// A board that answers the connect's first status request ahead of the line
// ends written before it (GRBL takes a status request at once, a line only
// when its main loop reads it), on a link whose replies take most of a
// second: past the settling time, the answers are still waited for the
// link's round trip. Nothing is written before them: a line written then
// would take the first of them for its own answer.
TEST_F(CncControllerConnection, AnswersToTheConnectLineEndsAreWaitedForTheLinksRoundTripToo) {
    constexpr auto kRoundTrip = std::chrono::milliseconds(900);
    constexpr auto kLateAnswers = CncController::kConnectSettleTime + std::chrono::milliseconds(1500);
    controller = std::make_unique<CncController>(still_clock.reader());
    std::atomic<int> passes_with_news{0};
    controller->SetWakeHandler([&] { ++passes_with_news; });
    // A pass of the controller's loop at the clock's time has run to its end.
    const auto finish_pass = [&] {
        const int before = passes_with_news;
        Reply("[MSG:Pgm End]");
        ASSERT_TRUE(poll_until([&] { return passes_with_news > before; }));
    };
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    ASSERT_NO_FATAL_FAILURE(AwaitIoLoop());
    still_clock.advance(CncController::kStatusPollInterval);
    ASSERT_TRUE(poll_until([&] { return Requests() == 1; }));
    still_clock.advance(kRoundTrip);
    finish_pass();
    ASSERT_EQ(Requests(), 1u) << "asked again before the answer came";
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    ASSERT_GE(controller->GetLinkRoundTrip(), kRoundTrip);
    ASSERT_LT(kLateAnswers, CncController::kConnectSettleTime + controller->GetLinkRoundTrip());

    still_clock.advance(kLateAnswers - kRoundTrip - CncController::kStatusPollInterval);
    finish_pass();
    EXPECT_EQ(Written(), "\r\n\r\n") << "written before the answers to the line ends";
    EXPECT_FALSE(controller->ConnectExchangeDone());

    for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
    ASSERT_TRUE(WaitWritten("$I\n"));
    Reply("[VER:1.1h.20190825:]");
    Reply("[OPT:V,15,128]");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->ConnectExchangeDone(); })) << ::testing::PrintToString(LogTexts());
    EXPECT_TRUE(controller->GetGrblCapabilities().options_reported);
    EXPECT_FALSE(LogHas("response without pending command")) << ::testing::PrintToString(LogTexts());
    controller->SetWakeHandler({});
}

TEST_F(CncControllerConnection, ABoardThatLosesTheLineEndsIsWaitedForOnlyABoundedTime) {
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    Reply(kIdleReport);
    clock.advance(CncController::kConnectSettleTime);
    ASSERT_TRUE(WaitWritten("$I\n"));
}

// A board that resets when its port opens sends its banner and then answers
// the line ends it received after it: in one read, the answers come behind
// the banner's clearing and still end the wait for them.
TEST_F(CncControllerConnection, LineEndAnswersBehindABannerEndTheWaitForThem) {
    controller = std::make_unique<CncController>(still_clock.reader());
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    peer.write("\r\nGrbl 1.1h ['$' for help]\r\nok\r\nok\r\nok\r\nok\r\n");
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().controller_resets == 1; }));
    Reply(kIdleReport);
    ASSERT_TRUE(WaitWritten("$I\n")) << "the answers behind the banner ended the wait";
    EXPECT_FALSE(LogHas("response without pending command"));
}

// The connect's exchange is over once the machine reported, the line ends
// were answered and the build-info query an idle machine is asked was
// answered; a machine in Alarm is not asked.
TEST_F(CncControllerConnection, ConnectExchangeIsDoneOnceItsAnswersAreIn) {
    controller = std::make_unique<CncController>(still_clock.reader());
    EXPECT_FALSE(controller->ConnectExchangeDone()) << "not connected";
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    EXPECT_FALSE(controller->ConnectExchangeDone()) << "line ends unanswered";
    for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
    ASSERT_TRUE(poll_until([&] {
        const std::vector<std::string> rows = controller->GetLogs();
        return std::count_if(rows.begin(), rows.end(), [](const std::string& row) { return row.ends_with("<< ok"); }) ==
               CncController::kConnectLineEndCount;
    }));
    EXPECT_FALSE(controller->ConnectExchangeDone()) << "no report yet";
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    EXPECT_FALSE(controller->ConnectExchangeDone()) << "build info due or asked";
    ASSERT_TRUE(WaitWritten("$I\n"));
    EXPECT_FALSE(controller->ConnectExchangeDone()) << "build info unanswered";
    EXPECT_FALSE(controller->CanJog());
    Reply("[VER:1.1h.20190825:]");
    Reply("[OPT:V,15,128]");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->ConnectExchangeDone(); }));
    EXPECT_TRUE(controller->CanJog());

    controller->Disconnect();
    EXPECT_FALSE(controller->ConnectExchangeDone());
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
    Reply("<Alarm|MPos:0.000,0.000,0.000|FS:0,0|TC:0>");
    ASSERT_TRUE(poll_until([&] { return controller->ConnectExchangeDone(); })) << "Alarm: nothing is asked";
    EXPECT_EQ(Written().find("$I\n", cursor_), std::string::npos);
}

// A machine still running a move as the controller connects: the
// connection's own exchange is over (nothing is asked of a running machine),
// and the report that shows the machine Idle makes the build-information
// query due. The query is queued with that report, under the same lock: a
// caller that hands a job over as soon as the exchange is done and a start
// is possible never gets it in ahead of the query, which would then go out
// only after the job. Queued any later in the pass, the query could be
// overtaken whenever the caller reads the exchange done just before that
// report and the start possible just after it: a matter of timing, so the
// connect is tried many times, each report followed by lines that the
// controller takes in one by one before its pass ends.
TEST_F(CncControllerConnection, AJobHandedOverAsSoonAsTheMachineIsReadyNeverGoesAheadOfTheBuildInfoQuery) {
    constexpr int kTries = 60;
    constexpr int kLinesBehindTheReport = 200;
    constexpr const char* kJobLine = "G1 X1 F100\n";
    std::string behind;
    for (int line = 0; line < kLinesBehindTheReport; ++line) behind += "[MSG:Pgm End]\r\n";
    const std::string program = ProgramFile({"G1 X1 F100"});
    controller = std::make_unique<CncController>(still_clock.reader());
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        controller->Disconnect();
        controller->LoadGCode(program);
        ASSERT_EQ(controller->GetQueue().size(), 1u);
        const std::size_t from = Written().size();
        ASSERT_TRUE(controller->Connect(peer.path(), 115200));
        ASSERT_TRUE(peer.wait_for("\r\n\r\n", from));
        for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
        Reply(kRunReport);
        ASSERT_TRUE(poll_until([&] {
            return controller->GetState().state == "Run" && controller->ConnectExchangeDone();
        }));

        // Hands the job over as soon as the exchange is done and a start is possible.
        std::atomic<bool> stop_trying{false};
        std::thread caller([&] {
            while (!stop_trying) {
                if (controller->ConnectExchangeDone() && controller->CanStartJob()) {
                    controller->StartJob();
                    if (controller->CanPauseJob()) return;
                }
            }
        });
        peer.write(std::string(kIdleReport) + "\r\n" + behind);
        std::size_t query = std::string::npos;
        std::size_t job = std::string::npos;
        const bool written = poll_until([&] {
            const std::string all = Written();
            query = all.find("$I\n", from);
            job = all.find(kJobLine, from);
            return query != std::string::npos || job != std::string::npos;
        });
        if (written && query != std::string::npos) {
            Reply("[VER:1.1h.20190825:]");
            Reply("[OPT:V,15,128]");
            Reply("ok");
            poll_until([&] {
                job = Written().find(kJobLine, from);
                return job != std::string::npos;
            });
        }
        stop_trying = true;
        caller.join();
        ASSERT_TRUE(written) << "try " << attempt << ": neither the query nor the job went out";
        ASSERT_NE(query, std::string::npos) << "try " << attempt << ": the job went out and no build-information "
                                            << "query before it: " << ::testing::PrintToString(Written().substr(from));
        ASSERT_NE(job, std::string::npos) << "try " << attempt << ": the job never went out";
        ASSERT_LT(query, job) << "try " << attempt;
    }
}

TEST_F(CncControllerConnection, SplitsLinesAtLineFeedsAndSkipsEmptyOnes) {
    ConnectIdle();
    controller->SendMDICommand("G4 P0");
    controller->SendMDICommand("G4 P0");  // refused: the first is pending
    ASSERT_TRUE(WaitWritten("G4 P0\n"));
    // One acknowledgement split across reads, a carriage-return-only line.
    const std::size_t requests = Requests();
    peer.write("o");
    // A pass has read it: a status request goes out after it (the one on
    // its way, unanswered, is taken for lost in time).
    ASSERT_TRUE(poll_until([&] { return Requests() > requests; }));
    peer.write("k\r\n\r\n");
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    EXPECT_FALSE(LogHas("response without pending command"));
    Reply("ok");
    ASSERT_TRUE(WaitLog("Protocol warning: response without pending command: ok"));
}

TEST_F(CncControllerConnection, ALineNamingGrblInsideIsNoReset) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2", "G1 X3"});
    ASSERT_TRUE(WaitWritten("G1 X3\n"));
    Reply("[MSG:GRBL build for Palvorin]");
    Reply("[VER:1.1h GRBL custom:]");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() == 1; }));
    EXPECT_TRUE(controller->CanPauseJob()) << "the job still runs";
    EXPECT_EQ(controller->GetQueue()[0].response, "[MSG:GRBL build for Palvorin]\n[VER:1.1h GRBL custom:]\nok");
}

TEST_F(CncControllerConnection, BannerEndsTheJobButLinesAfterItInTheSameReadAreKept) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2", "G1 X3"});
    ASSERT_TRUE(WaitWritten("G1 X3\n"));
    peer.write(std::string("ok\r\nGrbl 1.1h ['$' for help]\r\nok\r\n[MSG:'$H'|'$X' to unlock]\r\n") +
               "<Alarm|MPos:0.000,0.000,0.000|FS:0,0|TC:0>\r\n");
    // The restarted board may run what it had not answered: the controller
    // holds it, and resets it once a report asked for after the hold shows
    // it standing (in Alarm).
    ASSERT_TRUE(WaitWritten("!"));
    ASSERT_TRUE(AnswerUntil(kAlarmReport, [&] { return Written().find('\x18', cursor_) != std::string::npos; }));
    Reply("Grbl 1.1h ['$' for help]");
    Reply(kAlarmReport);
    ASSERT_TRUE(poll_until([&] { return !controller->GetStopStatus().running(); }));
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; }));
    EXPECT_TRUE(controller->GetStopStatus().found_alarm);
    EXPECT_TRUE(LogHas("The controller restarted on its own"));
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
    EXPECT_EQ(controller->GetProcessedLines(), 1) << "the answer read after the banner belongs to no command";
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_TRUE(LogHas("<< Grbl 1.1h ['$' for help]"));
    EXPECT_TRUE(LogHas("<< [MSG:'$H'|'$X' to unlock]"));
    EXPECT_FALSE(LogHas("response without pending command"));
    EXPECT_TRUE(controller->CanUnlock());
}

// A rebooting USB board sends garbage ahead of its banner: the reset is
// still recognised, the in-flight list and window are cleared, and the log
// shows the banner itself.
TEST_F(CncControllerConnection, BannerBehindRebootNoiseIsAReset) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2", "G1 X3"});
    ASSERT_TRUE(WaitWritten("G1 X3\n"));
    ASSERT_NE(controller->GetRxBufferFill(), 0);
    peer.write(std::string("\xF8\x00\xFF\x1BGrbl 1.1h ['$' for help]\r\n", 32));
    ASSERT_TRUE(poll_until([&] { return controller->GetExchangeCounters().controller_resets == 1; }));
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
    EXPECT_FALSE(controller->CanPauseJob());
    // The restarted board may run the lines it had not answered: held.
    EXPECT_TRUE(controller->GetStopStatus().running());
    EXPECT_TRUE(WaitWritten("!"));
    EXPECT_TRUE(LogHas("<< Grbl 1.1h ['$' for help]"));
    EXPECT_TRUE(LogHas("The controller restarted on its own"));
    EXPECT_FALSE(LogHas("\xF8"));
}

TEST_F(CncControllerConnection, NotableMessagesAreLoggedAtOnceOthersTravelWithTheCommand) {
    ConnectIdle();
    controller->SendMDICommand("$#");
    ASSERT_TRUE(WaitWritten("$#\n"));
    Reply("[MSG:Reset to continue]");
    Reply("[G54:0.000,0.000,0.000]");
    ASSERT_TRUE(WaitLog("<< [MSG:Reset to continue]"));
    EXPECT_FALSE(LogHas("<< [G54:"));
    Reply(kIdleReport);
    Reply("ok");
    ASSERT_TRUE(WaitLog("<< [G54:0.000,0.000,0.000]\nok"));
}

TEST_F(CncControllerConnection, AlarmWithoutAJobHaltsTheStream) {
    ConnectIdle();
    Reply("ALARM:9");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; }));
    EXPECT_TRUE(LogHas("<< ALARM:9"));
    EXPECT_TRUE(controller->GetCheckpointChannel().failed) << "stream halted";
    EXPECT_TRUE(controller->CanStopJob());
    EXPECT_FALSE(controller->CanResumeJob());
}

TEST_F(CncControllerConnection, StatusReportsNeverJoinTheRepliesOfACommand) {
    ConnectIdle();
    controller->SendMDICommand("$G");
    ASSERT_TRUE(WaitWritten("$G\n"));
    Reply("<Idle|MPos:5.000,0.000,0.000|FS:0,0|TC:0>");
    Reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    Reply("ok");
    ASSERT_TRUE(WaitLog("<< [GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok"));
    EXPECT_FLOAT_EQ(controller->GetState().mpos[0], 5.0f);
}

TEST_F(CncControllerConnection, DisconnectReturnsToTheDisconnectedState) {
    ConnectIdle();
    controller->ZProbe(1.0f, 10.0f);
    ASSERT_TRUE(WaitWritten("G21\n"));
    controller->Disconnect();
    EXPECT_FALSE(controller->IsConnected());
    EXPECT_EQ(controller->GetState().state, "Disconnected");
    EXPECT_EQ(controller->GetZProbeResult().state, 3);
    EXPECT_EQ(controller->GetZProbeResult().message, "Disconnected while Z probing.");
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
    EXPECT_EQ(controller->GetGrblCapabilities().version_major, -1);
}

TEST_F(CncControllerConnection, LostLinkEndsTheConnection) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2"});
    ASSERT_TRUE(WaitWritten("G1 X2\n"));
    peer.hang_up();
    ASSERT_TRUE(poll_until([&] { return !controller->IsConnected(); }));
    EXPECT_EQ(controller->GetState().state, "Disconnected");
    EXPECT_TRUE(LogHas("<< Serial connection lost: "));
    EXPECT_FALSE(controller->CanPauseJob());
    EXPECT_FALSE(controller->CanStartJob());
    EXPECT_TRUE(controller->GetCheckpointChannel().failed);
}

// Whoever samples the controller is told when a pass took in lines or lost
// the link, on the I/O thread and without the lock (the handler may call in).
TEST_F(CncControllerConnection, TheWakeHandlerHearsOfLinesAndOfALostLink) {
    controller = std::make_unique<CncController>(still_clock.reader());
    std::atomic<int> wakes{0};
    std::atomic<bool> could_call_in{false};
    controller->SetWakeHandler([&] {
        could_call_in = controller->GetLastLogSequence() > 0;  // takes the lock
        ++wakes;
    });
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return wakes > 0; }));
    EXPECT_TRUE(could_call_in);
    const int before = wakes;
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return wakes > before; }));
    const int before_loss = wakes;
    peer.hang_up();
    ASSERT_TRUE(poll_until([&] { return !controller->IsConnected() && wakes > before_loss; }));
    controller->SetWakeHandler({});
}

TEST_F(CncControllerConnection, DetailedLoggingRecordsPollsAndReports) {
    ConnectIdle();
    controller->SetDetailedLoggingEnabled(true);
    EXPECT_TRUE(controller->IsDetailedLoggingEnabled());
    Reply(kIdleReport);
    ASSERT_TRUE(WaitLog(std::string("<< ") + kIdleReport));
    ASSERT_TRUE(WaitLog(">> ?"));
}

}  // namespace
}  // namespace palvorin::test

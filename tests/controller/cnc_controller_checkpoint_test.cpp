// The checkpoint command channel of CncController, against a scripted board.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using CncControllerCheckpoint = ScriptedBoard;

// Drives a real controller over a scripted link: each test connects, opens the checkpoint channel,
// feeds board lines with Reply and reads the outcome from the CheckpointChannel copy that
// GetCheckpointChannel returns. Replies are taken in asynchronously, so the tests poll for a
// condition before checking the fields that depend on it. A command needs an open channel with no
// earlier reply outstanding, and its reply ends with "ok" or "error:". Closing the channel gives
// jogging and job control back. Further tests cover a channel opened over a running job, refused
// openings and a lost link.
TEST_F(CncControllerCheckpoint, KeepsTheNewest64StatusFramesWhileActive) {
    ConnectIdle();
    ASSERT_TRUE(controller->BeginCheckpoint(false));
    const std::uint64_t before = controller->GetCheckpointChannel().status_sequence;
    for (int i = 0; i < 70; ++i) Reply("<Idle|MPos:" + std::to_string(i) + ".000,0.000,0.000|FS:0,0|TC:0>");
    // The sequence counts every frame received, including those already dropped, so it reaches
    // before + 70 although fewer are kept.
    ASSERT_TRUE(poll_until([&] { return controller->GetCheckpointChannel().status_sequence == before + 70; }));
    const CheckpointChannel channel = controller->GetCheckpointChannel();
    ASSERT_EQ(channel.frames.size(), CheckpointChannel::kMaxFrames);
    for (std::size_t i = 0; i < channel.frames.size(); ++i) {
        // The 70 frames are numbered before + 1 to before + 70. Dropping the oldest six leaves
        // before + 7 at index 0 and before + 70 at index 63.
        EXPECT_EQ(channel.frames[i].sequence, before + 7 + i);
    }
    EXPECT_EQ(channel.frames.back().text, "<Idle|MPos:69.000,0.000,0.000|FS:0,0|TC:0>");
    EXPECT_EQ(channel.last_status, channel.frames.back().text);
    EXPECT_TRUE(channel.active);
    EXPECT_TRUE(channel.connected);
    EXPECT_FALSE(channel.failed);
}

// A refusal is a plain false, not an exception. Each command must be exactly one line with exactly
// one answer, otherwise replies could no longer be matched to commands.
TEST_F(CncControllerCheckpoint, RefusesCommandsThatCannotBeWrittenAlone) {
    ConnectIdle();
    EXPECT_FALSE(controller->SendCheckpointCommand("$G")) << "channel closed";
    ASSERT_TRUE(controller->BeginCheckpoint(false));
    EXPECT_FALSE(controller->BeginCheckpoint(false)) << "already active";
    // With its line end, a text of 127 characters would take 128 bytes. An embedded line end would
    // split the text into two commands, and 0x18 is Grbl's soft reset, which acts at once instead
    // of waiting in the line.
    for (const std::string& text : {std::string(127, 'G'), std::string(), std::string("$G\n$#"),
                                    std::string("$G\r"), std::string("$\x18")}) {
        EXPECT_FALSE(controller->SendCheckpointCommand(text)) << text.size();
    }
    // The longest text accepted: 126 characters and the line end make 127 bytes.
    EXPECT_TRUE(controller->SendCheckpointCommand(std::string(126, 'G')));
    EXPECT_FALSE(controller->SendCheckpointCommand("$G")) << "the first reply is pending";
    EXPECT_FALSE(controller->CanJog());
    EXPECT_FALSE(controller->CanHome());
}

TEST_F(CncControllerCheckpoint, CollectsTheWholeReplyOfACommand) {
    ConnectIdle();
    ASSERT_TRUE(controller->BeginCheckpoint(false));
    ASSERT_TRUE(controller->SendCheckpointCommand("$G"));
    EXPECT_TRUE(LogHas(">> $G"));
    ASSERT_TRUE(WaitWritten("$G\n"));
    // The board answers only when the test calls Reply, so the command is certain to be still in
    // flight here.
    EXPECT_FALSE(controller->GetCheckpointChannel().reply_complete);
    EXPECT_FALSE(controller->GetCheckpointChannel().nothing_in_flight);
    Reply("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
    // A status report may arrive in the middle of a reply. It must neither end the reply nor
    // appear among its lines.
    Reply(kIdleReport);
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetCheckpointChannel().reply_complete; }));
    CheckpointChannel channel = controller->GetCheckpointChannel();
    EXPECT_EQ(channel.replies, (std::vector<std::string>{"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", "ok"}));
    EXPECT_FALSE(channel.reply_error);
    EXPECT_TRUE(channel.nothing_in_flight);
    EXPECT_EQ(controller->GetRxBufferFill(), 0);

    // Sending again on the same channel starts a new reply: the lines of "$G" must be gone,
    // leaving "error:3" alone.
    ASSERT_TRUE(controller->SendCheckpointCommand("$RCP*"));
    ASSERT_TRUE(WaitWritten("$RCP*\n"));
    Reply("error:3");
    ASSERT_TRUE(poll_until([&] { return controller->GetCheckpointChannel().reply_complete; }));
    channel = controller->GetCheckpointChannel();
    EXPECT_EQ(channel.replies, std::vector<std::string>{"error:3"});
    EXPECT_TRUE(channel.reply_error);
    EXPECT_FALSE(channel.failed) << "an error reply does not fail the channel";
    controller->EndCheckpoint();
    EXPECT_TRUE(controller->CanJog());
}

// A channel command goes to the board at once, not through the send pump:
// it too waits for the answers to the line ends written on connect. Here
// the board's build information is known before its first report (its
// "[VER:...]" and "[OPT:...]" come unasked, as the late answer to an earlier
// connection's query does): nothing is left to ask, the machine reports
// Idle with nothing pending, and the channel opens while those answers are
// still on their way. A command written then would take the first of them
// for its own reply.
TEST_F(CncControllerCheckpoint, ACommandWaitsForTheAnswersToTheConnectLineEnds) {
    controller = std::make_unique<CncController>(still_clock.reader());
    ASSERT_TRUE(controller->Connect(peer.path(), 115200));
    ASSERT_TRUE(peer.wait_for("\r\n\r\n"));
    Reply("[VER:1.1h.20190825:]");
    Reply("[OPT:V,15,128]");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    ASSERT_TRUE(controller->GetGrblCapabilities().options_reported);
    ASSERT_TRUE(controller->BeginCheckpoint(false));
    EXPECT_FALSE(controller->SendCheckpointCommand("$RCP*")) << "accepted before the answers to the line ends";
    EXPECT_EQ(Written(), "\r\n\r\n") << "written before the answers to the line ends";

    for (int i = 0; i < CncController::kConnectLineEndCount; ++i) Reply("ok");
    // Retrying is harmless because a refused send writes nothing, and polling stops at the first
    // accepted one, so the command goes out once.
    ASSERT_TRUE(poll_until([&] { return controller->SendCheckpointCommand("$RCP*"); }));
    ASSERT_TRUE(WaitWritten("$RCP*\n"));
    Reply("[RCP:WPOS:1.000,2.000,3.000]");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetCheckpointChannel().reply_complete; }));
    EXPECT_EQ(controller->GetCheckpointChannel().replies,
              (std::vector<std::string>{"[RCP:WPOS:1.000,2.000,3.000]", "ok"}));
    // An answer matched to the wrong command would leave a later "ok" without an owner, which
    // would show up in the log.
    EXPECT_FALSE(LogHas("response without pending command")) << ::testing::PrintToString(LogTexts());
}

TEST_F(CncControllerCheckpoint, UnsafeStatusFailsTheChannelOnlyWhileActive) {
    ConnectIdle();
    Reply("<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|TC:0>");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle"; }));
    ASSERT_TRUE(controller->BeginCheckpoint(false));
    EXPECT_FALSE(controller->GetCheckpointChannel().failed);
    // The same report as before the channel was opened; only the open channel makes it a failure.
    Reply("<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|TC:0>");
    ASSERT_TRUE(poll_until([&] { return controller->GetCheckpointChannel().failed; }));
}

TEST_F(CncControllerCheckpoint, ChannelOpenedWithLinesLeftHoldsTheJobAndEndAbandonsIt) {
    ConnectIdle();
    std::vector<std::string> lines;
    // With line ends, the first nine lines take 11 bytes each and the other 21 take 12, 351 in
    // all. That is far beyond Grbl's usual 128-byte receive buffer, so part of the job stays
    // unsent until answers arrive.
    for (int i = 1; i <= 30; ++i) lines.push_back("G1 X" + std::to_string(i) + " F100");
    LoadAndStart(lines);
    ASSERT_TRUE(WaitWritten(lines[0] + "\n"));
    ASSERT_TRUE(controller->BeginCheckpoint(true));
    EXPECT_FALSE(controller->GetCheckpointChannel().stream_allowed);
    // Read after the channel is opened, because from then on streaming is held and the count can
    // no longer grow.
    const int sent = controller->GetSentLines();
    ASSERT_LT(sent, 30);
    for (int i = 0; i < sent; ++i) Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() == sent; }));
    SettlePasses();
    // Every sent line has been answered, so there is room for more; only the hold keeps the next
    // line back.
    EXPECT_EQ(controller->GetSentLines(), sent) << "nothing more is streamed";
    EXPECT_TRUE(controller->GetCheckpointChannel().nothing_in_flight);

    controller->StartJob();  // does nothing while the channel is open
    controller->EndCheckpoint();
    EXPECT_FALSE(controller->CanPauseJob());
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    // The queue is indexed from 0: if 11 lines were sent, index 10 is the last one processed and
    // index 11 the first one untouched. StartJobAtLine takes the same kind of index, so the job
    // resumes without repeating or skipping a line.
    EXPECT_EQ(queue[static_cast<std::size_t>(sent) - 1].state, "Processed");
    EXPECT_EQ(queue[static_cast<std::size_t>(sent)].state, "Pending");
    EXPECT_TRUE(controller->CanStartJob()) << "the job was abandoned";
    ASSERT_TRUE(controller->StartJobAtLine(sent));
    ASSERT_TRUE(WaitWritten(lines[static_cast<std::size_t>(sent)] + "\n"));
}

TEST_F(CncControllerCheckpoint, ChannelOpenedAfterTheLastLineLetsTheJobComplete) {
    ConnectIdle();
    LoadAndStart({"G1 X1 F100", "G1 X2"});
    ASSERT_TRUE(WaitWritten("G1 X2\n"));
    ASSERT_TRUE(controller->BeginCheckpoint(true));
    // Both lines are already written, so there is nothing left to hold back and the job may finish
    // under the open channel.
    EXPECT_TRUE(controller->GetCheckpointChannel().stream_allowed);
    Reply("ok");
    Reply("ok");
    Reply(kIdleReport);
    double seconds = 0;
    ASSERT_TRUE(poll_until([&] { return controller->ConsumeJobCompletion(seconds); }));
    controller->EndCheckpoint();
    EXPECT_FALSE(controller->GetCheckpointChannel().active);
    EXPECT_TRUE(controller->CanStartJob());
}

TEST_F(CncControllerCheckpoint, BeginRefusals) {
    EXPECT_FALSE(controller->BeginCheckpoint(false)) << "not connected";
    ConnectIdle();
    EXPECT_FALSE(controller->BeginCheckpoint(true)) << "no job";
    controller->SendMDICommand("G4 P1");
    // Checked without waiting for the write: a command counts as pending from the moment it is
    // handed over.
    EXPECT_FALSE(controller->BeginCheckpoint(false)) << "a command is pending";
    ASSERT_TRUE(WaitWritten("G4 P1\n"));
    Reply("ok");
    // The pending command must be cleared first, so that the last refusal can come only from the
    // alarm.
    ASSERT_TRUE(poll_until([&] { return controller->GetRxBufferFill() == 0; }));
    Reply("ALARM:3");
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Alarm"; }));
    EXPECT_FALSE(controller->BeginCheckpoint(false)) << "stream halted";
}

// A link that fails under a channel command ends the connection like any
// other lost link, and the caller still learns of it.
TEST_F(CncControllerCheckpoint, WriteFailureEndsTheConnection) {
    controller = std::make_unique<CncController>(still_clock.reader());
    ConnectIdle();
    ASSERT_TRUE(controller->BeginCheckpoint(false));
    peer.hang_up();
    EXPECT_ANY_THROW(controller->SendCheckpointCommand("$RCP=SAVE"));
    // No polling is needed from here on: the connection is already torn down when the exception
    // reaches the caller.
    EXPECT_FALSE(controller->IsConnected());
    const CheckpointChannel channel = controller->GetCheckpointChannel();
    EXPECT_TRUE(channel.failed);
    EXPECT_FALSE(channel.connected);
    // No answer can come over a dead link, so the bytes counted as in flight are dropped rather
    // than waited for.
    EXPECT_TRUE(channel.nothing_in_flight);
    EXPECT_EQ(controller->GetRxBufferFill(), 0);
    EXPECT_TRUE(LogHas("<< Serial connection lost: "));
    // Once the connection is known to be lost, sending returns false instead of throwing again.
    EXPECT_FALSE(controller->SendCheckpointCommand("$RCP=SAVE"));
}

}  // namespace
}  // namespace palvorin::test

/*
 * Runs the session stack end to end: commands enter through the controls facade or the controller,
 * a native core streams them to a simulated GRBL board, and the outcome is read back on both
 * sides. Calls such as start, stop or unlock return before the board has answered, and events,
 * snapshot and board state change at different moments, so the tests wait for one condition before
 * they check the next. The usual order is connect, load, start. One test works on a
 * NativeVeskController directly, without a BoardSession around it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/i18n.hpp"
#include "session/jog_line.hpp"
#include "session/native_vesk_controller.hpp"
#include "session/unlock_phase.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"
#include "board_session.hpp"

namespace palvorin::driver {
namespace {

using namespace std::chrono_literals;
using test::BoardSession;
using test::LineMatch;
using test::SimulatedGrblOptions;

std::shared_ptr<const std::vector<std::string>> program_of(std::vector<std::string> lines) {
    return std::make_shared<const std::vector<std::string>>(std::move(lines));
}

// The events that refer to a program line.
std::vector<MachineEvent> job_events(std::vector<MachineEvent> events) {
    // Events of a program line carry its index, counted from 0, in value; a negative value means
    // no line. The first line's event, with value 0, is therefore kept.
    std::erase_if(events, [](const MachineEvent& event) { return event.value < 0; });
    return events;
}

std::vector<std::string> texts_of(const std::vector<MachineEvent>& events) {
    std::vector<std::string> texts;
    for (const MachineEvent& event : events) texts.push_back(event.text);
    return texts;
}

// Lists the program files the controller has written to the folder, recognised by their name
// prefix. Subfolders are not searched.
std::vector<std::filesystem::path> vesk_program_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(NativeVeskController::kProgramFilePrefix)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The text of the std::logic_error that execute throws.
std::string execute_refusal(BoardSession& session, std::vector<std::string> lines) {
    // The lines are moved into execute, and the time is taken at the moment of the call.
    return test::thrown_message<std::logic_error>(
        [&] { session.controller.execute(std::move(lines), BoardSession::now()); });
}

// A program whose moves take long enough (at the test's time scale) to be
// paused and stopped while they run.
std::vector<std::string> slow_program() {
    // Two modal lines and 40 moves from X10 to X400. From X0 that is 400 mm at 120 mm/min, or 200
    // s of machine time before scaling.
    std::vector<std::string> lines = {"G21", "G90"};
    for (int i = 1; i <= 40; ++i) lines.push_back("G1 X" + std::to_string(i * 10) + " F120");
    return lines;
}

TEST(SessionOverBoardTest, BeginSessionBecomesReadyWithStatusEvents) {
    BoardSession session;
    // Without a link a tick leaves the session at 0; after connect() it is 2.
    session.controller.tick(BoardSession::now());
    EXPECT_EQ(session.controller.snapshot().session, 0);
    session.connect();
    EXPECT_EQ(session.controller.snapshot().session, 2);
    EXPECT_TRUE(session.controller.connected());
    ASSERT_TRUE(session.controller.snapshot().status.has_value());
    EXPECT_EQ(session.controller.snapshot().status->state, "Idle");
    EXPECT_TRUE(session.controller.snapshot().raw_status.starts_with("<Idle|MPos:"));
    EXPECT_FALSE(session.of_kind("status").empty());
    // Sequence numbers of one controller count up by one from 1.
    for (std::size_t i = 0; i < session.events.size(); ++i) EXPECT_EQ(session.events[i].sequence, i + 1);
    // Connected and idle with no program loaded: manual operations are open, while start and frame
    // lack a program and pause, resume, stop and jog_cancel have nothing to act on. The flags are
    // joined, so a failure here does not say which one was wrong.
    const ControlAvailability flags = session.controls.availability();
    EXPECT_TRUE(flags.load && flags.jog && flags.home && flags.unlock && flags.reset && flags.mdi && flags.config);
    EXPECT_FALSE(flags.start || flags.pause || flags.resume || flags.stop || flags.frame || flags.jog_cancel);
}

// The board's triggered input pins travel in the session's status line and
// its status events, and leave it once the board shows them clear again.
TEST(SessionOverBoardTest, TriggeredPinsReachTheStatusLine) {
    BoardSession session;
    session.connect();
    // Searches the whole event history, so a field that has appeared once is found from then on.
    // The bars on both sides make the match exact: "|Pn:X|" is not found in a line with "|Pn:XZ|".
    const auto status_event_with = [&](const std::string& field) {
        const std::vector<MachineEvent> statuses = session.of_kind("status");
        return std::any_of(statuses.begin(), statuses.end(),
                           [&](const MachineEvent& event) { return event.text.find(field) != std::string::npos; });
    };
    for (const std::string pins : {"X", "P", "XZ"}) {
        session.board.set_input_pins(pins);
        ASSERT_TRUE(session.run_until([&] { return status_event_with("|Pn:" + pins + "|"); }))
            << session.controller.snapshot().raw_status;
    }
    // Clearing is checked on the latest raw status, because the event history still holds the
    // earlier lines with pins.
    session.board.set_input_pins("");
    ASSERT_TRUE(session.run_until(
        [&] { return session.controller.snapshot().raw_status.find("|Pn:") == std::string::npos; }))
        << session.controller.snapshot().raw_status;
}

TEST(SessionOverBoardTest, LoadsAndRunsAProgramToCompletionThroughTheFacade) {
    BoardSession session;
    session.connect();
    const std::vector<std::string> lines = {"G21", "G90", "G0 X5 Y5", "G1 X10 Y10 F3000", "G1 X0 Y0 F3000", "M2"};
    ASSERT_TRUE(session.controls.load_program(program_of(lines), ""));
    ASSERT_TRUE(session.controls.bounds().has_value());
    // The moves go to 5, 10 and 0 on both axes, which gives a range of 0 to 10 for each.
    EXPECT_EQ(*session.controls.bounds(), (std::array<float, 4>{0.0f, 10.0f, 0.0f, 10.0f}));
    EXPECT_TRUE(session.controls.availability().start);
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    EXPECT_EQ(session.job(), JobState::Running);
    EXPECT_TRUE(session.controller.active());
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }));

    // Waiting for the last line's acknowledgement first makes the lists below complete when they
    // are compared.
    ASSERT_TRUE(session.wait_event("ack", "ok -> M2"));
    // Equal lists mean that the board executed each line once and in order, with nothing added in
    // between.
    EXPECT_EQ(session.executed_since_connect(), lines);
    EXPECT_EQ(session.controller.snapshot().total_lines, lines.size());
    EXPECT_EQ(session.controller.snapshot().acknowledged_lines, lines.size());
    EXPECT_EQ(session.controller.snapshot().pending_bytes, 0u);
    EXPECT_TRUE(session.controller.snapshot().message.empty());
    EXPECT_EQ(texts_of(job_events(session.of_kind("tx"))), lines);
    const std::vector<MachineEvent> acks = job_events(session.of_kind("ack"));
    ASSERT_EQ(acks.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(acks[i].text, "ok -> " + lines[i]);
        EXPECT_EQ(acks[i].value, static_cast<int>(i));
    }
    EXPECT_TRUE(session.has_event("completed", "Native controller confirmed job completion"));
    EXPECT_TRUE(session.of_kind("fault").empty());
    // No byte was lost to a full receive buffer, so the streaming kept within what the board can
    // hold.
    EXPECT_EQ(session.board.overrun_bytes(), 0u);
}

TEST(SessionOverBoardTest, PauseResumeAndStop) {
    BoardSession session;
    session.connect();
    ASSERT_TRUE(session.controls.load_program(program_of(slow_program()), ""));
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    // The pause has to meet a moving machine, so the test waits for the board's own Run state and
    // not just for the job state.
    ASSERT_TRUE(session.run_until([&] { return session.board.state() == "Run"; }));

    ASSERT_TRUE(session.controls.pause());
    EXPECT_EQ(session.job(), JobState::Paused);
    // GRBL takes a cycle start only once the hold has come to rest (Hold:0).
    ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().status->state == "Hold:0"; }));
    ASSERT_TRUE(session.controls.availability().resume);

    ASSERT_TRUE(session.controls.resume(BoardSession::now()));
    EXPECT_EQ(session.job(), JobState::Running);
    ASSERT_TRUE(session.board.wait_for_state("Run"));

    ASSERT_TRUE(session.controls.stop(BoardSession::now()));
    // The job counts as stopped at once, but stopping() stays true while the hold and the reset
    // are carried out. Both it and the Idle state have to be awaited before the result is checked.
    EXPECT_EQ(session.job(), JobState::Stopped);
    EXPECT_FALSE(session.controller.active());
    EXPECT_TRUE(session.controller.stopping());
    // The stop held the motion, then reset the standing machine: the
    // firmware restarts without an alarm and keeps its position.
    ASSERT_TRUE(session.run_until([&] {
        return !session.controller.stopping() && session.controls.base_state() == "Idle";
    }));
    EXPECT_TRUE(session.controller.stop_status().hold_completed);
    EXPECT_EQ(session.board.snapshot().last_alarm, 0);
    EXPECT_FALSE(session.board.snapshot().position_lost);
    // The bytes of the whole session: '!' from the pause, '~' from the resume, then '!' and 0x18
    // from the stop.
    std::vector<std::uint8_t> realtime = session.board.realtime_bytes();
    for (std::uint8_t byte : {std::uint8_t{'!'}, std::uint8_t{'~'}, std::uint8_t{0x18}}) {
        EXPECT_NE(std::find(realtime.begin(), realtime.end(), byte), realtime.end()) << int(byte);
    }
    // Status polls can fall between the hold and the reset. With the '?' bytes removed, the byte
    // before 0x18 is the last real command.
    std::erase(realtime, std::uint8_t{'?'});
    const auto reset = std::find(realtime.begin(), realtime.end(), std::uint8_t{0x18});
    // Guards the step back to reset - 1, which would be invalid at the first element.
    ASSERT_NE(reset, realtime.begin());
    EXPECT_EQ(*(reset - 1), '!') << "the stop's own hold came right before its reset";
    // Fewer than the program's 42 lines were executed, so the stop did cut the program short.
    EXPECT_LT(session.executed_since_connect().size(), slow_program().size());
    // The banner's event comes with the next read of the core's log, which
    // may be after the stop was seen to end.
    EXPECT_TRUE(session.run_until([&] { return !session.of_kind("startup").empty(); }));
    EXPECT_EQ(session.job(), JobState::Stopped);
    // Nothing is left to stop or resume.
    EXPECT_FALSE(session.controls.stop(BoardSession::now()));
    EXPECT_FALSE(session.controls.resume(BoardSession::now()));
}

TEST(SessionOverBoardTest, JogsThroughTheFacadeAndTheJogLine) {
    BoardSession session;
    session.connect();
    // Axes with a distance of 0 are left out of the line: X 5, Y 0, Z 0 at 6000 is sent as $J=G91
    // X5 F6000.
    ASSERT_TRUE(session.controls.jog(5.0f, 0.0f, 0.0f, 6000, BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] {
        return session.board.snapshot().mpos[0] == 5.0 && session.controls.base_state() == "Idle";
    }));
    // send_jog does not pass its text through: the line is rebuilt, and the board receives it
    // without the G21.
    ASSERT_TRUE(session.controller.send_jog("$J=G91 G21 Y-2.5 F6000", BoardSession::now()));
    ASSERT_TRUE(session.board.wait_for_line("$J=G91 Y-2.5 F6000"));
    ASSERT_TRUE(session.run_until([&] { return session.board.snapshot().mpos[1] == -2.5; }));
    EXPECT_TRUE(session.wait_event("tx", "$J=G91 X5 F6000"));
    EXPECT_TRUE(session.wait_event("ack", "ok -> $J=G91 Y-2.5 F6000"));
    // Waits until jogging is open again, so that the refusals below come from the arguments and
    // not from a jog still under way. A malformed line throws, whereas the facade returns false
    // for a bad distance, even for a finite one such as 2e9.
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().jog; }));
    EXPECT_THROW(session.controller.send_jog("$J=G91 X10abc F500", BoardSession::now()), std::invalid_argument);
    // Distances the command builder would skip are refused, not reported sent.
    EXPECT_FALSE(session.controls.jog(std::numeric_limits<float>::infinity(), 0, 0, 100, BoardSession::now()));
    EXPECT_FALSE(session.controls.jog(2e9f, 0, 0, 100, BoardSession::now()));
}

TEST(SessionOverBoardTest, UnlockAfterAnAlarmIsAcknowledged) {
    SimulatedGrblOptions options = BoardSession::default_options();
    options.homing_lock_at_startup = true;
    BoardSession session(options);
    // Connects step by step, since a board that starts locked reports Alarm and the test has to
    // wait for that state. In it unlock is offered and jog is not.
    ASSERT_TRUE(session.controller.native()->Connect(session.board.device_path(), 115200));
    session.controller.begin_session(BoardSession::now());
    ASSERT_TRUE(session.run_until([&] { return session.controls.base_state() == "Alarm"; }));
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().unlock; }));
    EXPECT_FALSE(session.controls.availability().jog);

    ASSERT_TRUE(session.controls.unlock(BoardSession::now()));
    // Unlock has only been sent at this point. The phase changes to Acknowledged when the board's
    // reply is read, and the Idle state follows with a later status report.
    EXPECT_EQ(session.controller.snapshot().unlock_phase, unlock_phase::AwaitingAck);
    EXPECT_TRUE(session.controller.unlocking());
    EXPECT_TRUE(session.controller.has_manual_operation());
    ASSERT_TRUE(session.run_until([&] { return !session.controller.unlocking(); }));
    EXPECT_EQ(session.controller.snapshot().unlock_phase, unlock_phase::Acknowledged);
    // The board's message and its "ok" arrive as separate lines but are reported in one event,
    // joined by a line break.
    EXPECT_TRUE(session.has_event("ack", "[MSG:Caution: Unlocked]\nok -> $X"));
    ASSERT_TRUE(session.run_until([&] { return session.controls.base_state() == "Idle"; }));
}

TEST(SessionOverBoardTest, UnlockAnsweredWithAnErrorFails) {
    BoardSession session;
    session.connect();
    // The board is idle and would accept $X, so the failure comes from the injected reply alone.
    // Its text becomes the snapshot message, and the event adds the command it belongs to.
    session.board.inject_error(LineMatch::text("$X"), 9);
    ASSERT_TRUE(session.controls.unlock(BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] { return !session.controller.unlocking(); }));
    EXPECT_EQ(session.controller.snapshot().unlock_phase, unlock_phase::Failed);
    EXPECT_EQ(session.controller.snapshot().message, "error:9");
    EXPECT_TRUE(session.has_event("error-reply", "error:9 -> $X"));
}

TEST(SessionOverBoardTest, UnlockWithoutAnAnswerFailsAfterItsTimeOut) {
    BoardSession session;
    session.connect();
    // A frozen board still receives lines but does not answer, which leaves the unlock waiting.
    session.board.set_frozen(true);
    const auto requested = BoardSession::now();
    ASSERT_TRUE(session.controls.unlock(requested));
    ASSERT_TRUE(session.board.wait_for_line("$X"));
    session.run_for(50ms);
    EXPECT_EQ(session.controller.snapshot().unlock_phase, unlock_phase::AwaitingAck);
    // The caller's clock decides when the wait is over.
    session.controller.tick(requested + NativeVeskController::kUnlockAcknowledgementTimeout - 1ms);
    EXPECT_TRUE(session.controller.unlocking());
    session.controller.tick(requested + NativeVeskController::kUnlockAcknowledgementTimeout);
    // The ticks above went straight to the controller, so the events are drained before the fault
    // is looked for.
    session.drain();
    EXPECT_FALSE(session.controller.unlocking());
    EXPECT_EQ(session.controller.snapshot().unlock_phase, unlock_phase::Failed);
    EXPECT_EQ(session.controller.snapshot().message, NativeVeskController::kUnlockNotAcknowledged);
    EXPECT_TRUE(session.has_event("fault", NativeVeskController::kUnlockNotAcknowledged));
}

TEST(SessionOverBoardTest, SoftResetStopsTheJobAndTheBoardRestarts) {
    BoardSession session;
    session.connect();
    ASSERT_TRUE(session.controls.load_program(program_of(slow_program()), ""));
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] { return session.board.state() == "Run"; }));
    // The count before the reset is the baseline, so the check below proves exactly one further
    // restart.
    const std::size_t resets = session.board.snapshot().resets;
    // The realtime byte 0x18 is the soft reset, with the same gate.
    ASSERT_TRUE(session.controls.realtime(0x18, BoardSession::now()));
    EXPECT_EQ(session.job(), JobState::Stopped);
    ASSERT_TRUE(session.run_until([&] { return !session.of_kind("startup").empty(); }));
    EXPECT_EQ(session.board.snapshot().resets, resets + 1);
    // The base state is checked further down, so a status from after the restart is needed; an
    // older one could still say Run.
    ASSERT_TRUE(session.run_until([&] { return session.controller.fresh_status(BoardSession::now()); }));
    // A reset during motion leaves the firmware in an alarm; the stopped job
    // stays stopped.
    EXPECT_TRUE(session.wait_event("fault", "ALARM:3"));
    EXPECT_EQ(session.job(), JobState::Stopped);
    EXPECT_EQ(session.controls.base_state(), "Alarm");
}

TEST(SessionOverBoardTest, ToolChangeRunsThroughTheBarrier) {
    SimulatedGrblOptions options = BoardSession::default_options();
    // 0.5 s at the test's time scale: status polls (every 201 ms) see TC:1.
    options.tool_change.seconds = 50.0;
    BoardSession session(options);
    session.connect();
    // The tool change stands between two moves. The executed list must match this order, which
    // shows that G0 X2 was held back until the change was over.
    const std::vector<std::string> lines = {"G21", "G0 X1", "$KNIFE_REPL=#2", "G0 X2"};
    ASSERT_TRUE(session.controls.load_program(program_of(lines), ""));
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }, 10s));
    EXPECT_EQ(session.board.snapshot().tool, 2);
    EXPECT_EQ(session.executed_since_connect(), lines);
    const std::vector<MachineEvent> stages = session.of_kind("tool-change");
    ASSERT_FALSE(stages.empty());
    for (const MachineEvent& stage : stages) EXPECT_TRUE(stage.text.starts_with("$KNIFE_REPL=#2 stage=")) << stage.text;
    EXPECT_TRUE(session.of_kind("fault").empty());
}

TEST(SessionOverBoardTest, PauseDuringAToolChangeReportsTheHoldItSent) {
    SimulatedGrblOptions options = BoardSession::default_options();
    // The change never finishes by itself, so the pause is certain to fall into it.
    options.tool_change.outcome = test::ToolChangeBehaviour::Outcome::Hangs;
    BoardSession session(options);
    session.connect();
    ASSERT_TRUE(session.controls.load_program(program_of({"G21", "$KNIFE_REPL=#3", "G0 X2"}), ""));
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] { return session.board.snapshot().tool_change_active; }));
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().pause; }));

    // The core fails the tool change and sends the hold itself: the hold went out.
    EXPECT_TRUE(session.controls.pause());
    ASSERT_TRUE(session.board.wait_until([&] {
        const auto bytes = session.board.realtime_bytes();
        return std::find(bytes.begin(), bytes.end(), std::uint8_t{'!'}) != bytes.end();
    }));
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
    // The failed line and the log row both carry the failure; whichever the
    // session reads first, once the log row has been read the message is its
    // text (the log is read every 50 ms, the queue at every step).
    const std::string logged = Tf("log.tool_change_failed", "Tool change was interrupted by feed hold");
    EXPECT_TRUE(session.wait_event("fault", logged));
    EXPECT_EQ(session.controller.snapshot().message, logged);
}

TEST(SessionOverBoardTest, ErrorReplyMidJobFailsTheJob) {
    BoardSession session;
    session.connect();
    const std::vector<std::string> lines = {"G21", "G0 X1", "G0 X2", "G0 X3", "G0 X4"};
    // The fourth of five lines is answered with error:20. G0 X4 may already be on its way by then,
    // so the test makes no claim about whether it runs.
    session.board.inject_error(LineMatch::text("G0 X3"), 20);
    ASSERT_TRUE(session.controls.load_program(program_of(lines), ""));
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
    EXPECT_EQ(session.controller.snapshot().message, "error:20");
    EXPECT_TRUE(session.wait_event("error-reply", "error:20 -> G0 X3"));
    // One fault, and the stream stops with a feed hold.
    EXPECT_EQ(texts_of(session.of_kind("fault")), std::vector<std::string>{"error:20"});
    ASSERT_TRUE(session.board.wait_until([&] {
        const auto bytes = session.board.realtime_bytes();
        return std::find(bytes.begin(), bytes.end(), std::uint8_t{'!'}) != bytes.end();
    }));
    // A failed stream needs a stop or reload before the next start.
    EXPECT_FALSE(session.controls.availability().start);
    EXPECT_FALSE(session.controls.start(BoardSession::now()));
}

TEST(SessionOverBoardTest, LostLinkDuringAJobIsOneFault) {
    BoardSession session;
    session.connect();
    ASSERT_TRUE(session.controls.load_program(program_of(slow_program()), ""));
    ASSERT_TRUE(session.controls.start(BoardSession::now()));
    ASSERT_TRUE(session.run_until([&] { return session.board.state() == "Run"; }));
    session.board.lose_link();
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Failed; }));
    EXPECT_EQ(session.controller.snapshot().session, 0);
    // Keeps the session running a little longer, so that a repeated fault would have time to show
    // up before the count.
    session.run_for(100ms);
    EXPECT_EQ(session.of_kind("fault").size(), 1u);
    EXPECT_FALSE(session.controller.snapshot().message.empty());
}

TEST(SessionOverBoardTest, ProbeFrameSpindleAndConfigurationResults) {
    SimulatedGrblOptions options = BoardSession::default_options();
    // Places the simulated surface at Z -3, so the probing move further down finds a contact.
    options.probe_contact_z = -3.0;
    BoardSession session(options);
    session.connect();
    // Holds the function and not a time: each now() below reads the clock afresh.
    const auto now = BoardSession::now;

    // Frame needs a program with bounds: refused without one, with no core call.
    EXPECT_FALSE(session.controls.availability().frame);
    EXPECT_FALSE(session.controls.frame(now()));
    // The core's own "skipped" message would appear if the request had got that far, so its
    // absence shows that the facade refused it.
    EXPECT_FALSE(session.has_event("message", Tf("log.frame_skipped")));
    ASSERT_TRUE(session.controls.load_program(program_of({"G0 X1 Y1", "G1 X4 Y3 F1000"}), ""));
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().frame; }));
    ASSERT_TRUE(session.controls.frame(now()));
    // In these results state 1 means under way and 2 means finished successfully. The operation
    // name tells which request the result belongs to.
    EXPECT_EQ(session.controls.frame_result().state, 1);
    ASSERT_TRUE(session.run_until([&] { return session.controls.frame_result().state == 2; }));
    EXPECT_EQ(session.controls.frame_result().operation, "frame");

    // One operation has to be over before the next is offered, so each section of this test first
    // waits for its own availability flag.
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().probe; }));
    ASSERT_TRUE(session.controls.z_probe(1.0f, 20.0f, now()));
    EXPECT_EQ(session.controls.probe_result().state, 1);
    EXPECT_EQ(session.controls.probe_result().operation, "probe");
    ASSERT_TRUE(session.run_until([&] { return session.controls.probe_result().state == 2; }))
        << session.controls.probe_result().message;
    EXPECT_TRUE(session.controls.probe_calibrated());

    // Spindle: switching on needs the spindle gate; switching off needs a
    // running spindle.
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().spindle; }));
    EXPECT_FALSE(session.controls.set_spindle(false, 0, now()));
    ASSERT_TRUE(session.controls.set_spindle(true, 12000, now()));
    EXPECT_TRUE(session.controls.spindle_enabled());
    // A running spindle closes the gate for switching on, so a new speed is refused until it has
    // been switched off.
    EXPECT_FALSE(session.controls.availability().spindle);
    EXPECT_FALSE(session.controls.set_spindle(true, 8000, now()));
    // The values 3 and 5 correspond to the G-code words M3 (spindle on) and M5 (spindle off).
    ASSERT_TRUE(session.run_until([&] { return session.board.snapshot().spindle == 3; }));
    // Lets the board acknowledge the outstanding bytes before the next spindle command is sent.
    ASSERT_TRUE(session.run_until([&] { return session.controller.snapshot().pending_bytes == 0; }));
    ASSERT_TRUE(session.controls.set_spindle(false, 0, now()));
    ASSERT_TRUE(session.run_until([&] { return session.board.snapshot().spindle == 5; }));

    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().config; }));
    ASSERT_TRUE(session.controls.read_configuration(now()));
    ASSERT_TRUE(session.run_until([&] { return session.controls.configuration_result().state == 2; }));
    const VeskOperationResult& read = session.controls.configuration_result();
    EXPECT_EQ(read.operation, "read");
    EXPECT_FALSE(read.settings.empty());
    EXPECT_TRUE(read.content.find("$110=") != std::string::npos);
    EXPECT_EQ(read.completed, 1u);
    EXPECT_EQ(read.total, 1u);
}

TEST(SessionOverBoardTest, ExecuteLoadsAndStartsLinesOrSaysWhyNot) {
    test::TempDir folder;
    // Set before the session is created, so its program files land in a folder of their own and
    // can be counted. The folder is declared first and therefore outlives the changed variable.
    test::ScopedEnv tmpdir("TMPDIR", folder.path().string());
    {
        BoardSession session;
        session.connect();
        const auto now = BoardSession::now;
        // A line the core can never write fails the program with its reason.
        EXPECT_EQ(execute_refusal(session, {"G0 X1", "G1 X" + std::string(130, '2')}),
                  "Command exceeds the 127-byte send window.");
        EXPECT_TRUE(vesk_program_files(folder.path()).empty());

        session.controller.execute(slow_program(), now());
        EXPECT_EQ(session.job(), JobState::Running);
        EXPECT_EQ(vesk_program_files(folder.path()).size(), 1u);
        ASSERT_TRUE(session.run_until([&] { return session.board.state() == "Run"; }));
        // A refused load during a running job must not touch that job's file, so the count stays
        // at 1.
        EXPECT_EQ(execute_refusal(session, {"G0 X1"}), std::string(NativeVeskController::kCannotLoad));
        EXPECT_EQ(vesk_program_files(folder.path()).size(), 1u);
        // A reset in motion: the firmware restarts in an alarm.
        session.controller.reset(now());
        ASSERT_TRUE(session.run_until([&] { return session.controls.base_state() == "Alarm"; }));
        // execute loads before it starts. Without this wait the refusal could be kCannotLoad and
        // not the kCannotStart expected below.
        ASSERT_TRUE(session.run_until([&] { return session.controls.availability().load; }));
        // Loaded, but the machine is in an alarm: the start is refused.
        EXPECT_EQ(execute_refusal(session, {"G0 X1"}), std::string(NativeVeskController::kCannotStart));
        // The new program's file has taken the place of the old one, so there is still just one.
        EXPECT_EQ(vesk_program_files(folder.path()).size(), 1u);
    }
    // The inner block has destroyed the session, and its last program file went with it.
    EXPECT_TRUE(vesk_program_files(folder.path()).empty());
}

TEST(SessionOverBoardTest, RefusedStartFailsWithTheCoresReason) {
    SimulatedGrblOptions options = BoardSession::default_options();
    options.homing_lock_at_startup = true;
    test::SimulatedGrbl board(options);
    test::TempDir folder;
    test::write_file(folder / "job.nc", "G0 X1\n");
    // Declared after the board and the folder, so it is destroyed first, while the device and the
    // job file still exist.
    NativeVeskController bridge;
    ASSERT_TRUE(bridge.native().Connect(board.device_path(), 115200));
    ASSERT_TRUE(test::poll_until([&] { return bridge.native().GetState().state == "Alarm"; }));
    // Alarm blocks the start but not the load. Waiting for both conditions makes sure that the
    // refusal comes from start_job.
    ASSERT_TRUE(test::poll_until([&] { return bridge.native().CanLoadGCode(); }));
    ASSERT_TRUE(bridge.load_file(folder / "job.nc"));
    EXPECT_FALSE(bridge.start_job(0));
    EXPECT_EQ(bridge.message(), "Cannot start: machine is Alarm, not Idle.");
    MachineSnapshot snapshot;
    // sample() carries the refusal over into the snapshot as a failed job with the same message.
    // The events are not needed here, so the callback drops them.
    bridge.sample(snapshot, BoardSession::now(), [](std::string_view, std::string_view, int) {});
    EXPECT_EQ(snapshot.job, JobState::Failed);
    EXPECT_EQ(snapshot.message, "Cannot start: machine is Alarm, not Idle.");
}

TEST(SessionOverBoardTest, SetZeroAcceptsOnlyItsAxisNames) {
    BoardSession session;
    session.connect();
    // The names are matched as a whole and by case: a pair that is not offered, a lower-case
    // letter, an empty string and a word are each refused.
    for (const char* axes : {"XZ", "x", "", "all"}) {
        EXPECT_FALSE(session.controls.set_zero(axes, BoardSession::now())) << axes;
    }
    ASSERT_TRUE(session.controls.set_zero("XY", BoardSession::now()));
    // In GRBL, G10 L20 sets the offset so that the current position reads as the given values, and
    // P0 selects the active coordinate system. X and Y become 0 without any motion, and Z keeps
    // its offset.
    ASSERT_TRUE(session.board.wait_for_line("G10 P0 L20 X0 Y0"));
}

}  // namespace
}  // namespace palvorin::driver

// Checkpoints through the browser gateway on the simulated board: a job is
// saved mid-way, recovered after the gateway was made anew, entered at its
// resume line and finished; the board runs every program line exactly once.
#include "machine_gateway.hpp"

#include "checkpoint/checkpoint_file_store.hpp"
#include "checkpoint/checkpoint_line_number.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "gateway/checkpoint_bridge.hpp"
#include "gateway/gcode_batches.hpp"

#include "support/pocket_job.hpp"
#include "toolpath_frames.hpp"
#include "longest_call.hpp"
#include "mid_job_gate.hpp"
#include "worker_gate.hpp"

#include <gtest/gtest.h>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

constexpr double kTimeScale = 0.05;

std::vector<std::string> job_lines() { return pocket_job_lines(); }

std::string job_text() {
    std::string text;
    for (const std::string& line : job_lines()) text += line + "\n";
    return text;
}

struct CheckpointGateway : MachineGateway {
    CheckpointGateway() : MachineGateway(std::nullopt, kTimeScale) {}

    // Uploads the job, carves it and waits until it is well under way.
    void start_job(std::uint64_t connection, const std::string& program = job_text()) {
        ASSERT_EQ(upload(connection, '\x01', program)["code"], "23000001");
        ASSERT_TRUE(idle());
        before_job = board.executed_lines().size();
        ASSERT_EQ(reply(connection, {{"action", "carve"}})["code"], "23300001");
        ASSERT_TRUE(until([&] { return f.machine.snapshot().acknowledged_lines >= 15; }));
    }

    // The final reply (not a progress event) of `type` to `connection`.
    json outcome(std::uint64_t connection, const std::string& type) const {
        for (const json& r : of_type(connection, type)) {
            if (r["status"] != "event") return r;
        }
        return nullptr;
    }

    bool wait_outcome(std::uint64_t connection, const std::string& type) {
        return until([&] { return !outcome(connection, type).is_null(); }, std::chrono::seconds(20));
    }

    // The service starts anew over the same board with its worker held at
    // `gate`, or letting jobs through until the gate is closed.
    void restart_with_worker(WorkerGate& gate, bool let_through) {
        f.machine.native()->Disconnect();
        f.settle = false;
        f.gate = gate.hold();
        if (let_through) gate.open();
        f.build();
    }

    json save(std::uint64_t connection, const json& data = json::object()) {
        f.forget_traffic();
        text(connection, {{"action", "saveCheckpoint"}, {"data", data}});
        EXPECT_TRUE(wait_outcome(connection, "DEVICE_CONTROL_SAVE_CHECKPOINT")) << json(f.sent_to(connection)).dump();
        return outcome(connection, "DEVICE_CONTROL_SAVE_CHECKPOINT");
    }

    json recover(std::uint64_t connection) {
        f.forget_traffic();
        text(connection, {{"action", "recoverCheckpoint"}});
        EXPECT_TRUE(wait_outcome(connection, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
        return outcome(connection, "DEVICE_CONTROL_RECOVER_CHECKPOINT");
    }

    std::size_t before_job = 0;
};

// Drives the loop while a checkpoint's files are read, hashed or deleted
// off it, timing every call: each round a loop pass, another tab's
// (`other`) request for the driver's version, and the working tab's
// (`working`) machine control and heartbeat; the version and the control
// are answered at once. A job that reaches the middle of its work waits at
// `middle` for kRoundsHeld rounds: a loop that waited for it could not come
// back. No call may wait or work kLongestCall while a job is held there,
// and none may work that long or wait kLongestWaitWhileWorking while a job
// works or waits for its turn: a job that held a lock the loop needs while
// it works, and let it go only at its stop points, would keep a call
// waiting for the rest of the job, or of its stretch of work between two
// stop points (seconds, for these jobs). The bound of a call made while a
// job works leaves room for what a loaded machine adds: the loop waits for
// the machine controller's lock while the controller's I/O thread holds it
// over a write to the simulated board's pseudo-terminal, whose room waits
// for the kernel's worker of the port's input, which waits for a core
// (199 ms at the longest, with every core busy and tests running 16 at a
// time).
struct LoopTimer {
    static constexpr auto kLongestCall = std::chrono::milliseconds(250);
    static constexpr auto kLongestWaitWhileWorking = std::chrono::milliseconds(500);
    static constexpr std::size_t kRoundsHeld = 3;

    LoopTimer(CheckpointGateway& gateway, MidJobGate& gate, std::uint64_t working_tab, std::uint64_t other_tab)
        : g(gateway), middle(gate), working(working_tab), other(other_tab) {}

    // Forgets the traffic and the times so far; jobs are held from now on.
    void restart() {
        g.f.forget_traffic();
        scanned = 0;
        counted = 0;
        calls = {};
        held = {};
        asked = 0;
        versions = 0;
        control_results = 0;
        unanswered = 0;
        rounds_held = 0;
        holds_before = middle.holds();
        middle.close();
    }

    bool serve_until(const std::function<bool()>& done) {
        return poll_until(
            [&] {
                const bool holding = middle.holding();
                LongestCall& timed = holding ? held : calls;
                timed.time("a loop pass", [&] { g.pass(); });
                timed.time("the other tab's request", [&] { g.text(other, {{"action", "checkDriverVersion"}}); });
                timed.time("the working tab's control", [&] { g.text(working, {{"action", "machineControlResult"}}); });
                ++asked;
                timed.time("the heartbeat", [&] { g.f.text(working, "pong"); });
                count_answers();
                if (versions != asked || control_results != asked) ++unanswered;
                if (holding && ++rounds_held % kRoundsHeld == 0) middle.release();
                return done();
            },
            std::chrono::seconds(120));
    }

    // What the loop did since restart(): it never waited for a held job
    // (after it once did, the gate holds no more), answered every round at
    // once, and kept within its bounds; with `held_work`, some job was
    // held in the middle of its work meanwhile. Jobs go through the gate
    // again afterwards.
    void expect_free(const std::string& what, bool held_work = true) {
        EXPECT_FALSE(middle.forced()) << what << ": the loop waited for the held job";
        if (held_work && !middle.forced()) {
            EXPECT_GT(middle.holds(), holds_before) << what << ": no job was held in the middle";
        }
        EXPECT_EQ(unanswered, 0u) << what << ": rounds not answered at once";
        EXPECT_LT(calls.longest_work(), kLongestCall) << what << ": " << calls.work_text();
        EXPECT_LT(calls.longest_wait(), kLongestWaitWhileWorking) << what << ": " << calls.wait_text();
        EXPECT_LT(held.longest_work(), kLongestCall) << what << ", while a job was held: " << held.work_text();
        EXPECT_LT(held.longest_wait(), kLongestCall) << what << ", while a job was held: " << held.wait_text();
        middle.open();
    }

    // Whether `connection` got its final reply of `type`; the messages are
    // looked at once each (the loop sends thousands).
    bool answered(std::uint64_t connection, const std::string& type) {
        for (; scanned < g.f.texts.size(); ++scanned) {
            const auto& [to, text] = g.f.texts[scanned];
            if (to != connection || text.find(type) == std::string::npos) continue;
            const json reply = json::parse(text, nullptr, false);
            if (reply.is_object() && reply.value("type", "") == type && reply.value("status", "") != "event") {
                return true;
            }
        }
        return false;
    }

    // Counts the replies to the rounds' version requests and controls.
    void count_answers() {
        for (; counted < g.f.texts.size(); ++counted) {
            const auto& [to, text] = g.f.texts[counted];
            if (to == other && text.find("\"APP_VERSION\"") != std::string::npos) ++versions;
            if (to == working && text.find("\"MACHINE_CONTROL_RESULT\"") != std::string::npos) ++control_results;
        }
    }

    CheckpointGateway& g;
    MidJobGate& middle;
    std::uint64_t working;
    std::uint64_t other;
    std::size_t scanned = 0;
    std::size_t counted = 0;
    LongestCall calls;  // made while no job was held
    LongestCall held;   // made while a job was held
    std::size_t asked = 0;
    std::size_t versions = 0;
    std::size_t control_results = 0;
    std::size_t unanswered = 0;
    std::size_t rounds_held = 0;
    std::size_t holds_before = 0;
};

TEST(GatewayCheckpoint, SaveRestoreRecoverAndFinishRunEveryLineOnce) {
    CheckpointGateway g;
    g.connect(1, "owner");
    g.f.register_user(2, "tok-watcher", "watcher");
    g.start_job(1);

    g.f.forget_traffic();
    g.text(1, {{"action", "saveCheckpoint"}});
    // While it runs: asked again from the same tab, nothing; checked, answered;
    // every other control refused but a soft reset or cancel would pass.
    g.reply(1, {{"action", "saveCheckpoint"}});
    for (const json& r : g.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")) {
        EXPECT_EQ(r["status"], "event") << "only the running save's progress: " << r.dump();
    }
    EXPECT_EQ(g.reply(1, {{"action", "checkCheckpoint"}})["code"], "23300008");
    EXPECT_EQ(g.reply(1, {{"action", "clearCheckpoint"}}),
              error_reply("DEVICE_CONTROL_CLEAR_CHECKPOINT", "23330007", kCheckpointAlreadyActive));
    EXPECT_EQ(g.reply(1, {{"action", "home"}}),
              error_reply("DEVICE_CONTROL_HOME", "21130003", kCheckpointBusyControls));
    EXPECT_EQ(g.upload(1, '\x01', "G0 X1")["data"]["message"],
              "Cannot replace uploaded task files while the machine is active");
    g.f.forget_traffic();
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")) << json(g.f.sent_to(1)).dump();
    const json saved = g.outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT");
    ASSERT_EQ(saved["code"], "23300010") << saved.dump();
    EXPECT_EQ(saved["data"]["event"], "checkpoint_saved");
    const int resume_line = saved["data"]["resumeLine"];
    const std::vector<std::string> program = job_lines();
    ASSERT_GT(resume_line, 15);
    ASSERT_LT(resume_line, static_cast<int>(program.size()));
    // Progress went to the saving tab alone.
    for (const json& r : g.of_type(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")) {
        if (r["status"] == "event") {
            EXPECT_EQ(r["code"], "23340002");
        }
    }
    EXPECT_TRUE(g.of_type(2, "DEVICE_CONTROL_SAVE_CHECKPOINT").empty());
    const SimulatedGrblSnapshot parked = g.board.snapshot();
    EXPECT_EQ(parked.spindle, 5);
    EXPECT_FALSE(parked.flood);
    std::vector<std::string> executed = g.board.executed_lines();
    std::vector<std::string> cut(executed.begin() + static_cast<std::ptrdiff_t>(g.before_job), executed.end());
    cut.erase(std::find(cut.begin(), cut.end(), "$G"), cut.end());
    ASSERT_EQ(cut, std::vector<std::string>(program.begin(), program.begin() + resume_line - 1));

    const json check = g.reply(1, {{"action", "checkCheckpoint"}});
    EXPECT_EQ(check["data"]["filesValid"], true) << check.dump();
    EXPECT_EQ(check["data"]["resumeLine"], resume_line);
    EXPECT_EQ(check["data"]["availableFileTypes"], json::array({"gcode"}));

    // A plain restore of the coordinates, with a batch ready to merge.
    g.f.event(WebSocketEvent::Kind::binary, 1,
              toolpath_frame(6, json{{"batchId", "plate"}, {"fileId", "a"}}, "G0 X1 Y1\nG1 Z-0.2 F300\n"));
    ASSERT_EQ(g.f.sent_to(1).back()["code"], "23500002") << g.f.sent_to(1).back().dump();
    g.f.forget_traffic();
    g.text(1, {{"action", "restoreCheckpointCoordinates"}});
    // The restore moves the machine; meanwhile no merge replaces the task files.
    ASSERT_TRUE(g.outcome(1, "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES").is_null());
    EXPECT_EQ(g.reply(1, {{"action", "mergeGcodeBatch"}, {"data", {{"batchId", "plate"}, {"mode", "APPLY_CLIENT_OFFSET"}}}}),
              error_reply("GCODE_BATCH_ERROR", "23530001", kMergeMachineActive));
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES"));
    EXPECT_EQ(g.outcome(1, "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES")["code"], "23300012")
        << g.outcome(1, "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES").dump();

    // The gateway made anew, as after a restart of the service.
    g.f.machine.native()->Disconnect();
    g.f.build();
    g.connect(3, "owner");
    ASSERT_TRUE(g.idle());
    g.f.forget_traffic();
    g.f.binaries.clear();
    g.text(3, {{"action", "recoverCheckpoint"}});
    ASSERT_TRUE(g.wait_outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
    const json recovered = g.outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT");
    ASSERT_EQ(recovered["code"], "23300009") << recovered.dump();
    EXPECT_EQ(recovered["data"]["ackLine"], resume_line - 1);
    EXPECT_EQ(recovered["data"]["resumeLine"], resume_line);
    EXPECT_EQ(recovered["data"]["availableFileTypes"], json::array({"gcode"}));
    ASSERT_EQ(g.f.binaries.size(), 1u);
    const std::string file_id = recovered["data"]["fileId"];
    std::string stored = job_text();
    stored.pop_back();  // task files keep no line feed after the last line
    const std::string expected = std::string(1, static_cast<char>(file_id.size())) + file_id + '\x01' + stored;
    EXPECT_EQ(*g.f.binaries[0].second, expected);

    g.f.forget_traffic();
    g.text(3, {{"action", "carve"}});
    // (Status events may reach the tab meanwhile; the reply may not.)
    EXPECT_TRUE(g.outcome(3, "DEVICE_CONTROL_CARVE").is_null())
        << "the entry answers when the tool is at the resume line: " << json(g.f.sent_to(3)).dump();
    ASSERT_TRUE(g.wait_outcome(3, "DEVICE_CONTROL_CARVE"));
    const json started = g.outcome(3, "DEVICE_CONTROL_CARVE");
    ASSERT_EQ(started["code"], "23300001") << started.dump();
    EXPECT_TRUE(started["data"]["taskId"].get<std::string>().starts_with("task-"));
    ASSERT_TRUE(g.until([&] { return !g.outcome(3, "CARVE_SUCCESS").is_null(); }, std::chrono::seconds(30)))
        << json(g.f.sent_to(3)).dump();

    executed = g.board.executed_lines();
    const std::size_t rest = program.size() - static_cast<std::size_t>(resume_line) + 1;
    ASSERT_GE(executed.size(), rest);
    EXPECT_EQ(std::vector<std::string>(executed.end() - static_cast<std::ptrdiff_t>(rest), executed.end()),
              std::vector<std::string>(program.begin() + resume_line - 1, program.end()));
    EXPECT_EQ(g.board.snapshot().overrun_bytes, 0u);
    // The finished job's checkpoint is gone.
    ASSERT_TRUE(g.idle());
    EXPECT_EQ(g.reply(3, {{"action", "checkCheckpoint"}})["data"], json({{"hasCheckpoint", false}}));
}

// Checking a checkpoint, restoring it and recovering its job read and hash
// every file it names: that happens off the service loop, which goes on
// answering meanwhile; the machine is not touched until the files are
// checked, and the tab's replies come in the order it asked.
TEST(GatewayCheckpoint, ItsFilesAreReadAndCheckedOffTheLoop) {
    WorkerGate gate;
    CheckpointGateway g;
    g.connect(1, "owner");
    g.start_job(1);
    ASSERT_EQ(g.save(1)["code"], "23300010");
    g.restart_with_worker(gate, false);
    g.connect(3, "owner");
    g.f.register_user(4, "tok-visitor", "visitor");
    ASSERT_TRUE(g.idle());
    g.f.forget_traffic();
    const std::size_t lines_before = g.board.received_lines().size();
    g.text(3, {{"action", "checkCheckpoint"}});
    g.text(3, {{"action", "recoverCheckpoint"}});
    ASSERT_TRUE(gate.arrived(1));
    for (int pass = 0; pass < 20; ++pass) g.pass();
    g.text(4, {{"action", "checkDriverVersion"}});
    // (The other tab may also have heard the machine's status meanwhile.)
    EXPECT_EQ(g.of_type(4, "APP_VERSION").size(), 1u) << "the loop answers the other tab";
    EXPECT_TRUE(g.of_type(3, "DEVICE_CONTROL_CHECK_CHECKPOINT").empty());
    EXPECT_TRUE(g.of_type(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT").empty());
    EXPECT_EQ(g.board.received_lines().size(), lines_before) << "nothing reached the machine";

    gate.open();
    ASSERT_TRUE(g.wait_outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
    std::vector<std::string> order;
    for (const json& r : g.f.sent_to(3)) {
        const std::string type = r.is_object() ? r.value("type", "") : "";
        if (type.find("CHECKPOINT") != std::string::npos && r["status"] != "event") order.push_back(type);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"DEVICE_CONTROL_CHECK_CHECKPOINT", "DEVICE_CONTROL_RECOVER_CHECKPOINT"}));
    EXPECT_EQ(g.outcome(3, "DEVICE_CONTROL_CHECK_CHECKPOINT")["data"]["filesValid"], true);
    const json recovered = g.outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT");
    ASSERT_EQ(recovered["code"], "23300009") << recovered.dump();
    EXPECT_EQ(g.f.binaries_to(3).size(), 1u);
    EXPECT_EQ(g.f.shared_binaries.size(), 1u) << "the recovered program went out shared";
}

// A stop of the owner while a recovery's "carve" still has its files checked
// and its moves planned off the loop withdraws that carve: the entry never
// moves the machine after the stop.
TEST(GatewayCheckpoint, AStopWhileTheEntryIsPreparedWithdrawsIt) {
    WorkerGate gate;
    CheckpointGateway g;
    g.connect(1, "owner");
    g.start_job(1);
    ASSERT_EQ(g.save(1)["code"], "23300010");
    // The worker's jobs are let through until the carve.
    g.restart_with_worker(gate, true);
    g.connect(3, "owner");
    ASSERT_TRUE(g.idle());
    g.text(3, {{"action", "recoverCheckpoint"}});
    ASSERT_TRUE(g.wait_outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
    ASSERT_EQ(g.outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT")["code"], "23300009");
    g.f.finish_background();
    g.f.forget_traffic();
    const std::size_t lines_before = g.board.received_lines().size();

    gate.close();
    g.text(3, {{"action", "carve"}});
    ASSERT_TRUE(gate.arrived(1)) << "the entry is prepared on the worker";
    g.text(3, {{"action", "cancel"}});
    EXPECT_EQ(g.outcome(3, "DEVICE_CONTROL_CARVE"),
              error_reply("DEVICE_CONTROL_CARVE", "23330001", kWithdrawnByStop))
        << json(g.f.sent_to(3)).dump();

    gate.open();
    g.f.finish_background();
    for (int pass = 0; pass < 20; ++pass) g.pass();
    EXPECT_EQ(g.of_type(3, "DEVICE_CONTROL_CARVE").size(), 1u) << json(g.f.sent_to(3)).dump();
    EXPECT_EQ(g.board.received_lines().size(), lines_before) << "no entry move reached the machine";
    EXPECT_FALSE(g.f.machine.native()->GetCheckpointChannel().active) << "no entry began";
}

// The browser goes between "carve" and the end of the entry moves: no job
// starts, spindle and coolant go off. With another tab of the owner left the
// machine stays; with none, it stays connected until the move ends and is
// let go then.
TEST(GatewayCheckpoint, ClientLeavingDuringTheEntryStartsNothing) {
    enum class End { OtherTabStays, LastTabCloses, Shutdown, Disconnect };
    for (const End end : {End::OtherTabStays, End::LastTabCloses, End::Shutdown, End::Disconnect}) {
        const bool other_tab = end == End::OtherTabStays;
        CheckpointGateway g;
        g.connect(1, "owner");
        if (other_tab) g.f.register_user(2, "tok-owner-1", "owner");
        g.start_job(1);
        ASSERT_EQ(g.save(1)["code"], "23300010");
        g.text(1, {{"action", "recoverCheckpoint"}});
        ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
        ASSERT_EQ(g.outcome(1, "DEVICE_CONTROL_RECOVER_CHECKPOINT")["code"], "23300009");
        g.text(1, {{"action", "carve"}});
        ASSERT_TRUE(g.until([&] { return g.board.snapshot().spindle == 3; })) << "the entry starts the spindle";
        g.clock();
        g.f.forget_traffic();
        if (end == End::Shutdown || end == End::Disconnect) {
            // The entry moves with the spindle on: shutdown and a disconnect
            // switch it off instead of leaving the machine to itself, with a
            // hold first and the reset once the machine stands, which keeps
            // its position.
            ASSERT_TRUE(g.until([&] { return g.board.state() == "Run"; })) << g.board.state();
            if (end == End::Shutdown) {
                g.f.gateway->shutdown(g.f.now);
            } else {
                g.text(1, {{"action", "disconnect"}});
                ASSERT_TRUE(g.until([&] { return g.last(1, "DEVICE_STATUS_CHANGE", "success")["code"] == "21000006"; }))
                    << json(g.f.sent_to(1)).dump();
                EXPECT_FALSE(g.f.machine.native()->IsConnected());
            }
            EXPECT_TRUE(g.board.wait_until([&] { return g.board.snapshot().spindle == 5; }));
            EXPECT_FALSE(g.board.snapshot().flood);
            const std::vector<RealtimeArrival> arrivals = g.board.realtime_arrivals();
            const auto reset = std::find_if(arrivals.rbegin(), arrivals.rend(),
                                            [](const RealtimeArrival& a) { return a.byte == 0x18; });
            ASSERT_NE(reset, arrivals.rend());
            const auto hold = std::find_if(reset, arrivals.rend(), [](const RealtimeArrival& a) { return a.byte == '!'; });
            ASSERT_NE(hold, arrivals.rend()) << "a hold before the reset";
            EXPECT_EQ(hold->lines_before, reset->lines_before) << "nothing written between them";
            EXPECT_EQ(g.board.snapshot().last_alarm, 0);
            EXPECT_FALSE(g.board.snapshot().position_lost);
            continue;
        }
        g.f.event(WebSocketEvent::Kind::closed, 1);
        EXPECT_TRUE(g.f.machine.native()->IsConnected()) << other_tab;
        // The entry ends, nothing streams: spindle and coolant go off.
        ASSERT_TRUE(g.until([&] {
            const SimulatedGrblSnapshot s = g.board.snapshot();
            return s.spindle == 5 && !s.flood;
        })) << other_tab;
        EXPECT_NE(g.f.machine.snapshot().job, JobState::Running);
        EXPECT_TRUE(g.of_type(2, "CARVE_PROGRESS").empty());
        if (other_tab) {
            const json failure = g.last(2, "DEVICE_CONTROL_CARVE", "error");
            EXPECT_EQ(failure["data"]["message"], kResumeClientGone) << json(g.f.sent_to(2)).dump();
            EXPECT_TRUE(g.f.machine.native()->IsConnected());
        } else {
            EXPECT_TRUE(g.until([&] { return !g.f.machine.native()->IsConnected(); }));
        }
    }
}

// The entry fails while it plunges with the spindle on: the machine is held
// (its hold button), the plunge does not end in time, or a limit switch
// raises an alarm. GRBL runs nothing behind a hold and nothing in a critical
// alarm, so asking for spindle and coolant off is not enough: the machine is
// stopped (a hold, the reset once it stands), which switches both off, and
// the browser hears why the entry failed.
TEST(GatewayCheckpoint, AFailedEntryStopsTheMachineWithTheSpindleOff) {
    enum class Fault { Hold, TimeOut, Alarm };
    for (const Fault fault : {Fault::Hold, Fault::TimeOut, Fault::Alarm}) {
        SCOPED_TRACE(static_cast<int>(fault));
        CheckpointGateway g;
        g.connect(1, "owner");
        g.start_job(1);
        // A slow final plunge (10 mm/min), long enough to be interrupted.
        ASSERT_EQ(g.save(1, {{"approachFeed", 10}})["code"], "23300010");
        ASSERT_EQ(g.recover(1)["code"], "23300009");
        const std::string plunge = "G1 Z-1.000 F10.000";
        if (fault == Fault::Alarm) g.board.inject_alarm(LineMatch::text(plunge), 1);

        const std::size_t resets_before = g.board.snapshot().resets;
        g.f.forget_traffic();
        g.text(1, {{"action", "carve"}});
        ASSERT_TRUE(g.until([&] {
            const std::vector<std::string> lines = g.board.received_lines();
            return std::find(lines.begin(), lines.end(), plunge) != lines.end() &&
                   (fault == Fault::Alarm || g.board.state() == "Run");
        })) << g.board.state();
        if (fault == Fault::Hold) {
            g.f.machine.native()->SendRealtimeCmd('!');
        } else if (fault == Fault::TimeOut) {
            // Once the entry waits for the plunge to end (the step after its
            // answer), that wait outlasts its bound.
            ASSERT_TRUE(g.until([&] { return g.f.machine.native()->GetCheckpointChannel().reply_complete; }));
            g.pass();
            g.pass();
            g.shift += kRestLimit + std::chrono::seconds(1);
        }

        ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_CARVE")) << "no reply; the board: " << g.board.state();
        const json failed = g.outcome(1, "DEVICE_CONTROL_CARVE");
        EXPECT_EQ(failed["status"], "error") << failed.dump();
        EXPECT_EQ(failed["code"], "23330001");
        EXPECT_FALSE(failed["data"].value("message", "").empty()) << failed.dump();
        // The board was reset: spindle and coolant off, nothing planned.
        ASSERT_TRUE(g.until([&] {
            const SimulatedGrblSnapshot s = g.board.snapshot();
            return s.resets > resets_before && s.spindle == 5 && !s.flood && s.planner_blocks == 0;
        })) << g.board.state();
        const SimulatedGrblSnapshot board = g.board.snapshot();
        if (fault == Fault::Alarm) {
            EXPECT_EQ(g.board.state(), "Alarm");
        } else {
            // The reset came once the machine stood: it keeps its position.
            EXPECT_TRUE(g.board.wait_for_state("Idle")) << g.board.state();
            EXPECT_EQ(board.last_alarm, 0);
            EXPECT_FALSE(board.position_lost);
            const std::vector<RealtimeArrival> arrivals = g.board.realtime_arrivals();
            const auto reset = std::find_if(arrivals.rbegin(), arrivals.rend(),
                                            [](const RealtimeArrival& a) { return a.byte == 0x18; });
            ASSERT_NE(reset, arrivals.rend());
            EXPECT_NE(std::find_if(reset, arrivals.rend(), [](const RealtimeArrival& a) { return a.byte == '!'; }),
                      arrivals.rend())
                << "a hold before the reset";
        }
        // The driver's own record of the spindle agrees, and no job started.
        EXPECT_TRUE(g.until([&] { return g.f.machine.native()->GetState().spindle == 0; }))
            << g.f.machine.native()->GetState().spindle;
        EXPECT_FALSE(g.f.machine.native()->IsSpindleEnabled());
        EXPECT_NE(g.f.machine.snapshot().job, JobState::Running);
        EXPECT_TRUE(g.of_type(1, "CARVE_PROGRESS").empty());
    }
}

// The job's copy changes while the tool goes to the resume line: its files
// are not read again then (the tool waits in the work with the spindle on),
// but the change is seen all the same, and the rest does not start from it.
TEST(GatewayCheckpoint, TheRestDoesNotStartFromAJobChangedDuringTheEntry) {
    CheckpointGateway g;
    g.connect(1, "owner");
    g.start_job(1);
    ASSERT_EQ(g.save(1)["code"], "23300010");
    ASSERT_EQ(g.recover(1)["code"], "23300009");
    const std::filesystem::path copy =
        json::parse(read_file(g.f.gateway->checkpoint_path()))["originalFileName"].get<std::string>();
    g.f.forget_traffic();
    g.text(1, {{"action", "carve"}});
    ASSERT_TRUE(g.until([&] { return g.board.snapshot().spindle == 3; })) << "the entry starts the spindle";
    const std::string changed = read_file(copy) + "G0 X0 Y0\n";
    write_file(copy, changed);

    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_CARVE")) << "no reply; the board: " << g.board.state();
    const json failed = g.outcome(1, "DEVICE_CONTROL_CARVE");
    EXPECT_EQ(failed["status"], "error") << failed.dump();
    EXPECT_EQ(failed["data"]["message"], kJobIdentityMismatch);
    EXPECT_TRUE(g.until([&] {
        const SimulatedGrblSnapshot s = g.board.snapshot();
        return s.spindle == 5 && !s.flood;
    }));
    EXPECT_NE(g.f.machine.snapshot().job, JobState::Running);
    EXPECT_TRUE(g.of_type(1, "CARVE_PROGRESS").empty());
}

// The machine is held (its hold button) while a save waits for it to come
// to rest, spindle and coolant on: GRBL would run no "M5" behind the hold,
// so the failed save stops the machine instead, which switches them off.
TEST(GatewayCheckpoint, ASaveThatFindsTheMachineHeldStopsIt) {
    CheckpointGateway g;
    g.connect(1, "owner");
    g.start_job(1);
    g.f.forget_traffic();
    g.text(1, {{"action", "saveCheckpoint"}});
    ASSERT_TRUE(g.until([&] {
        return g.last(1, "DEVICE_CONTROL_SAVE_CHECKPOINT", "event").value("data", json::object()).value("phase", "") ==
               "waiting_idle";
    }));
    const std::size_t resets_before = g.board.snapshot().resets;
    g.f.machine.native()->SendRealtimeCmd('!');
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")) << "no reply; the board: " << g.board.state();
    EXPECT_EQ(g.outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")["status"], "error");
    ASSERT_TRUE(g.until([&] {
        const SimulatedGrblSnapshot s = g.board.snapshot();
        return s.resets > resets_before && s.spindle == 5 && !s.flood;
    })) << g.board.state();
    EXPECT_TRUE(g.board.wait_for_state("Idle")) << g.board.state();
    EXPECT_EQ(g.board.snapshot().last_alarm, 0) << "reset once the machine stood";
    EXPECT_FALSE(g.last(1, "CARVE_ERROR").is_null()) << "the job's user hears why it ended";
}

// A job of 100 MiB (a cut, then a long comment): its checkpoint's save,
// recovery and entry read and hash the job and its copies again and again,
// most of a second each time. That happens off the service loop: held in
// the middle of that work, the loop still answers another tab and the
// job's own tab's machine controls at once, and held or not it never waits
// or works 250 ms on a call; the job's own tab gets its replies in order.
TEST(GatewayCheckpoint, ALargeJobIsReadAndHashedOffTheLoop) {
    constexpr std::size_t kJobBytes = std::size_t{100} << 20;
    // A pocket of 2400 short strokes at 60 mm/min: the job still runs when
    // its files have been checked, and little of it waits in the planner.
    std::string program = "G21\nG90\nG0 Z5\nG0 X0 Y0\nM3 S10000\nM8\nG1 Z-1 F300\n";
    for (int i = 1; i <= 2400; ++i) {
        program += "G1 X" + std::to_string(i / 2) + (i % 2 == 0 ? ".0" : ".5") + " Y" + (i % 2 == 0 ? "0" : "0.4") +
                   " F60\n";
    }
    program += "G0 Z5\nM9\nM5\n";
    const std::string comment = "; " + std::string(1022, '-') + "\n";
    program.reserve(kJobBytes + comment.size());
    while (program.size() < kJobBytes) program += comment;

    MidJobGate middle;
    CheckpointGateway g;
    g.f.pause = middle.hold();
    g.connect(1, "owner");
    g.f.register_user(2, "tok-other", "other");
    g.start_job(1, program);
    std::string().swap(program);

    LoopTimer timer(g, middle, 1, 2);
    g.f.settle = false;
    timer.restart();
    timer.calls.time("the save request", [&] { g.text(1, {{"action", "saveCheckpoint"}}); });
    ASSERT_TRUE(timer.serve_until([&] { return timer.answered(1, "DEVICE_CONTROL_SAVE_CHECKPOINT"); }));
    const json saved = g.outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT");
    ASSERT_EQ(saved["code"], "23300010") << saved.dump();
    timer.expect_free("while the checkpoint was saved");

    timer.restart();
    timer.calls.time("the recovery request", [&] { g.text(1, {{"action", "recoverCheckpoint"}}); });
    ASSERT_TRUE(timer.serve_until([&] { return timer.answered(1, "DEVICE_CONTROL_RECOVER_CHECKPOINT"); }));
    const json recovered = g.outcome(1, "DEVICE_CONTROL_RECOVER_CHECKPOINT");
    ASSERT_EQ(recovered["code"], "23300009") << recovered.dump();
    timer.expect_free("while the checkpoint was recovered");

    timer.restart();
    timer.calls.time("the carve request", [&] { g.text(1, {{"action", "carve"}}); });
    ASSERT_TRUE(timer.serve_until([&] { return timer.answered(1, "DEVICE_CONTROL_CARVE"); }));
    const json entered = g.outcome(1, "DEVICE_CONTROL_CARVE");
    ASSERT_EQ(entered["code"], "23300001") << entered.dump();
    timer.expect_free("while the checkpoint was checked and entered");
    EXPECT_EQ(g.f.machine.snapshot().job, JobState::Running);
}

// The stored checkpoint `file` made large: brought to the earlier form (no
// "recoveryFiles"; its job and a finishing program of `finishing_bytes` named
// in its metadata, without their hashes, so that loading it reads and hashes
// both) and padded to about 15 MiB with short remarks (costly to parse and
// to let go). Returns its text.
std::string large_earlier_checkpoint(const std::filesystem::path& file, std::size_t finishing_bytes) {
    json document = json::parse(read_file(file));
    const std::filesystem::path finishing = file.parent_path() / kRecoveryFolderName / "finishing-pass.gcode";
    std::string program = "G0 Z5\n";
    const std::string comment = "; " + std::string(1022, '-') + "\n";
    program.reserve(finishing_bytes + comment.size());
    while (program.size() < finishing_bytes) program += comment;
    write_file(finishing, program);
    document.erase("recoveryFiles");
    json& metadata = document["sessionMetadata"];
    metadata["roughingGcodeFile"] = document["originalFileName"];
    metadata["finishingGcodeFile"] = finishing.string();
    json& remarks = document["remarks"] = json::array();
    const std::string remark = "[G54:0.000,0.000,0.000]";
    for (std::size_t bytes = 0; bytes < 15'000'000; bytes += remark.size() + 3) remarks.push_back(remark);
    const std::string text = document.dump();
    EXPECT_LE(text.size(), kCheckpointFileMaxBytes);
    write_file(file, text);
    return text;
}

// A checkpoint of about 15 MiB in its earlier form, whose two programs (over
// 32 MiB) are read and hashed each time it is loaded: its check, its
// recovery and entry, the end of the job resumed from it (which deletes it)
// and "clearCheckpoint" all leave the loop free: held in the middle of that
// work, the loop still answers another tab and the job's own tab's machine
// controls at once, and held or not it never waits or works 250 ms on a
// call. The job's end is told before its checkpoint is deleted.
TEST(GatewayCheckpoint, ALargeCheckpointIsLoadedAndDeletedOffTheLoop) {
    constexpr std::size_t kFinishingBytes = std::size_t{32} << 20;
    MidJobGate middle;
    CheckpointGateway g;
    g.f.pause = middle.hold();
    g.connect(1, "owner");
    g.f.register_user(2, "tok-other", "other");
    g.start_job(1);
    ASSERT_EQ(g.save(1)["code"], "23300010");
    ASSERT_TRUE(g.idle());
    const std::filesystem::path file = g.f.gateway->checkpoint_path();
    const std::string large = large_earlier_checkpoint(file, kFinishingBytes);
    LoopTimer timer(g, middle, 1, 2);
    g.f.settle = false;
    const auto step = [&](const char* what, const json& request, const std::string& type) {
        timer.restart();
        timer.calls.time(what, [&] { g.text(1, request); });
        EXPECT_TRUE(timer.serve_until([&] { return timer.answered(1, type); })) << what;
        timer.expect_free(what);
        return g.outcome(1, type);
    };

    const json check = step("the check", {{"action", "checkCheckpoint"}}, "DEVICE_CONTROL_CHECK_CHECKPOINT");
    EXPECT_EQ(check["data"]["filesValid"], true) << check.dump();
    EXPECT_EQ(check["data"]["availableFileTypes"], json::array({"roughing", "finishing"}));
    const json recovered =
        step("the recovery", {{"action", "recoverCheckpoint"}}, "DEVICE_CONTROL_RECOVER_CHECKPOINT");
    ASSERT_EQ(recovered["code"], "23300009") << recovered.dump();
    EXPECT_EQ(recovered["data"]["availableFileTypes"], json::array({"roughing", "finishing"}));
    // The clean-up at the job's end is held until the end has been told.
    WorkerGate gate;
    const json entered = step("the entry", {{"action", "carve"}}, "DEVICE_CONTROL_CARVE");
    ASSERT_EQ(entered["code"], "23300001") << entered.dump();
    g.f.gate = gate.hold();
    timer.restart();
    ASSERT_TRUE(timer.serve_until([&] { return timer.answered(1, "CARVE_SUCCESS"); }));
    timer.expect_free("until the resumed job ended", false);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the job's end is told before its checkpoint goes";
    EXPECT_TRUE(gate.arrived(1));
    timer.restart();
    gate.open();
    ASSERT_TRUE(timer.serve_until([&] { return !std::filesystem::exists(file); }));
    timer.expect_free("while the checkpoint was deleted");

    write_file(file, large);
    const json cleared = step("the clear", {{"action", "clearCheckpoint"}}, "DEVICE_CONTROL_CLEAR_CHECKPOINT");
    EXPECT_EQ(cleared, (json{{"status", "success"},
                             {"type", "DEVICE_CONTROL_CLEAR_CHECKPOINT"},
                             {"code", "23300011"},
                             {"data", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Another tab of the owner asks to recover the checkpoint right after a
// clear: its read comes before the deletion, which is decided on the loop
// only once the clear's read is done. The recovery then finds nothing and
// the machine is not touched.
TEST(GatewayCheckpoint, ARecoveryThatReadTheCheckpointBeforeItWasClearedFindsNothing) {
    WorkerGate gate;
    CheckpointGateway g;
    g.connect(1, "owner");
    g.f.register_user(3, "tok-owner-1", "owner");  // another tab of the owner
    g.start_job(1);
    ASSERT_EQ(g.save(1)["code"], "23300010");
    ASSERT_TRUE(g.idle());
    g.f.settle = false;
    g.f.gate = gate.hold();
    g.f.forget_traffic();
    const std::size_t lines_before = g.board.received_lines().size();
    g.text(1, {{"action", "clearCheckpoint"}});
    g.text(3, {{"action", "recoverCheckpoint"}});
    ASSERT_TRUE(gate.arrived(1));
    gate.open();
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_CLEAR_CHECKPOINT"));
    ASSERT_TRUE(g.wait_outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
    EXPECT_EQ(g.outcome(1, "DEVICE_CONTROL_CLEAR_CHECKPOINT")["code"], "23300011");
    EXPECT_EQ(g.outcome(3, "DEVICE_CONTROL_RECOVER_CHECKPOINT"),
              error_reply("DEVICE_CONTROL_RECOVER_CHECKPOINT", "23330007", kNoCheckpointFound));
    EXPECT_FALSE(std::filesystem::exists(g.f.gateway->checkpoint_path()));
    EXPECT_EQ(g.board.received_lines().size(), lines_before) << "nothing reached the machine";
}

// Busy and ownership rules, bad input, tampered files, a failing save.
TEST(GatewayCheckpoint, OwnershipBadInputAndTamperedFiles) {
    CheckpointGateway g;
    g.connect(1, "owner");
    g.f.register_user(3, "tok-owner-1", "owner");  // another tab of the owner
    g.f.register_user(2, "tok-other", "other");
    EXPECT_EQ(g.reply(1, {{"action", "saveCheckpoint"}}),
              error_reply("DEVICE_CONTROL_SAVE_CHECKPOINT", "23330007", kNoCarvingStream));
    EXPECT_EQ(g.reply(1, {{"action", "recoverCheckpoint"}}),
              error_reply("DEVICE_CONTROL_RECOVER_CHECKPOINT", "23330007", kNoCheckpointFound));
    EXPECT_EQ(g.reply(1, {{"action", "checkCheckpoint"}})["data"], json({{"hasCheckpoint", false}}));
    g.start_job(1);
    // A hardware command of another family is refused before the job stops.
    EXPECT_EQ(g.reply(1, {{"action", "saveCheckpoint"}, {"data", {{"hardwareSaveCommand", "$H"}}}})["code"],
              "23330007");
    EXPECT_EQ(g.f.machine.snapshot().job, JobState::Running);

    ASSERT_EQ(g.save(1)["code"], "23300010");
    ASSERT_TRUE(g.idle());

    // Another user while the owner holds the machine.
    const std::string owned = "Device is owned by another user";
    for (const char* action : {"saveCheckpoint", "recoverCheckpoint", "restoreCheckpointCoordinates",
                               "checkCheckpoint", "clearCheckpoint"}) {
        EXPECT_EQ(g.reply(2, {{"action", action}})["data"]["message"], owned) << action;
    }
    // Bad input: nothing is sent to the board, nothing moves.
    const std::size_t lines_before = g.board.received_lines().size();
    struct Bad {
        json request;
        std::string message;
    };
    const Bad bad[] = {
        {{{"action", "recoverCheckpoint"}, {"data", "resume"}}, kCheckpointDataNotObject},
        {{{"action", "recoverCheckpoint"}, {"data", {{"resumeLine", "12"}}}}, kInvalidResumeLine},
        {{{"action", "recoverCheckpoint"}, {"data", {{"resumeLine", 12.5}}}}, kInvalidResumeLine},
        {{{"action", "recoverCheckpoint"}, {"data", {{"resumeLine", 0}}}}, kResumeLineOutside},
        {{{"action", "recoverCheckpoint"}, {"data", {{"resumeLine", 100000}}}}, kResumeLineOutside},
        {{{"action", "recoverCheckpoint"}, {"data", {{"resumeLine", -3}}}}, kResumeLineOutside},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(g.reply(1, b.request)["data"]["message"], b.message) << b.request.dump();
    }
    EXPECT_EQ(g.board.received_lines().size(), lines_before);

    // Tampered, foreign, truncated and huge files.
    const std::filesystem::path file = g.f.gateway->checkpoint_path();
    const std::string original = read_file(file);
    json tampered = json::parse(original);
    tampered["recoveryFiles"][0]["path"] = "/etc/passwd";
    json foreign = json::parse(original);
    foreign["originalFileName"] = "/etc/hostname";
    struct Damage {
        std::string text;
        std::string reason;  // checkCheckpoint's "unavailableReason" and the others' error; empty: any
    };
    std::vector<Damage> damages = {
        {tampered.dump(), std::string(kPathOutsideFolders) + "/etc/passwd"},
        {foreign.dump(), std::string(kPathOutsideFolders) + "/etc/hostname"},
        {original.substr(0, original.size() / 2), ""},
        {std::string(kCheckpointFileMaxBytes + 1, ' '), kCheckpointFileTooLarge},
    };
    // Line numbers that are no whole numbers in range.
    struct LineDamage {
        const char* member;
        json value;
    };
    const LineDamage line_damages[] = {
        {"resumeLine", 1e300}, {"resumeLine", -1},           {"resumeLine", 2147483648}, {"resumeLine", 7.5},
        {"resumeLine", "8"},   {"totalPreparedLines", 1e300}, {"completedLine", -1e300},
    };
    for (const LineDamage& d : line_damages) {
        json damaged = json::parse(original);
        damaged[d.member] = d.value;
        damages.push_back({damaged.dump(), std::string(kInvalidCheckpointLine) + d.member});
    }
    for (const Damage& d : damages) {
        write_file(file, d.text);
        g.f.binaries.clear();
        const json check = g.reply(1, {{"action", "checkCheckpoint"}});
        EXPECT_EQ(check["code"], "23300008") << check.dump();
        EXPECT_EQ(check["data"]["filesValid"], false) << check.dump();
        EXPECT_EQ(check["data"]["hasCheckpoint"], false);
        EXPECT_FALSE(check["data"]["unavailableReason"].get<std::string>().empty());
        if (!d.reason.empty()) {
            EXPECT_EQ(check["data"]["unavailableReason"], d.reason);
        }
        for (const char* action : {"recoverCheckpoint", "restoreCheckpointCoordinates"}) {
            const json refused = g.reply(1, {{"action", action}});
            EXPECT_EQ(refused["status"], "error") << action << refused.dump();
            if (!d.reason.empty()) {
                EXPECT_EQ(refused["data"]["message"], d.reason) << action;
            }
        }
        EXPECT_TRUE(g.f.binaries.empty());
        EXPECT_EQ(g.board.received_lines().size(), lines_before);
    }
    write_file(file, original);

    // The checkpoint names the user whose job it saved.
    g.text(1, {{"action", "disconnect"}});
    g.connect_again(2);
    for (const char* action : {"recoverCheckpoint", "restoreCheckpointCoordinates", "clearCheckpoint"}) {
        EXPECT_EQ(g.reply(2, {{"action", action}})["data"]["message"], "Checkpoint belongs to another user")
            << action;
    }
    EXPECT_EQ(g.reply(2, {{"action", "checkCheckpoint"}})["data"]["filesValid"], true);

    // During a save: a save from the owner's other tab is refused, a soft
    // reset reaches the machine (and ends the save).
    g.text(2, {{"action", "disconnect"}});
    g.connect_again(1);
    g.start_job(1);
    g.f.forget_traffic();
    g.text(1, {{"action", "saveCheckpoint"}});
    EXPECT_EQ(g.reply(3, {{"action", "saveCheckpoint"}}),
              error_reply("DEVICE_CONTROL_SAVE_CHECKPOINT", "23330007", kCheckpointAlreadyActive));
    EXPECT_EQ(g.reply(3, {{"action", "jogXYZ"}, {"x", 1}, {"feedRate", 100}}),
              error_reply("DEVICE_CONTROL_JOG", "21130001", kCheckpointBusyControls));
    EXPECT_EQ(g.reply(3, {{"action", "softReset"}})["code"], "21100005");
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT"));
    EXPECT_EQ(g.outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")["status"], "error");
    EXPECT_TRUE(g.until([&] { return g.board.snapshot().spindle == 5 && !g.board.snapshot().flood; }));
}

// A recovery waiting for its "carve" does not outlive its checkpoint, and a
// save that fails after it stopped the job tells the job's user.
TEST(GatewayCheckpoint, ClearedCheckpointAndFailedSave) {
    CheckpointGateway g;
    g.connect(1, "owner");
    g.start_job(1);
    ASSERT_EQ(g.save(1)["code"], "23300010");
    g.text(1, {{"action", "recoverCheckpoint"}});
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_RECOVER_CHECKPOINT"));
    ASSERT_EQ(g.outcome(1, "DEVICE_CONTROL_RECOVER_CHECKPOINT")["code"], "23300009");
    ASSERT_EQ(g.reply(1, {{"action", "clearCheckpoint"}})["code"], "23300011");
    // A plain job now, from the first line of the recovered file.
    ASSERT_TRUE(g.idle());
    g.before_job = g.board.executed_lines().size();
    const json carve = g.reply(1, {{"action", "carve"}});
    ASSERT_EQ(carve["code"], "23300001") << carve.dump();
    ASSERT_TRUE(g.until([&] { return g.f.machine.snapshot().acknowledged_lines >= 15; }));
    const std::vector<std::string> executed = g.board.executed_lines();
    EXPECT_EQ(executed[g.before_job], "G21");

    // The save stops the job, then its file changes before it is written.
    g.f.forget_traffic();
    g.text(1, {{"action", "saveCheckpoint"}});
    const std::filesystem::path task = g.f.gateway->checkpoint_path().parent_path() / "checkpoint-files";
    std::string loaded;
    for (const auto& entry : std::filesystem::directory_iterator(task)) loaded = entry.path().string();
    ASSERT_FALSE(loaded.empty());
    std::string changed = read_file(loaded);
    changed[changed.size() - 2] = '1';
    write_file(loaded, changed);
    ASSERT_TRUE(g.wait_outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT"));
    EXPECT_EQ(g.outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")["status"], "error");
    const json ended = g.last(1, "CARVE_ERROR");
    ASSERT_FALSE(ended.is_null()) << json(g.f.sent_to(1)).dump();
    EXPECT_EQ(ended["data"]["message"], g.outcome(1, "DEVICE_CONTROL_SAVE_CHECKPOINT")["data"]["message"]);
}

}  // namespace

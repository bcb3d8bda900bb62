#include "checkpoint/checkpoint_idle_waiter.hpp"
#include "checkpoint/checkpoint_values.hpp"
#include "checkpoint/hardware_checkpoint_command.hpp"
#include "checkpoint/record_fixtures.hpp"
#include "checkpoint/service_fixture.hpp"
#include "base/fingerprint.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using palvorin::test::read_file;
using palvorin::test::thrown_message;
using palvorin::test::write_file;
using Commands = std::vector<std::string>;
namespace driver = palvorin::driver;

const std::array<double, 3> kCut{20, 10, -1};

using palvorin::test::thrown_message;

// A position in a checkpoint document equals `expected` to within 1e-9 mm.
::testing::AssertionResult near(const json& position, const std::array<double, 3>& expected) {
    if (!position.is_array() || position.size() != 3) return ::testing::AssertionFailure() << position;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (std::fabs(position[axis].get<double>() - expected[axis]) > 1e-9) {
            return ::testing::AssertionFailure() << position << " axis " << axis;
        }
    }
    return ::testing::AssertionSuccess();
}

class CheckpointSave : public palvorin::test::ServiceFixture {
protected:
    CheckpointSave() {
        running_job(5, 2, kCut);
        make_service();
    }

    json job_record() const {
        const std::string bytes = read_file(job);
        return {{"fileType", "gcode"}, {"path", job.string()}, {"fileSize", bytes.size()}};
    }

    void save(json settings = json::object()) {
        service->save(job, {{"activeFileType", "gcode"}, {"recoveryFiles", {job_record()}}, {"note", 7}}, settings, now);
    }
};

TEST_F(CheckpointSave, StopsParksAndWritesTheCheckpoint) {
    fake.replies["$G"] = {"[GC:G1 G54 G17 G21 G90 G94 M3 M8 T0 F600 S9000]", "ok"};
    fake.replies["$#"] = {"[G54:-300.000,-200.000,-50.000]", "[G92:0.000,0.000,0.000]", "ok"};
    fake.replies["$RCP=SAVE"] = {"[RCP:OK:20.000,10.000,-1.000]", "ok"};
    save();
    EXPECT_EQ(fake.begins, std::vector<bool>{true});

    // The status query goes out on the first tick, then every 100 ms.
    tick();
    EXPECT_EQ(fake.polls, 1);
    tick(std::chrono::milliseconds(99));
    EXPECT_EQ(fake.polls, 1);
    tick(std::chrono::milliseconds(1));
    EXPECT_EQ(fake.polls, 2);

    ASSERT_EQ(run(), "checkpoint_saved");
    // Spindle and coolant go off right after the modal state was read, before
    // the slower queries; the raise comes after.
    EXPECT_EQ(fake.sent, (Commands{"$G", "M5", "M9", "$#", "$RCP=SAVE", "G21", "G90", "G0 Z3.800", "M5", "M9"}));
    EXPECT_EQ(phases(), (Commands{"stop_requested", "draining_commands", "waiting_idle", "capturing_checkpoint",
                                  "raising_safe_z", "stopping_outputs", "writing_checkpoint", "completed"}));
    EXPECT_EQ(fake.ends, 1);
    EXPECT_FALSE(service->active());
    EXPECT_EQ(last_event(), (json{{"event", "checkpoint_saved"},
                                  {"completedLine", 7},
                                  {"resumeLine", 8},
                                  {"feedbackErrorMm", 0.0},
                                  {"fileType", "gcode"},
                                  {"hardwareCoordinateCheckEnabled", true},
                                  {"hardwareCoordinateFallback", false}}));

    const json c = service->load();
    EXPECT_TRUE(near(c.at("cutWpos"), {20, 10, -1}));
    EXPECT_TRUE(near(c.at("safeStopWpos"), {20, 10, 3.8}));
    EXPECT_TRUE(near(c.at("safeStopMpos"), {-280, -190, -46.2}));
    EXPECT_TRUE(near(c.at("mpos"), {-280, -190, -51}));
    EXPECT_TRUE(near(c.at("wco"), {-300, -200, -50}));
    // The program's state after line 7, overwritten by the controller's report.
    EXPECT_EQ(c.at("modalBefore"), (json{{"units", "G21"}, {"distanceMode", "G90"}, {"workCoord", "G54"},
                                         {"plane", "G17"}, {"feedMode", "G94"}, {"spindle", "M3"},
                                         {"coolant", "M8"}, {"feed", 600.0}, {"spindleSpeed", 9000.0}}));
    EXPECT_EQ(c.at("controllerParameters"), json(fake.replies["$#"]));
    EXPECT_EQ(c.at("totalPreparedLines"), 11);
    EXPECT_TRUE(c.at("feedbackGatePassed").get<bool>());
    EXPECT_EQ(c.at("sessionMetadata").at("note"), "7");
    EXPECT_EQ(c.at("sessionMetadata").at("hardwareCommandTimeoutMs"), "10000");
    EXPECT_EQ(c.at("sessionMetadata").at("checkpointFeedbackThresholdMm"), "0.200000");
    // The job file was copied: the checkpoint outlives the task file.
    const fs::path copy = c.at("originalFileName").get<std::string>();
    EXPECT_EQ(copy.parent_path().filename(), "checkpoint-files");
    EXPECT_EQ(read_file(copy), palvorin::test::kJobProgram);
    EXPECT_EQ(c.at("recoveryFiles")[0].at("fileHash"), driver::fingerprint_job(palvorin::test::kJobProgram));
}

// Everything that needs no machine answer is refused while the job runs on:
// the controller's channel is never opened, nothing is sent.
TEST_F(CheckpointSave, RefusalsThatNeedNoMachineAnswerLeaveTheJobRunning) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        json settings;
        std::string message;
    };
    const fs::path magazine = tasks / "magazine.gcode";
    const fs::path outside = root / "elsewhere.gcode";
    const std::vector<Case> cases = {
        {"tool-magazine job", [&] { write_file(job, "G21\nG90\n$KNIFE_REPL=#2\nG0 X1\n"); }, json::object(),
         driver::kSystemCommandsNotResumable},
        {"loaded program differs", [&] { fake.loaded.back() = "M30"; }, json::object(), driver::kStreamDiffers},
        {"job file outside the folders", [&] {
             fs::copy_file(job, outside);
             job = outside;
         },
         json::object(), driver::kPathOutsideFolders + outside.string()},
        {"hardware save command not of the family", {}, {{"hardwareSaveCommand", "$H"}},
         std::string("hardwareSaveCommand") + driver::kInvalidHardwareCommand},
        {"hardware save command with a realtime byte", {}, {{"hardwareSaveCommand", "$RCP=SAVE!"}},
         std::string("hardwareSaveCommand") + driver::kInvalidHardwareCommand},
        {"hardware save command over two lines", {}, {{"hardwareSaveCommand", "$RCP=SAVE\n$H"}},
         std::string("hardwareSaveCommand") + driver::kInvalidHardwareCommand},
        {"hardware save command too long", {}, {{"hardwareSaveCommand", "$RCP=" + std::string(122, 'A')}},
         std::string("hardwareSaveCommand") + driver::kInvalidHardwareCommand},
        {"hardware read command", {}, {{"hardwareReadCommand", "G0 Z-50"}},
         std::string("hardwareReadCommand") + driver::kInvalidHardwareCommand},
        {"approach feed of 0", {}, {{"approachFeed", 0}}, std::string(driver::kInvalidSetting) + "approachFeed"},
        {"negative threshold", {}, {{"feedbackErrorThresholdMm", -0.1}},
         std::string(driver::kInvalidSetting) + "feedbackErrorThresholdMm"},
        {"endless hardware time-out", {}, {{"hardwareCommandTimeoutS", 1e12}},
         std::string(driver::kInvalidSetting) + "hardwareCommandTimeoutS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(job, palvorin::test::kJobProgram);
        job = tasks / "job.gcode";
        running_job(5, 2, kCut);
        if (c.prepare) c.prepare();
        const json metadata = {{"recoveryFiles", json::array()}};
        EXPECT_EQ(thrown_message<std::exception>([&] { service->save(job, metadata, c.settings, now); }), c.message);
        EXPECT_TRUE(fake.begins.empty());
        EXPECT_FALSE(service->active());
        fs::remove(outside);
    }
    // A recovery file that changed since the caller described it.
    write_file(job, palvorin::test::kJobProgram);
    json record = job_record();
    record["fileSize"] = 3;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  service->save(job, {{"recoveryFiles", {record}}}, json::object(), now);
              }),
              driver::kRecoveryFileChanged);
    record = job_record();
    record["fileHash"] = driver::fingerprint_job("other");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  service->save(job, {{"recoveryFiles", {record}}}, json::object(), now);
              }),
              driver::kRecoveryFileChanged);
    // A recovery file outside the folders is refused before it is read (its
    // wrong size is never looked at).
    const fs::path stray = root / "stray.gcode";
    write_file(stray, palvorin::test::kJobProgram);
    record = {{"fileType", "gcode"}, {"path", stray.string()}, {"fileSize", 3}};
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { service->save(job, {{"recoveryFiles", {record}}}, json::object(), now); }),
              driver::kPathOutsideFolders + stray.string());
    EXPECT_THROW(service->save(job, json::object(), {{"approachFeed", "fast"}}, now), json::type_error);
    EXPECT_TRUE(fake.begins.empty());
    EXPECT_TRUE(fake.sent.empty());
}

// The service keeps no copy of the program's lines during the save: it reads
// the job file again when it captures the checkpoint, and a file that
// changed meanwhile fails the save instead of describing another program.
TEST_F(CheckpointSave, JobFileChangedDuringTheSaveFailsIt) {
    save();
    tick();
    write_file(job, std::string(palvorin::test::kJobProgram) + "G0 X0\n");
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event(), (json{{"message", driver::kJobIdentityMismatch}}));
    EXPECT_EQ(phases().back(), "failed");
    EXPECT_FALSE(fs::exists(checkpoint_path));
}

// A loaded program that goes on past the file's last line differs as well.
TEST_F(CheckpointSave, LoadedProgramLongerThanTheFileDiffers) {
    fake.loaded.push_back("G0 X0");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { save(); }), driver::kStreamDiffers);
    EXPECT_TRUE(fake.begins.empty());
}

TEST_F(CheckpointSave, RefusedChannelOrBusyServiceStartsNothing) {
    fake.refuse_begin = true;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { save(); }), driver::kNoActiveStream);
    EXPECT_FALSE(service->active());
    fake.refuse_begin = false;
    save();
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { save(); }), driver::kNoActiveStream);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { service->clear(); }), driver::kOperationActive);
    EXPECT_EQ(fake.begins.size(), 2u);  // the second call was refused before the controller
}

TEST_F(CheckpointSave, AllLinesAlreadyWrittenNeedsNoCheckpoint) {
    running_job(9, 2, {10, 20, -1});
    fake.sent_lines = fake.total_lines;
    save();
    ASSERT_EQ(run(), "checkpoint_not_required");
    EXPECT_EQ(last_event(), (json{{"event", "checkpoint_not_required"},
                                  {"reason", "all_commands_sent"},
                                  {"completedLine", 11},
                                  {"totalPreparedLines", 11},
                                  {"waitingForCompletion", true},
                                  {"fileType", "gcode"}}));
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_FALSE(fs::exists(checkpoint_path));
}

TEST_F(CheckpointSave, ModalReportWordsAndUnitsOfTheFeedbackGate) {
    // Inch program: the position after line 4 is (1, 1, 0) inches.
    write_file(job, "G20\nG90\nG0 Z0\nG0 X1 Y1\nG1 X2 F10\n");
    running_job(3, 1, {25.4, 25.4, 0});
    fake.replies["$G"] = {"[GC:G1 G55 G18 G20 G91 G93 M4 M8 T1 F12abc S9000]", "ok"};
    save();
    ASSERT_EQ(run(), "checkpoint_saved");
    const json c = service->load();
    EXPECT_NEAR(c.at("feedbackErrorMm").get<double>(), 0.0, 1e-9);
    EXPECT_EQ(c.at("modalBefore"), (json{{"units", "G20"}, {"distanceMode", "G91"}, {"workCoord", "G55"},
                                         {"plane", "G18"}, {"feedMode", "G93"}, {"spindle", "M4"},
                                         {"coolant", "M8"}, {"feed", 12.0}, {"spindleSpeed", 9000.0}}));
}

TEST_F(CheckpointSave, FeedbackGateFailureParksTheMachineAndKeepsThePreviousFile) {
    fs::create_directories(checkpoint_path.parent_path());
    write_file(checkpoint_path, "{\"previous\":true}");
    fake.machine.set_work({20.05, 10, -1});  // 0.05 mm from the program
    save({{"feedbackErrorThresholdMm", 0}});
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event(), (json{{"message", driver::kFeedbackExceeds}}));
    // Stopped at once after the modal report, then the failure path: outputs
    // off again and the tool raised out of the cut.
    EXPECT_EQ(fake.sent, (Commands{"$G", "M5", "M9", "$#", "M5", "M9", "G21", "G90", "G0 Z3.800"}));
    EXPECT_EQ(phases().back(), "failed");
    EXPECT_EQ(read_file(checkpoint_path), "{\"previous\":true}");
    EXPECT_EQ(fake.ends, 1);
}

TEST_F(CheckpointSave, SafeHeightMoveOnlyWhenBelowAndItIsVerified) {
    running_job(9, 1, {10, 20, 5});  // after "G0 Z5" the tool rests above the safe height
    save();
    ASSERT_EQ(run(), "checkpoint_saved");
    EXPECT_FALSE(was_sent("G0 Z3.800"));
    EXPECT_TRUE(near(service->load().at("safeStopWpos"), {10, 20, 5}));

    // A machine that does not rise fails the check and is reported.
    events.clear();
    fake.sent.clear();
    running_job(5, 2, kCut);
    fake.machine.obeys_moves = false;
    save();
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), driver::kSafeZFailed);
}

TEST_F(CheckpointSave, HardwareSaveOutcomes) {
    struct Case {
        std::vector<std::string> reply;
        int delay_polls;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {{"[RCP:OK:20.000000,10.000000,-1.000000]", "ok"}, 0, true},
        {{"[RCP:OK]", "ok"}, 0, true},
        {{"[RCP:ERR 3]", "ok"}, 0, false},
        {{"error:3"}, 0, false},
        {{"ALARM:9", "ok"}, 0, false},
        // Answered after the optional step timed out: the next command waits
        // for the channel instead of failing the save.
        {{"[RCP:OK]", "ok"}, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        events.clear();
        fake.sent.clear();
        running_job(5, 2, kCut);
        fake.replies["$RCP=SAVE,20.000000"] = c.reply;
        fake.reply_delay_polls["$RCP=SAVE,20.000000"] = c.delay_polls;
        save({{"hardwareSaveCommand", "$RCP=SAVE,{x}"}, {"hardwareCommandTimeoutS", 0.5}});
        ASSERT_EQ(run(), "checkpoint_saved");
        EXPECT_EQ(last_event().at("hardwareCoordinateCheckEnabled"), c.enabled);
        EXPECT_EQ(last_event().at("hardwareCoordinateFallback"), !c.enabled);
        EXPECT_TRUE(was_sent("$RCP=SAVE,20.000000"));
    }
}

// The save's file work (the job read again once the machine rests, the
// checkpoint and its copies written) goes where the offload callback sends
// it, another thread here: the service waits for it, sending nothing, and
// takes what it hands back on its own thread.
TEST_F(CheckpointSave, FileWorkRunsWhereTheOffloadSendsIt) {
    fake.offload_bound = true;
    make_service();
    fake.replies["$RCP=SAVE"] = {"[RCP:OK:20.000,10.000,-1.000]", "ok"};
    save();
    const auto handed_off = [&](std::size_t jobs) {
        for (int i = 0; i < 2000 && fake.offloaded.size() < jobs; ++i) tick();
        return fake.offloaded.size() == jobs;
    };
    const auto run_off = [&](std::size_t job) {
        std::function<void()> result;
        std::thread worker([&] { result = fake.offloaded[job](); });
        worker.join();
        return result;
    };
    // The job is read again once spindle and coolant are off.
    ASSERT_TRUE(handed_off(1));
    const Commands before = fake.sent;
    EXPECT_EQ(before, (Commands{"$G", "M5", "M9"}));
    for (int i = 0; i < 50; ++i) tick();
    EXPECT_EQ(fake.sent, before) << "the service waits for its file work";
    EXPECT_TRUE(service->active());
    run_off(0)();
    // The checkpoint is written once the machine is parked.
    ASSERT_TRUE(handed_off(2));
    EXPECT_EQ(fake.sent.back(), "M9");
    EXPECT_FALSE(std::filesystem::exists(checkpoint_path));
    run_off(1)();
    ASSERT_EQ(run(), "checkpoint_saved");
    EXPECT_TRUE(std::filesystem::exists(checkpoint_path));
    EXPECT_TRUE(near(service->load().at("safeStopWpos"), {20, 10, 3.8}));
}

// File work that never comes back ends the save after kFileWorkLimit (the
// machine parked as after any failure); what it hands back later is void.
TEST_F(CheckpointSave, FileWorkThatNeverComesBackEndsTheSave) {
    fake.offload_bound = true;
    make_service();
    save();
    for (int i = 0; i < 2000 && fake.offloaded.empty(); ++i) tick();
    ASSERT_EQ(fake.offloaded.size(), 1u);
    const auto waiting_since = now;
    ASSERT_EQ(run(driver::kFileWorkLimit + std::chrono::seconds(60), std::chrono::milliseconds(100)), "error");
    EXPECT_EQ(last_event().at("message"), driver::kFileWorkTimedOut);
    EXPECT_GE(now - waiting_since, driver::kFileWorkLimit);
    EXPECT_EQ(fake.sent, (Commands{"$G", "M5", "M9", "M5", "M9", "G21", "G90", "G0 Z3.800"}));
    EXPECT_EQ(fake.stops, 0);
    EXPECT_FALSE(service->active());
    const std::size_t seen = events.size();
    fake.offloaded[0]()();
    tick();
    EXPECT_EQ(events.size(), seen);
    EXPECT_FALSE(service->active());
    EXPECT_FALSE(std::filesystem::exists(checkpoint_path));
}

TEST_F(CheckpointSave, ControllerLostDuringSave) {
    save();
    tick();
    fake.connected = false;
    tick();
    EXPECT_TRUE(events.back().first == "progress");  // the failure path has begun
    tick();
    ASSERT_EQ(events.back().first, "error");
    EXPECT_EQ(last_event().at("message"),
              std::string(driver::kControllerInterrupted) + driver::kUnavailableDuringShutdown);
    EXPECT_EQ(fake.ends, 1);
}

// A drain that never ends, or a machine that never comes to rest, ends the
// save with a message, closes the channel and frees the service.
TEST_F(CheckpointSave, EveryWaitIsBounded) {
    struct Case {
        std::string name;
        std::function<void()> script;
        std::chrono::seconds limit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"silent controller while draining", [&] { fake.machine.reports = false; }, std::chrono::seconds(11),
         palvorin::driver::kDrainNoFreshStatus},
        {"lines never acknowledged", [&] { fake.lines_in_flight = 1'000'000'000; }, std::chrono::seconds(601),
         driver::kDrainTimedOut},
        {"machine keeps running", [&] { fake.machine.state = "Run"; }, std::chrono::seconds(602),
         driver::kRestTimedOut},
        {"machine keeps jogging", [&] { fake.machine.state = "Jog"; }, std::chrono::seconds(602),
         driver::kRestTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        fake = palvorin::test::FakeCheckpointIo{};
        make_service();
        running_job(5, 2, kCut);
        c.script();
        save();
        const auto started = now;
        ASSERT_EQ(run(std::chrono::seconds(700), std::chrono::milliseconds(50)), "error");
        EXPECT_EQ(last_event().at("message").get<std::string>().substr(0, c.message.size()), c.message);
        EXPECT_LE(now - started, c.limit + std::chrono::seconds(21));
        EXPECT_EQ(fake.ends, 1);
        EXPECT_FALSE(service->active());
    }
}

}  // namespace

#include "checkpoint/checkpoint_idle_waiter.hpp"
#include "checkpoint/checkpoint_line_number.hpp"
#include "checkpoint/hardware_checkpoint_command.hpp"
#include "checkpoint/service_fixture.hpp"
#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using palvorin::test::thrown_message;
using palvorin::test::write_file;
using Commands = std::vector<std::string>;
namespace driver = palvorin::driver;

using palvorin::test::thrown_message;

// A job saved after line 7 (cut at (20, 10, -1), parked at Z 3.8) with the
// machine left where the save parked it.
class SavedJob : public palvorin::test::ServiceFixture {
protected:
    SavedJob() {
        running_job(5, 2, {20, 10, -1});
        make_service();
        fake.replies["$G"] = {"[GC:G1 G54 G17 G21 G90 G94 M3 M8 T0 F600 S9000]", "ok"};
        fake.replies["$RCP=SAVE"] = {"[RCP:OK:20.000,10.000,-1.000]", "ok"};
        service->save(job, {{"recoveryFiles", json::array()}}, json::object(), now);
        EXPECT_EQ(run(), "checkpoint_saved");
        checkpoint = service->load();
        fake.sent.clear();
        events.clear();
    }

    std::string restore(bool hardware_check = false) {
        service->restore(checkpoint, json::object(), hardware_check, now);
        return run(std::chrono::seconds(60));
    }

    json checkpoint;
};

TEST_F(SavedJob, RestoreChecksTheMachinePositionThenDeclaresTheWorkPosition) {
    ASSERT_EQ(restore(), "coordinates_restored");
    EXPECT_EQ(fake.sent, (Commands{"G21", "G90", "G54", "G92.1", "G92 X20.000 Y10.000 Z3.800"}));
    const json& body = last_event();
    EXPECT_TRUE(body.at("coordinatesRestored").get<bool>());
    EXPECT_TRUE(body.at("machinePositionVerified").get<bool>());
    EXPECT_LT(body.at("machinePositionErrorMm").get<double>(), 1e-9);
    EXPECT_LT(body.at("coordinateFeedbackErrorMm").get<double>(), 1e-9);
    EXPECT_TRUE(body.at("hardwareCoordinateCheckRequested").get<bool>());
    EXPECT_FALSE(body.at("hardwareCoordinateVerified").get<bool>());
    EXPECT_TRUE(body.at("hardwareCoordinateFallback").get<bool>());
    EXPECT_EQ(fake.begins.back(), false);
    EXPECT_EQ(fake.ends, 2);
}

// A machine that was jogged, re-homed or power-cycled stands elsewhere: the
// G92 would declare the wrong place to be the stop position. Refused before
// any coordinate is touched.
TEST_F(SavedJob, RestoreRefusesAMachineThatMoved) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"jogged 1 mm", [&] { fake.machine.mpos[0] += 1.0; }},
        {"power-cycled", [&] {
             fake.machine.mpos = {0, 0, 0};
             fake.machine.wco = {0, 0, 0};
         }},
        {"re-homed", [&] {
             fake.machine.mpos = {-1, -1, -1};
             fake.machine.wco = {-301, -201, -51};  // same work position reported
         }},
    };
    const auto parked_mpos = fake.machine.mpos;
    const auto parked_wco = fake.machine.wco;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.machine.mpos = parked_mpos;
        fake.machine.wco = parked_wco;
        fake.sent.clear();
        c.change();
        ASSERT_EQ(restore(), "error");
        EXPECT_EQ(last_event().at("message"), driver::kMachineMoved);
        EXPECT_EQ(fake.sent, (Commands{"M5", "M9"}));
    }
}

TEST_F(SavedJob, RestoreWithoutAMachineReferenceIsNotReportedAsVerified) {
    checkpoint.erase("safeStopMpos");
    checkpoint.erase("mpos");
    ASSERT_EQ(restore(), "coordinates_restored");
    EXPECT_FALSE(last_event().at("machinePositionVerified").get<bool>());
    EXPECT_TRUE(last_event().at("machinePositionErrorMm").is_null());
}

TEST_F(SavedJob, RestoreDerivesTheReferenceOfAnOlderCheckpointAndWaitsForTheOffset) {
    // Without the recorded stop position, the machine position at the cut
    // moved by the raise; a machine reporting WPos sends the offset only now
    // and then.
    checkpoint.erase("safeStopMpos");
    fake.machine.report_wpos = true;
    fake.machine.wco_every = 10;
    ASSERT_EQ(restore(), "coordinates_restored");
    EXPECT_TRUE(last_event().at("machinePositionVerified").get<bool>());

    fake.machine.mpos[2] -= 0.5;
    ASSERT_EQ(restore(), "error");
    EXPECT_EQ(last_event().at("message"), driver::kMachineMoved);
}

TEST_F(SavedJob, RestoreInInchesWritesInches) {
    checkpoint["modalBefore"]["units"] = "G20";
    ASSERT_EQ(restore(), "coordinates_restored");
    EXPECT_EQ(fake.sent.back(), "G92 X0.7874 Y0.3937 Z0.1496");
    EXPECT_LT(last_event().at("coordinateFeedbackErrorMm").get<double>(), 0.01);
}

TEST_F(SavedJob, HardwareReadReplies) {
    struct Case {
        std::vector<std::string> reply;
        std::string outcome;  // event type
        bool verified;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"[RCP:WPOS:20.000,10.000,-1.000]", "ok"}, "coordinates_restored", true, ""},
        {{"RCP:20,10,-1", "ok"}, "coordinates_restored", true, ""},
        {{"<Idle|WPOS:20,10,-1|FS:0,0>", "ok"}, "coordinates_restored", true, ""},
        {{"  [rcp:coord:20,10,-1]  ", "ok"}, "coordinates_restored", true, ""},
        {{"[RCP:ERR:EMPTY]", "ok"}, "coordinates_restored", false, ""},
        {{"error:3"}, "coordinates_restored", false, ""},
        {{"[RCP:WPOS:20.000,10.000,-0.900]", "ok"}, "error", false, driver::kHardwareMismatch},
        {{}, "error", false, driver::kHardwareReadTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        fake = palvorin::test::FakeCheckpointIo{};
        fake.machine.wco = {-300.0, -200.0, -50.0};
        fake.machine.set_work({20, 10, 3.8});
        make_service();
        fake.replies["$RCP*"] = c.reply;
        ASSERT_EQ(restore(true), c.outcome);
        EXPECT_EQ(fake.sent.front(), "$RCP*");
        if (c.outcome == "error") {
            // (An unanswered read keeps the channel: the stop commands are then not sent.)
            EXPECT_EQ(last_event().at("message").get<std::string>().rfind(c.message, 0), 0u);
            EXPECT_FALSE(std::count(fake.sent.begin(), fake.sent.end(), "G92.1"));
        } else {
            EXPECT_EQ(last_event().at("hardwareCoordinateVerified"), c.verified);
            EXPECT_EQ(last_event().at("hardwareCoordinateFallback"), !c.verified);
        }
    }
}

TEST_F(SavedJob, RestoreRefusals) {
    json tampered = checkpoint;
    tampered["sessionMetadata"]["hardwareReadCommand"] = "$H";
    EXPECT_EQ(thrown_message<std::exception>([&] { service->restore(tampered, json::object(), true, now); }),
              std::string("hardwareReadCommand") + driver::kInvalidHardwareCommand);
    tampered = checkpoint;
    tampered["sessionMetadata"]["hardwareCommandTimeoutMs"] = "1e300";
    EXPECT_EQ(thrown_message<std::exception>([&] { service->restore(tampered, json::object(), true, now); }),
              std::string(driver::kInvalidSetting) + "hardwareCommandTimeoutMs");
    tampered = checkpoint;
    tampered.erase("safeStopWpos");
    EXPECT_THROW(service->restore(tampered, json::object(), false, now), json::out_of_range);
    EXPECT_EQ(fake.begins.size(), 1u);  // only the save opened the channel

    fake.refuse_begin = true;
    EXPECT_EQ(thrown_message<std::exception>([&] { service->restore(checkpoint, json::object(), false, now); }),
              driver::kRestoreNeedsIdle);
    fake.refuse_begin = false;
    service->restore(checkpoint, json::object(), false, now);
    EXPECT_EQ(thrown_message<std::exception>([&] { service->restore(checkpoint, json::object(), false, now); }),
              driver::kOperationActive);
    EXPECT_EQ(thrown_message<std::exception>([&] { service->entry(checkpoint, 8, now); }), driver::kOperationActive);
    EXPECT_EQ(thrown_message<std::exception>([&] { service->clear(); }), driver::kOperationActive);
}

TEST_F(SavedJob, EntryAtTheSavedLine) {
    ASSERT_EQ(restore(), "coordinates_restored");
    fake.sent.clear();
    service->entry(checkpoint, 8, now);
    ASSERT_EQ(run(), "entry_ready");
    EXPECT_EQ(fake.sent, (Commands{"G21", "G90", "G17", "G54", "G0 Z3.800", "G0 X20.000 Y10.000", "M3 S9000", "G4 P2",
                                   "M8", "G1 Z-1.000 F300.000", "F600.000"}));
    const auto work = fake.machine.work();
    EXPECT_NEAR(work[0], 20, 1e-9);
    EXPECT_NEAR(work[1], 10, 1e-9);
    EXPECT_NEAR(work[2], -1, 1e-9);
    EXPECT_EQ(last_event(), json::object());
    EXPECT_FALSE(service->active());
}

TEST_F(SavedJob, EntryRefusesAMachineAwayFromTheStopPosition) {
    fake.machine.mpos[1] += 2.0;
    service->entry(checkpoint, 8, now);
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), driver::kEntryNotAtStop);
    // Nothing moved yet: spindle and coolant off, no stop.
    EXPECT_EQ(fake.sent, (Commands{"G21", "G90", "G17", "G54", "M5", "M9"}));
    EXPECT_EQ(fake.stops, 0);

    // Same work position, but the machine itself elsewhere (a G92 was set
    // by hand after a power cycle).
    fake.machine.mpos[1] -= 2.0;
    fake.machine.mpos[0] += 5.0;
    fake.machine.wco[0] += 5.0;
    fake.sent.clear();
    service->entry(checkpoint, 8, now);
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), driver::kMachineMoved);
}

// Once the entry has begun to move the machine, a failure (here the
// spindle start refused) stops it with the controller's stop, which switches
// spindle and coolant off: nothing is sent behind it.
TEST_F(SavedJob, AnEntryThatFailsOnceItMovesStopsTheMachine) {
    ASSERT_EQ(restore(), "coordinates_restored");
    fake.sent.clear();
    const int ends = fake.ends;
    fake.replies["M3 S9000"] = {"error:9"};
    service->entry(checkpoint, 8, now);
    ASSERT_EQ(run(), "error");
    EXPECT_EQ(last_event().at("message"), std::string(driver::kCommandFailed) + "M3 S9000");
    EXPECT_EQ(fake.stops, 1);
    EXPECT_EQ(fake.sent, (Commands{"G21", "G90", "G17", "G54", "G0 Z3.800", "G0 X20.000 Y10.000", "M3 S9000"}));
    EXPECT_EQ(fake.ends, ends + 1);
    EXPECT_FALSE(service->active());
}

// A failure that finds the machine held (its hold button, a door) stops it
// whatever the operation: GRBL would run no "M5" or "M9" behind the hold.
TEST_F(SavedJob, AFailureThatFindsTheMachineHeldStopsIt) {
    for (const char* state : {"Hold:0", "Door:1"}) {
        fake.machine.state = state;
        fake.sent.clear();
        const int stops = fake.stops;
        ASSERT_EQ(restore(), "error") << state;
        EXPECT_EQ(last_event().at("message").get<std::string>().rfind(driver::kDrainUnsafeState, 0), 0u)
            << last_event();
        EXPECT_EQ(fake.stops, stops + 1) << state;
        EXPECT_TRUE(fake.sent.empty()) << state;
        EXPECT_FALSE(service->active());
    }
}

TEST_F(SavedJob, EntryLineOutsideTheSafeRange) {
    for (const int line : {0, -3, 9}) {
        EXPECT_EQ(thrown_message<std::exception>([&] { service->entry(checkpoint, line, now); }),
                  driver::kResumeLineOutside) << line;
    }
    // A saved resume line that is no line number refuses the entry.
    for (const json& saved : {json(1e300), json(-1), json(8.5), json("8")}) {
        json damaged = checkpoint;
        damaged["resumeLine"] = saved;
        EXPECT_EQ(thrown_message<std::exception>([&] { service->entry(damaged, 8, now); }),
                  std::string(driver::kInvalidCheckpointLine) + "resumeLine")
            << saved.dump();
    }
    EXPECT_EQ(fake.begins.size(), 1u);
    fake.refuse_begin = true;
    EXPECT_EQ(thrown_message<std::exception>([&] { service->entry(checkpoint, 8, now); }), driver::kEntryNeedsIdle);
}

// An inch program entered before its saved point: the target is the program's
// position after the line before, in inches, with the program's spindle speed
// and feed of that point, not those of the saved point.
class CheckpointEntry : public palvorin::test::ServiceFixture {};

TEST_F(CheckpointEntry, EarlierLineOfAnInchProgram) {
    write_file(job,
               "G20\nG90\nG0 Z0.2\nG0 X1 Y1\nM3 S1000\nG1 Z-0.05 F10\nG1 X2 Y1\nS2000\nG1 X2 Y2 F20\nG1 X1 Y2\n");
    running_job(7, 2, {50.8, 50.8, -1.27});
    make_service();
    service->save(job, json::object(), json::object(), now);
    ASSERT_EQ(run(), "checkpoint_saved");
    const json checkpoint = service->load();
    EXPECT_EQ(checkpoint.at("resumeLine"), 10);
    EXPECT_EQ(checkpoint.at("modalBefore").at("spindleSpeed"), 2000.0);

    fake.sent.clear();
    service->entry(checkpoint, 7, now);
    ASSERT_EQ(run(), "entry_ready");
    EXPECT_EQ(fake.sent, (Commands{"G20", "G90", "G17", "G54", "G0 Z0.1496", "G0 X1.0000 Y1.0000", "M3 S1000",
                                     "G4 P2", "G1 Z-0.0500 F11.8110", "F10.0000"}));
    const auto work = fake.machine.work();
    EXPECT_NEAR(work[0], 25.4, 1e-9);
    EXPECT_NEAR(work[1], 25.4, 1e-9);
    EXPECT_NEAR(work[2], -1.27, 1e-9);
}

}  // namespace

namespace {

// A fake controller that answers the save's queries.
class CheckpointEntryMotion : public palvorin::test::ServiceFixture {
protected:
    CheckpointEntryMotion() {
        fake.replies["$G"] = {"[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F600 S12000]", "ok"};
    }
};

// A program cut with modal arcs: the line after the saved point continues a
// G2 without naming it. Entering there would cut a straight line, so the
// entry is refused before anything is sent; an entry at the line that names
// the arc itself goes ahead.
TEST_F(CheckpointEntryMotion, RefusesToEnterInsideAModalArc) {
    write_file(job, "G21\nG90\nG0 Z5\nG0 X10 Y0\nM3 S12000\nG1 Z-1 F300\nG2 X0 Y10 I-10 J0 F600\nX-10 Y0 I0 J-10\n"
                    "X0 Y-10 I10 J0\nG0 Z5\nM5\n");
    running_job(5, 2, {0, 10, -1});
    make_service();
    service->save(job, json::object(), json::object(), now);
    ASSERT_EQ(run(), "checkpoint_saved") << last_event().dump();
    const json checkpoint = service->load();
    ASSERT_EQ(checkpoint.at("resumeLine"), 8);

    fake.sent.clear();
    const std::size_t begins = fake.begins.size();
    EXPECT_EQ(thrown_message<std::exception>([&] { service->entry(checkpoint, 8, now); }),
              driver::kResumeInsideModalArc);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(fake.begins.size(), begins);
    EXPECT_FALSE(service->active());
}

// A program that goes on in rapid mode after the entry: G0 is put back after
// the plunge and the feed.
TEST_F(CheckpointEntryMotion, PutsBackRapidModeAfterThePlunge) {
    write_file(job, "G21\nG90\nM3 S12000\nG1 Z-1 F300\nG1 X10 F600\nG0 Z5\nX20\nZ-1\nG1 X30\nM5\n");
    running_job(4, 2, {10, 0, 5});
    make_service();
    service->save(job, json::object(), json::object(), now);
    ASSERT_EQ(run(), "checkpoint_saved") << last_event().dump();
    const json checkpoint = service->load();
    ASSERT_EQ(checkpoint.at("resumeLine"), 7);
    ASSERT_EQ(thrown_message<std::exception>([&] {
                  service->restore(checkpoint, json::object(), false, now);
              }),
              "<no exception>");
    ASSERT_EQ(run(std::chrono::seconds(60)), "coordinates_restored");

    fake.sent.clear();
    service->entry(checkpoint, 7, now);
    ASSERT_EQ(run(), "entry_ready");
    ASSERT_GE(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[fake.sent.size() - 2], "F600.000");
    EXPECT_EQ(fake.sent.back(), "G0");
}

}  // namespace

/*
 * Drives the VeskMachineControls facade against three kinds of peer. The fixture tests have no
 * connection and check the temporary program file, the refusal of machine operations and the
 * removal of the controller's observer. One test uses a bare pseudo-terminal that records the
 * bytes sent, and the last two run a whole board session to check which command each reply is
 * paired with. The disconnected tests pass one fixed time, while the others pass the running clock
 * because their peers answer in real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "board_session.hpp"
#include "controller/cnc_controller.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"
#include "support/pty_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::driver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed point five seconds after the clock's epoch, so the disconnected tests do not depend on
// when they run.
const MachineController::TimePoint kNow = MachineController::TimePoint{} + 5s;

// Directory order is unspecified, so comparing two of these lists is meaningful only while the
// folder holds at most one program file, which is what the tests here expect.
std::vector<fs::path> program_files(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(VeskMachineControls::kProgramFilePrefix)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

std::shared_ptr<const std::vector<std::string>> program_of(std::vector<std::string> lines) {
    return std::make_shared<const std::vector<std::string>>(std::move(lines));
}

// The facade over a disconnected controller, with its temporary program
// files in a folder of the test's own.
class DisconnectedControlsTest : public ::testing::Test {
protected:
    // Member order matters: destruction runs backwards, so the facade goes first, while the
    // controller it refers to and the folder holding its program file still exist. TMPDIR must
    // also be set before a program is loaded.
    test::TempDir folder;
    test::ScopedEnv tmpdir{"TMPDIR", folder.path().string()};
    MachineController controller;
    std::unique_ptr<VeskMachineControls> controls = std::make_unique<VeskMachineControls>(controller);
};

TEST_F(DisconnectedControlsTest, LoadProgramKeepsOnlyTheLastLoadedFile) {
    // Without a line list the load is refused even though text is given, and no file may be left
    // behind.
    EXPECT_FALSE(controls->load_program(nullptr, "G0 X1\n"));
    EXPECT_TRUE(program_files(folder.path()).empty());

    ASSERT_TRUE(controls->load_program(program_of({"G0 X1", "G1 X2 F100"}), ""));
    const std::vector<fs::path> first = program_files(folder.path());
    ASSERT_EQ(first.size(), 1u);
    // With empty text the file is built from the lines, each ended by a newline: 6 + 11 = 17 bytes
    // here.
    EXPECT_EQ(test::read_file(first[0]), "G0 X1\nG1 X2 F100\n");
    struct stat info {};
    ASSERT_EQ(::stat(first[0].c_str(), &info), 0);
    // The mask keeps only the permission bits; the program may be read and written by its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(controller.snapshot().total_lines, 2u);

    // The raw text, when given, is what the file holds.
    ASSERT_TRUE(controls->load_program(program_of({"ignored"}), "G0 Y3\r\nG0 Y4"));
    const std::vector<fs::path> second = program_files(folder.path());
    ASSERT_EQ(second.size(), 1u);
    // Each load writes under a new name. Together with the size check above, this shows that the
    // first file was removed and not overwritten.
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(test::read_file(second[0]), "G0 Y3\r\nG0 Y4");

    // A program the core rejects leaves the previous file and program alone.
    EXPECT_FALSE(controls->load_program(program_of({"G1 X" + std::string(130, '1')}), ""));
    // The rejected line has 4 + 130 = 134 characters, more than the 127-byte window even before
    // its line end, so it could never be sent.
    EXPECT_EQ(program_files(folder.path()), second);
    EXPECT_EQ(controller.snapshot().message, "Command exceeds the 127-byte send window.");

    // Destroying the facade removes the file of the program still loaded.
    controls.reset();
    EXPECT_TRUE(program_files(folder.path()).empty());
}

// A program whose memory cannot be obtained fails its load with the core's
// message, which names the program; the previous program stays loaded.
TEST_F(DisconnectedControlsTest, ProgramWithoutMemoryFailsWithAClearMessage) {
    ASSERT_TRUE(controls->load_program(program_of({"G0 X1", "G1 X2 F100"}), ""));
    const std::vector<fs::path> loaded = program_files(folder.path());
    std::string large;
    // Lines are 14 or 15 bytes long, 1490 bytes per hundred, so the text comes to 298,000 bytes
    // against a limit of 65,536.
    for (int i = 0; i < 20000; ++i) large += "G1 X" + std::to_string(i % 100) + " Y2 F900\n";
    // Set only after the small program is loaded, so that there is an earlier program whose
    // survival can be checked.
    controller.native()->SetProgramMemoryLimit(64 * 1024);
    EXPECT_FALSE(controls->load_program(program_of({}), large));
    const std::string message = controller.snapshot().message;
    // The file name in the middle changes from load to load, so only the two ends of the message
    // are compared.
    EXPECT_TRUE(message.starts_with("Not enough memory to load ")) << message;
    EXPECT_TRUE(message.ends_with(".gcode: the program was not loaded.")) << message;
    EXPECT_EQ(program_files(folder.path()), loaded) << "the refused program's file is gone";
    // Still the two lines of the first program.
    EXPECT_EQ(controller.native()->GetJobLineCount(), 2u);
}

TEST_F(DisconnectedControlsTest, UnwritableProgramFileThrows) {
    // Replaces the fixture's TMPDIR until the end of this test. The folder is never created, so no
    // file can be opened in it.
    test::ScopedEnv missing("TMPDIR", (folder.path() / "missing").string());
    try {
        controls->load_program(program_of({"G0 X1"}), "");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // Compares the characters; EXPECT_EQ on what() would compare pointers.
        EXPECT_STREQ(error.what(), "Cannot save native program input");
    }
}

TEST_F(DisconnectedControlsTest, EveryMachineOperationIsRefused) {
    const ControlAvailability flags = controls->availability();
    // Fields not named keep their defaults, so this also fails if a flag other than load is raised
    // while disconnected.
    EXPECT_EQ(flags, ControlAvailability{.load = true});
    EXPECT_EQ(controls->base_state(), "Disconnected");
    // The name is paired with the call so that a failure tells which operation was let through.
    // The raw realtime bytes are listed beside the named operations because they are a separate
    // way in.
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"start", [&] { return controls->start(kNow); }},
        {"pause", [&] { return controls->pause(); }},
        {"resume", [&] { return controls->resume(kNow); }},
        {"stop", [&] { return controls->stop(kNow); }},
        {"soft_reset", [&] { return controls->soft_reset(kNow); }},
        {"realtime 0x18", [&] { return controls->realtime(0x18, kNow); }},
        {"realtime !", [&] { return controls->realtime('!', kNow); }},
        {"home", [&] { return controls->home(kNow); }},
        {"unlock", [&] { return controls->unlock(kNow); }},
        {"jog", [&] { return controls->jog(1, 0, 0, 100, kNow); }},
        {"jog_cancel", [&] { return controls->jog_cancel(); }},
        {"set_zero", [&] { return controls->set_zero("X", kNow); }},
        {"mdi", [&] { return controls->mdi("G0 X1", kNow); }},
        {"set_laser", [&] { return controls->set_laser(true, 100, kNow); }},
        {"set_spindle on", [&] { return controls->set_spindle(true, 1000, kNow); }},
        {"set_spindle off", [&] { return controls->set_spindle(false, 0, kNow); }},
        {"z_probe", [&] { return controls->z_probe(1, 10, kNow); }},
        {"frame", [&] { return controls->frame(kNow); }},
        {"read_configuration", [&] { return controls->read_configuration(kNow); }},
        {"write_configuration", [&] { return controls->write_configuration({{110, "500"}}, kNow); }},
    };
    for (const auto& [name, operation] : operations) EXPECT_FALSE(operation()) << name;
    // A refused gate changes nothing: nothing was sampled or logged.
    EXPECT_TRUE(controller.drain_events().empty());
    // The core keeps its own log apart from the controller's events, so both are checked.
    EXPECT_TRUE(controller.native()->GetLogEntries().empty());
}

TEST_F(DisconnectedControlsTest, ResultsAreCopiedFromTheCore) {
    // Before anything has run, the probe and frame results already carry their operation names, so
    // a reader can tell them apart.
    EXPECT_EQ(controls->probe_result().operation, "probe");
    EXPECT_EQ(controls->probe_result().state, 0);
    EXPECT_EQ(controls->frame_result().operation, "frame");
    EXPECT_EQ(controls->configuration_result().operation, "");
    EXPECT_FALSE(controls->bounds().has_value());
    controls->set_connection_info("/dev/ttyUSB0", 250000);
    EXPECT_EQ(controls->port(), "/dev/ttyUSB0");
    EXPECT_EQ(controls->baud(), 250000);
}

TEST_F(DisconnectedControlsTest, ObserverIsRemovedWithTheFacade) {
    controls.reset();
    controller.tick(kNow);  // would call into the destroyed facade
    // The one event shows that the tick did its work with the facade gone and did not merely
    // return early.
    EXPECT_EQ(controller.drain_events().size(), 1u);
}

// A board that has told nothing about itself: overrides are not known to be
// supported, so override bytes are refused without being written.
TEST(OverrideCapabilityTest, UnknownFeedOverrideIsNotSent) {
    // Declared first so that it outlives the controller connected to it. It stands in for a board
    // but is used only to collect what was written.
    test::PtyPeer peer;
    MachineController controller;
    VeskMachineControls controls(controller);
    ASSERT_TRUE(controller.native()->Connect(peer.path(), 115200));
    // The session is begun directly after the native connect, so no board description has arrived
    // when the overrides are tried.
    controller.begin_session(std::chrono::steady_clock::now());
    EXPECT_FALSE(controller.feed_override_supported());
    EXPECT_FALSE(controls.realtime(0x91, std::chrono::steady_clock::now()));
    EXPECT_FALSE(controls.realtime(0x9A, std::chrono::steady_clock::now()));
    // Also the control for the checks below: if this byte arrives, the absence of the other two is
    // a refusal and not a dead link.
    EXPECT_TRUE(controls.realtime(0xA0, std::chrono::steady_clock::now()));  // other bytes pass
    peer.collect(100ms);
    const std::string received = peer.received();
    EXPECT_EQ(received.find('\x91'), std::string::npos);
    EXPECT_EQ(received.find('\x9a'), std::string::npos);
    EXPECT_NE(received.find('\xa0'), std::string::npos);
}

// Runs a probe into an alarm, unlocks, and checks that the unlock's reply is paired with "$X" and
// not with the abandoned probe move.
TEST(AcknowledgementPairingTest, ProbeAlarmDoesNotShiftTheUnlockAcknowledgement) {
    test::SimulatedGrblOptions options = test::BoardSession::default_options();
    options.probe_contact_z.reset();  // the probe never touches: ALARM:5
    test::BoardSession session(options);
    session.connect();
    const auto now = test::BoardSession::now;
    ASSERT_TRUE(session.controls.z_probe(1.0f, 5.0f, now()));
    ASSERT_TRUE(session.run_until([&] { return session.controls.probe_result().state == 3; }));
    ASSERT_TRUE(session.wait_event("fault", "ALARM:5"));
    // Unlock is refused until the controller offers it, so the test waits for the flag before
    // asking.
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().unlock; }));
    // Override bytes on the way must not enter the pairing either.
    session.controls.realtime(0x91, now());
    ASSERT_TRUE(session.controls.unlock(now()));
    ASSERT_TRUE(session.run_until([&] { return !session.controller.unlocking(); }));
    EXPECT_EQ(session.controller.snapshot().unlock_phase, 6);
    // The firmware still answers the probe move the core had given up on;
    // that answer never pairs with the "$X" that follows.
    const std::vector<MachineEvent> acks = session.of_kind("ack");
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(acks.empty());
    // An ack's text holds the message line that came before the reply, then the reply and its
    // command joined by " -> ".
    EXPECT_EQ(acks.back().text, "[MSG:Caution: Unlocked]\nok -> $X");
    EXPECT_EQ(std::count_if(acks.begin(), acks.end(),
                            [](const MachineEvent& ack) { return ack.text.ends_with(" -> $X"); }),
              1);
}

// If the dropped dwell stayed at the head of the pairing, the later "ok" would be reported as "ok
// -> G4 P500" and each following reply would be off by one.
TEST(AcknowledgementPairingTest, CommandsLostInAResetAreNotPairedWithLaterAnswers) {
    test::BoardSession session;
    session.connect();
    const auto now = test::BoardSession::now;
    // A dwell is answered only when it ends: the reset drops it unanswered.
    ASSERT_TRUE(session.controls.mdi("G4 P500", now()));
    // The dwell must have been sent before the reset; otherwise no unanswered command would exist
    // and the test would prove nothing.
    ASSERT_TRUE(session.wait_event("tx", "G4 P500"));
    ASSERT_TRUE(session.controls.soft_reset(now()));
    // The banner marks the restarted board. The move is sent only after it and once MDI is offered
    // again, so its reply belongs to the new run.
    ASSERT_TRUE(session.wait_event("startup", "Grbl 1.1h ['$' for help]"));
    ASSERT_TRUE(session.run_until([&] { return session.controls.availability().mdi; }));
    ASSERT_TRUE(session.controls.mdi("G0 X1", now()));
    ASSERT_TRUE(session.wait_event("ack", "ok -> G0 X1"));
    // Looks through every ack, not just the last, since a wrong pairing could come at any point
    // after the reset.
    for (const MachineEvent& ack : session.of_kind("ack")) {
        EXPECT_EQ(ack.text.find("G4 P500"), std::string::npos) << ack.text;
    }
}

}  // namespace
}  // namespace palvorin::driver

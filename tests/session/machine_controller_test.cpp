/*
 * Exercises a MachineController that never gets a link, so no board or simulator is involved. Time
 * is handed in as offsets from a fixed start, which makes the status interval exact without any
 * sleeping. tick() samples the core and raises status events, and drain_events() hands them over
 * and empties the list; an empty drain after a refused call therefore shows that the refusal
 * sampled nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/cnc_controller.hpp"
#include "controller/i18n.hpp"
#include "session/machine_controller.hpp"
#include "session/unlock_phase.hpp"
#include "support/temp_dir.hpp"

namespace palvorin::driver {
namespace {

using namespace std::chrono_literals;
using TimePoint = MachineController::TimePoint;

// Lies away from the zero time point, so a default-constructed time in an event cannot pass for
// the one given to tick().
const TimePoint kStart = TimePoint{} + 1000s;

// The disconnected controller: every operation that needs the machine is
// refused, and what needs no machine (loading, sampling, events) works.
class DisconnectedControllerTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for every test, so event sequences start again at 1 and no
    // program or observer carries over.
    MachineController controller;
};

TEST_F(DisconnectedControllerTest, StreamEngineOperationsThrowTheirTexts) {
    // The calls are wrapped in lambdas so that each one throws inside the try block of the loop
    // below. A manual sequence appears twice because its length picks the text: two commands are
    // refused as a sequence, while a single one gets the same refusal as send_manual.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { controller.deploy_probe(kStart); }, "Probe deployment is not an original vesk controller operation"},
        {[&] { controller.retract_probe(kStart); }, "Probe retraction is not an original vesk controller operation"},
        {[&] { controller.probe_point(ProbeRequest{}, kStart); }, "Use the original vesk ZProbe operation"},
        {[&] { controller.scan_level(LevelScanPlan{}, kStart); },
         "Level scanning is not an original vesk controller operation"},
        {[&] { controller.execute_to_checkpoint({"G0 X1", "G0 X2"}, 1, kStart); },
         "Checkpoint streaming is not an original vesk controller operation"},
        {[&] { controller.capture_checkpoint("device", kStart, 1); },
         "Checkpoint capture is not an original vesk controller operation"},
        {[&] { controller.resume_checkpoint(Checkpoint{}, {"G0 X1"}, "device", 5.0, kStart, true, 1); },
         "Checkpoint resume is not an original vesk controller operation"},
        {[&] { controller.send_priority_sequence({"G0 X1"}, kStart); },
         "Use the original vesk Frame operation instead of a second priority sender"},
        {[&] { controller.send_manual_sequence({"G0 X1", "G0 X2"}, kStart, false, false, false); },
         "Use the original vesk operation API for command sequences"},
        {[&] { controller.send_manual_sequence({"G0 X1"}, kStart, false, false, false); },
         "Native controller cannot accept manual commands"},
        {[&] { controller.send_manual("G0 X1", kStart); }, "Native controller cannot accept manual commands"},
        {[&] { controller.unlock(kStart); }, "Native controller cannot unlock in its current state"},
        {[&] { native_stream_transport().write("?"); }, "Native vesk I/O must never enter the legacy stream window"},
    };
    for (const auto& [operation, text] : cases) {
        try {
            operation();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), text);
        }
    }
    // Nothing was sampled by any of them.
    EXPECT_TRUE(controller.drain_events().empty());
    // Equal to a default snapshot, so the refused calls left no status, message or job state
    // behind.
    EXPECT_EQ(controller.snapshot(), MachineSnapshot{});
}

// Unlike the operations above, these refuse through their return value, which a caller has to
// check because nothing is thrown.
TEST_F(DisconnectedControllerTest, OperationsThatNeedTheMachineAnswerFalse) {
    EXPECT_FALSE(controller.connected());
    EXPECT_FALSE(controller.start_loaded_program(kStart, 0));
    EXPECT_FALSE(controller.send_jog("$J=G91 X1 F100", kStart));
    EXPECT_FALSE(controller.cancel_jog());
    EXPECT_FALSE(controller.send_realtime('~', kStart));
    EXPECT_FALSE(controller.request_status(kStart));
    EXPECT_FALSE(controller.pause());
    EXPECT_FALSE(controller.resume(kStart));
    EXPECT_FALSE(controller.fresh_status(kStart));
    EXPECT_FALSE(controller.has_manual_operation());
    // None of the refusals sampled the core.
    EXPECT_TRUE(controller.drain_events().empty());
}

TEST_F(DisconnectedControllerTest, TickSynthesizesTheStatusOfTheCore) {
    controller.tick(kStart);
    const MachineSnapshot& snapshot = controller.snapshot();
    EXPECT_EQ(snapshot.session, 0);
    ASSERT_TRUE(snapshot.status.has_value());
    EXPECT_EQ(snapshot.status->state, "Disconnected");
    // The raw text shows MPos:0,0,0 even without a machine. The parsed status leaves the position
    // empty, so those zeros are not taken for a measured position.
    EXPECT_FALSE(snapshot.status->position.has_value());
    EXPECT_EQ(snapshot.raw_status, "<Disconnected|MPos:0,0,0|WCO:0,0,0|FS:0,0|Ov:100,100,100>");
    const std::vector<MachineEvent> events = controller.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "status");
    EXPECT_EQ(events[0].text, snapshot.raw_status);
    EXPECT_EQ(events[0].sequence, 1u);
    EXPECT_EQ(events[0].time, kStart);
    EXPECT_EQ(events[0].value, -1);
}

// The interval counts from the last raised status, not from the last tick: 10 ms and 199 ms are
// too soon after 0 ms, and 200 ms is due. The final tick lies 50 ms before that last one and must
// still raise, or a clock that moved back would silence the status until it caught up.
TEST_F(DisconnectedControllerTest, UnchangedStatusIsRaisedAtMostEvery200Ms) {
    const std::pair<std::chrono::milliseconds, bool> ticks[] = {
        {0ms, true}, {10ms, false}, {199ms, false}, {200ms, true}, {150ms, true} /* clock went back */,
    };
    for (const auto& [offset, raised] : ticks) {
        controller.tick(kStart + offset);
        EXPECT_EQ(controller.drain_events().size(), raised ? 1u : 0u) << offset.count();
    }
}

TEST_F(DisconnectedControllerTest, EventListKeepsTheNewest1024) {
    constexpr std::uint64_t kTicks = 1100;
    // Steps of 200 ms are the shortest at which an unchanged status is raised again, so every tick
    // adds exactly one event.
    for (std::uint64_t i = 0; i < kTicks; ++i) controller.tick(kStart + i * 200ms);
    const std::vector<MachineEvent> events = controller.drain_events();
    ASSERT_EQ(events.size(), MachineController::kMaxEvents);
    // With room for 1024 of the 1100 events, the oldest 76 are dropped and the first one kept has
    // sequence 77.
    EXPECT_EQ(events.front().sequence, kTicks - MachineController::kMaxEvents + 1);
    EXPECT_EQ(events.back().sequence, kTicks);
    // Consecutive numbers and even spacing show that events were lost only from the old end, not
    // from the middle.
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, events[i - 1].sequence + 1);
        EXPECT_EQ(events[i].time - events[i - 1].time, 200ms);
    }
    EXPECT_TRUE(controller.drain_events().empty());
}

TEST_F(DisconnectedControllerTest, ObserverSeesEveryEventAndMayClearItself) {
    std::vector<std::uint64_t> seen;
    // The observer replaces itself while it is still running, so the controller must not destroy
    // the callable during the call. Clearing it also matters here because it refers to the local
    // `seen`, which goes away before the fixture's controller does.
    controller.set_event_observer([&](const MachineEvent& event) {
        seen.push_back(event.sequence);
        if (seen.size() == 2) controller.set_event_observer({});
    });
    for (int i = 0; i < 4; ++i) controller.tick(kStart + i * 1s);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    // Observing does not consume events: all four are still in the list, including the two raised
    // after the observer was gone.
    EXPECT_EQ(controller.drain_events().size(), 4u);
}

// Expected messages are built with Tf from the catalogue key, so the test does not depend on the
// wording.
TEST_F(DisconnectedControllerTest, LoadReportsTheCoresFailures) {
    test::TempDir folder;
    const std::string too_long(130, 'X');
    test::write_file(folder / "good.nc", "G21\nG0 X1 Y2\nG1 X3 Y4 F500\n");
    test::write_file(folder / "long.nc", "G0 X1\nG1 X" + too_long + "\n");
    const struct {
        std::string file;
        bool loaded;
        std::string message;
        std::uint64_t lines;
    } cases[] = {
        {"good.nc", true, "", 3},
        {"missing.nc", false, Tf("log.open_file_failed", (folder / "missing.nc").string()), 0},
        {"long.nc", false, Tf("log.command_too_long"), 2},
    };
    // The rows share one controller, so their order matters: missing.nc has to bring the count
    // down from the 3 lines of good.nc to 0. long.nc fails on its second line, and that line is
    // still counted.
    for (const auto& c : cases) {
        EXPECT_EQ(controller.load_program_file(folder / c.file), c.loaded) << c.file;
        EXPECT_EQ(controller.snapshot().message, c.message) << c.file;
        EXPECT_EQ(controller.snapshot().total_lines, c.lines) << c.file;
        EXPECT_EQ(controller.snapshot().job, JobState::Idle) << c.file;
    }
}

// These accessors give zeros while disconnected, whereas the parsed status in the snapshot has no
// position at all.
TEST_F(DisconnectedControllerTest, PositionsAndCapabilitiesComeFromTheCore) {
    ASSERT_TRUE(controller.work_position().has_value());
    EXPECT_EQ(*controller.work_position(), (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(*controller.machine_position(), (std::array<double, 3>{0, 0, 0}));
    EXPECT_FALSE(controller.feed_override_supported());
    EXPECT_FALSE(controller.spindle_override_supported());
    EXPECT_FALSE(controller.pause_blocked_by_tool_change());
    EXPECT_NE(controller.native(), nullptr);
}

// The lost link comes first because it must leave the job Idle; after the ordinary close the job
// is already Stopped, and the first check could no longer tell the two cases apart.
TEST_F(DisconnectedControllerTest, DisconnectedStopsTheJobUnlessTheLinkWasLost) {
    controller.disconnected("gone", /*transport_lost=*/true);
    EXPECT_EQ(controller.snapshot().job, JobState::Idle);
    controller.disconnected("closed", /*transport_lost=*/false);
    EXPECT_EQ(controller.snapshot().job, JobState::Stopped);
    EXPECT_FALSE(controller.active());
}

}  // namespace
}  // namespace palvorin::driver

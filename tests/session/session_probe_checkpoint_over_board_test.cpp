// Level scans and checkpoint runs of the session's own stream engine against
// the simulated board over a recording pty transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_record.hpp"
#include "session/level_scan_plan.hpp"
#include "session/session_state.hpp"
#include "stream_session.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::test {
namespace {

using driver::JobState;
using namespace std::chrono_literals;
using Clock = StreamSession::Clock;

// A tilted plate, machine Z of the contact by machine XY.
double surface(double x, double y) { return -5.0 + 0.1 * x - 0.05 * y; }

// Starts from the shared fast board and adds the plate as its contact surface. The offset refresh
// of 1 matters because every test on this board first waits for a strict work position.
SimulatedGrblOptions surface_board() {
    SimulatedGrblOptions options = StreamSession::fast_board();
    options.probe_surface = surface;
    options.wco_refresh_idle = 1;
    return options;
}

// The result is compared with the received lines as plain text, so it must match the sent format
// to the character, three decimals included: 10 and 0 give "G0 X10.000 Y0.000".
std::string grid_move(double x, double y) {
    char text[64];
    std::snprintf(text, sizeof text, "G0 X%.3f Y%.3f", x, y);
    return text;
}

// The size is the number of points along each side, so a case probes size times size points. With
// first_contact set, heights are counted from the contact at the grid origin instead of from work
// zero.
struct ScanCase {
    std::uint64_t size;
    bool first_contact;
};

// Returns void because the ASSERT macros need it. A fatal failure leaves only this helper, which
// is enough as long as callers do nothing after the call.
void scan_and_check(const ScanCase c) {
    {
        StreamSession session(surface_board());
        session.connect();
        // A fatal assertion inside connect() returns only from connect() itself, so the test has
        // to ask for it here to stop as well.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(session.run_until([&] { return session.controller.strict_work_position().has_value(); }));

        driver::LevelScanPlan plan;
        plan.rows = c.size;
        plan.columns = c.size;
        plan.x_step = 10.0;
        plan.y_step = 10.0;
        plan.safe_height = 5.0;
        plan.depth = 20.0;
        plan.feed = 2000.0;
        plan.first_contact = c.first_contact;
        session.controller.scan_level(plan, Clock::now());
        // The total is known as soon as scan_level returns, before the session is run any further.
        EXPECT_EQ(session.controller.snapshot().probe_points, c.size * c.size);
        // The wait ends on any state other than Running, so a failed job ends it early and the
        // next assertion shows its message instead of a time-out.
        ASSERT_TRUE(session.run_until([&] { return session.job() != JobState::Running; }, 180s))
            << session.controller.snapshot().message;
        ASSERT_EQ(session.job(), JobState::Complete) << session.controller.snapshot().message;

        const std::optional<driver::LevelMap> map = session.controller.level_map();
        ASSERT_TRUE(map.has_value());
        ASSERT_EQ(map->heights().size(), c.size * c.size);
        std::vector<std::string> expected_moves;
        for (std::uint64_t row = 0; row < c.size; ++row) {
            for (std::uint64_t i = 0; i < c.size; ++i) {
                // Odd rows run backwards. With size 3, row 1 turns i = 0, 1, 2 into columns 2, 1,
                // 0, so the tool goes from the end of one row straight to the nearest point of the
                // next.
                const std::uint64_t column = row % 2 == 0 ? i : c.size - 1 - i;
                // A first contact probes where the tool stands.
                if (c.first_contact && row == 0 && column == 0) continue;
                expected_moves.push_back(grid_move(10.0 * static_cast<double>(column), 10.0 * static_cast<double>(row)));
            }
        }
        for (std::uint64_t row = 0; row < c.size; ++row) {
            for (std::uint64_t column = 0; column < c.size; ++column) {
                const double x = 10.0 * static_cast<double>(column);
                const double y = 10.0 * static_cast<double>(row);
                // At x = 10, y = 10 the plate lies at -5 + 1 - 0.5 = -4.5. A first contact scan
                // subtracts the -5 found at the origin and expects 0.5.
                const double expected = c.first_contact ? surface(x, y) - surface(0.0, 0.0) : surface(x, y);
                // Heights are stored row by row with rising columns, whatever the probing order.
                // In a 3 by 3 scan, row 1 column 2 is the fourth point probed but sits at index 5.
                EXPECT_NEAR(map->heights()[row * c.size + column], expected, 0.01) << row << "," << column;
            }
        }
        std::vector<std::string> moves;
        for (const std::string& line : session.board.received_lines()) {
            // The search from position 0 is a prefix test, so only rapid moves that begin with X
            // are kept. Their order is kept too, which lets the comparison below check the path
            // and not just the set of points.
            if (line.rfind("G0 X", 0) == 0) moves.push_back(line);
        }
        EXPECT_EQ(moves, expected_moves);
        // The first contact counts here although it has no XY move: a 2 by 2 scan of that kind
        // gives three moves and four events.
        EXPECT_EQ(session.of_kind("probe-point").size(), c.size * c.size);
        EXPECT_EQ(session.board.overrun_bytes(), 0u);
    }
}

TEST(SessionLevelScanOverBoardTest, ThreeByThreeScanMeasuresTheSurfaceInSerpentineOrder) {
    scan_and_check(ScanCase{3, false});
}

TEST(SessionLevelScanOverBoardTest, FirstContactScanMeasuresHeightsFromTheFirstContact) {
    scan_and_check(ScanCase{2, true});
}

TEST(SessionLevelScanOverBoardTest, ProbePointReportsTheContactAndRefusesARequestAwayFromThePosition) {
    StreamSession session(surface_board());
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(session.run_until([&] { return session.controller.strict_work_position().has_value(); }));
    driver::ProbeRequest request;
    request.target_x = 20.0;
    request.target_y = 10.0;
    request.safe_z = 5.0;
    request.depth = 20.0;
    request.feed = 2000.0;
    // The copy differs from the accepted request in current_x alone, so the refusal can only come
    // from the position.
    driver::ProbeRequest away = request;
    away.current_x = 0.5;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { session.controller.probe_point(away, Clock::now()); }),
              "Probe request does not match the current work position");
    // A refused request must not start a job; the valid request below relies on the session still
    // being idle.
    EXPECT_EQ(session.job(), JobState::Idle);

    session.controller.probe_point(request, Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.job() != JobState::Running; }, 60s));
    ASSERT_EQ(session.job(), JobState::Complete) << session.controller.snapshot().message;
    const auto results = session.of_kind("probe-result");
    ASSERT_EQ(results.size(), 1u);
    // The plate at x = 20, y = 10 is at -5 + 2 - 0.5 = -3.5. std::to_string writes six decimals,
    // so "-3.500000" is exactly the nine characters kept.
    EXPECT_EQ(results[0].text, "Work contact Z=" + std::to_string(surface(20.0, 10.0)).substr(0, 9));
    EXPECT_EQ(session.controller.snapshot().probed_points, 1u);
}

// The probing move is answered only when it ends: its acknowledgement may
// take its travel time on top of the ordinary acknowledgement time-out.
TEST(SessionLevelScanOverBoardTest, SlowProbingMoveIsNotAnAcknowledgementTimeOut) {
    SimulatedGrblOptions options = StreamSession::fast_board();
    options.time_scale = 1.0;
    options.probe_contact_z = -7.0;
    options.wco_refresh_idle = 1;
    driver::ControllerPolicy policy;
    // This limit has to stay below the travel time of the probing move, 1.8 s here. With a longer
    // limit or a faster feed the test would pass without needing the extra allowance.
    policy.ack_timeout = 1000ms;
    StreamSession session(options, policy);
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(session.run_until([&] { return session.controller.strict_work_position().has_value(); }));
    driver::ProbeRequest request;
    request.safe_z = 5.0;
    request.depth = 20.0;
    request.feed = 400.0;  // 12 mm down to the plate: 1.8 s
    session.controller.probe_point(request, Clock::now());
    ASSERT_TRUE(session.run_until([&] { return session.job() != JobState::Running; }, 60s));
    EXPECT_EQ(session.job(), JobState::Complete) << session.controller.snapshot().message;
    EXPECT_EQ(session.of_kind("probe-result").size(), 1u);
}

// Builds 31 lines: four of setup, 26 moves and the final M5. The X pattern repeats after 7 moves
// and the Y pattern after 5, so a pair returns only after 35 and all 26 moves differ. A lost,
// repeated or swapped move therefore shows up in a comparison.
std::vector<std::string> checkpoint_program() {
    std::vector<std::string> program = {"G21 G90 G94", "G0 X0 Y0", "S1000 M3", "G1 Z-1 F300"};
    for (int i = 1; program.size() < 30; ++i) {
        program.push_back("G1 X" + std::to_string(i % 7) + " Y" + std::to_string((i * 3) % 5) + " F600");
    }
    program.push_back("M5");
    return program;
}

// Every report carries the work offset, so strict positions are known.
SimulatedGrblOptions checkpoint_board() {
    SimulatedGrblOptions options = StreamSession::fast_board();
    options.wco_refresh_idle = 1;
    return options;
}

// Waits for a fresh "[GC:" reply: sends "$G" and waits for its "ok".
void query_modal_state(StreamSession& session) {
    // Counted before sending, so that the "ok" of an earlier query cannot end the wait.
    const std::size_t acks = session.of_kind("ack").size();
    session.controller.send_manual("$G", Clock::now());
    ASSERT_TRUE(session.run_until([&] {
        const auto found = session.of_kind("ack");
        return found.size() > acks && found.back().text == "$G -> ok";
    }));
}

TEST(SessionCheckpointOverBoardTest, RunToBoundaryCaptureResetAndResumeRunsTheProgramOnce) {
    StreamSession session(checkpoint_board());
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> program = checkpoint_program();
    constexpr std::uint64_t kBoundary = 12;

    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { session.controller.execute_to_checkpoint(program, program.size(), Clock::now()); }),
              "Checkpoint boundary must be inside the normalized program");
    session.controller.execute_to_checkpoint(program, kBoundary, Clock::now());
    ASSERT_TRUE(session.run_until([&] { return !session.of_kind("checkpoint-boundary").empty(); }, 60s))
        << session.controller.snapshot().message;
    // Lines are not sent ahead past the boundary, even though the rest of the program is already
    // known to the controller.
    EXPECT_EQ(session.controller.snapshot().sent_lines, kBoundary);
    const std::vector<std::string> before = session.executed_since_connect();
    EXPECT_EQ(before, std::vector<std::string>(program.begin(), program.begin() + kBoundary));

    query_modal_state(session);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::optional<driver::Checkpoint> checkpoint;
    // Capture throws until its conditions are met, so it is tried again on each poll.
    // std::invalid_argument derives from std::logic_error and is swallowed as well; a lasting
    // refusal appears as a failed wait, without its message.
    ASSERT_TRUE(session.run_until([&] {
        try {
            checkpoint = session.controller.capture_checkpoint("bench-router", Clock::now(), -1);
        } catch (const std::logic_error&) {
        }
        return checkpoint.has_value();
    }));
    EXPECT_EQ(checkpoint->next, kBoundary);

    session.controller.reset(Clock::now());
    ASSERT_TRUE(session.run_until([&] {
        return session.controller.snapshot().session == driver::session_state::Ready && session.base_state() == "Idle";
    }));
    query_modal_state(session);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Both marks are taken after the query and before the resume, so that the slices below begin
    // with what the resume itself produces.
    const std::size_t executed_before_resume = session.board.executed_lines().size();
    const std::size_t events_before_resume = session.events.size();
    ASSERT_TRUE(session.run_until([&] {
        try {
            // Returning true right after the call that succeeds keeps the poll from starting the
            // resume twice.
            session.controller.resume_checkpoint(*checkpoint, program, "bench-router", 5.0, Clock::now(), true, -1);
            return true;
        } catch (const std::logic_error&) {
            return false;
        }
    }));
    ASSERT_TRUE(session.run_until([&] { return session.job() == JobState::Complete; }, 60s))
        << session.controller.snapshot().message;

    // Resume program: restoration lines, then the job from the boundary.
    const std::vector<driver::MachineEvent> all(session.events.begin() + static_cast<std::ptrdiff_t>(events_before_resume),
                                                session.events.end());
    std::vector<std::string> resumed;
    for (const driver::MachineEvent& event : all) {
        if (event.kind == "tx") resumed.push_back(event.text);
    }
    // The job part is 31 - 12 = 19 lines, and whatever was sent ahead of it is restoration.
    const std::size_t restoration = resumed.size() - (program.size() - kBoundary);
    ASSERT_GT(restoration, 3u);
    // The spindle reaches its speed before the tool goes down again.
    const auto spindle = std::find(resumed.begin(), resumed.begin() + static_cast<std::ptrdiff_t>(restoration), "M3");
    ASSERT_NE(spindle, resumed.begin() + static_cast<std::ptrdiff_t>(restoration));
    EXPECT_EQ(*(spindle + 1), "G4 P2");
    // Each restoration line is written only after the one before it was
    // acknowledged.
    for (std::size_t i = 0; i + 1 < restoration; ++i) {
        // The list size stands for "not found". If an acknowledgement is missing, ack_at keeps
        // that value and the strict comparison fails, since next_tx_at can never exceed it.
        std::size_t ack_at = all.size(), next_tx_at = all.size();
        for (std::size_t k = 0; k < all.size(); ++k) {
            if (ack_at == all.size() && all[k].kind == "ack" && all[k].value == static_cast<int>(i)) ack_at = k;
            if (next_tx_at == all.size() && all[k].kind == "tx" && all[k].value == static_cast<int>(i + 1)) next_tx_at = k;
        }
        EXPECT_LT(ack_at, next_tx_at) << "restoration line " << i;
    }
    std::vector<std::string> after = session.board.executed_lines();
    // Drops everything executed before the resume and then the restoration lines, leaving only the
    // job lines run after it.
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(executed_before_resume + restoration));
    std::vector<std::string> whole = before;
    whole.insert(whole.end(), after.begin(), after.end());
    // The 12 lines run before the reset and the 19 after it must join into the program exactly; a
    // line skipped or run twice at the seam breaks the equality.
    EXPECT_EQ(whole, program);
    EXPECT_EQ(session.board.overrun_bytes(), 0u);
}

TEST(SessionCheckpointOverBoardTest, CaptureRefusesAMoveAfterTheBoundary) {
    StreamSession session(checkpoint_board());
    session.connect();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> program = checkpoint_program();
    session.controller.execute_to_checkpoint(program, 8, Clock::now());
    ASSERT_TRUE(session.run_until([&] { return !session.of_kind("checkpoint-boundary").empty(); }, 60s));
    // A jog clears the boundary: capture is refused afterwards.
    ASSERT_TRUE(session.controller.send_jog("$J=G91 Y0.02 F100", Clock::now()));
    // The jog has to be finished and the machine idle again, so that motion still under way is not
    // what causes the refusal.
    ASSERT_TRUE(session.run_until([&] { return !session.controller.has_manual_operation() && session.base_state() == "Idle"; }));
    // A fresh reply rules out an outdated modal state as the cause, leaving the lost boundary.
    query_modal_state(session);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The condition is never true, so this just keeps the session running for 800 ms. Capture can
    // also be refused for passing reasons, and the single attempt below should come after those
    // have cleared.
    session.run_until([] { return false; }, 800ms);
    EXPECT_EQ(thrown_message<std::logic_error>(
                  [&] { session.controller.capture_checkpoint("bench-router", Clock::now(), -1); }),
              "Checkpoint requires a drained physical boundary and a fresh explicit $G query");
}

}  // namespace
}  // namespace palvorin::test

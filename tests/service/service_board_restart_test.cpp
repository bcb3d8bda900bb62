// The real service carving when the board restarts on its own (a power dip)
// on a link whose replies take 400 ms: what the driver wrote before it read
// the restarted board's banner reaches that board, which would run it. The
// driver holds the machine, resets it once it stands, and fails the job with
// the reason: nothing written after the restart runs to its end.
#include "service_carve.hpp"
#include "support/service_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kRestartedNote =
    "The controller restarted on its own: it may have run what reached it after the restart, so the machine was "
    "stopped (feed hold, then soft reset once it stood). Home it ($H) before going on.";

// Over the 400 ms of the link some four answers are on their way at any
// time, each making the driver write a line.
constexpr auto kReplyDelay = 400ms;
constexpr std::size_t kMoves = 60;
// Past the first move, the board answers a line each time one ends.
constexpr std::size_t kMovesBeforeTheRestart = 6;

// A first move to X10, then 1 mm moves between X10 and X11, each 0.1 s at
// the board's real time: the board answers a line every 0.1 s. A move that
// reaches the restarted board (back at X0) takes a second, far longer than
// the driver needs to learn of the restart and hold the machine.
std::string band_program() {
    std::string text = "\x01G21\nG90\n";
    for (std::size_t i = 0; i < kMoves; ++i) text += std::string(i % 2 == 0 ? "G1 X10" : "G1 X11") + " F600\n";
    return text;
}

bool standing(const SimulatedGrblSnapshot& board) {
    return board.planner_blocks == 0 && (board.state == "Idle" || board.state == "Alarm");
}

TEST(ServiceBoardRestart, NothingWrittenAfterTheRestartRunsAndTheJobFailsWithTheReason) {
    SimulatedGrblOptions options = ServiceMachine::board_options(1.0);
    options.reply_delay = kReplyDelay;
    ServiceMachine m("palvorin-service-board-restart", 1, options);
    ASSERT_TRUE(m.ready());
    SimulatedGrbl& board = m.board();
    ASSERT_NO_FATAL_FAILURE(connect_and_upload(m, band_program()));
    const std::size_t mark = m.browsers().count(0);
    const auto reply = m.request(0, json{{"action", "carve"}});
    ASSERT_TRUE(reply && (*reply)["code"] == "23300001") << m.browsers().output();

    // Mid-job, its planner full and answers on their way, the board restarts.
    ASSERT_TRUE(board.wait_until([&] { return board.snapshot().completed_moves >= kMovesBeforeTheRestart; }, 30s))
        << board.state();
    board.reboot();
    // The restarted board stands at X0 with nothing planned: no move it
    // takes from now on ends within a second.
    const SimulatedGrblSnapshot restarted = board.snapshot();

    const auto failed = m.browsers().wait_for(0, "CARVE_ERROR", "23330007", 30s, mark);
    ASSERT_TRUE(failed) << m.browsers().output();
    EXPECT_EQ((*failed)["data"]["message"], kRestartedNote) << failed->dump();
    ASSERT_TRUE(board.wait_until([&] { return standing(board.snapshot()); }, 30s)) << board.state();

    const SimulatedGrblSnapshot after = board.snapshot();
    EXPECT_GT(after.lines_received, restarted.lines_received) << "no line reached the restarted board";
    EXPECT_EQ(after.completed_moves, restarted.completed_moves)
        << after.completed_moves - restarted.completed_moves << " move(s) written after the restart ran to their end";
    // Held, then reset once it stood, with nothing of the job in between.
    EXPECT_EQ(board.lines_between_hold_and_reset(), std::optional<std::size_t>(0));
    EXPECT_EQ(after.last_alarm, 0) << "reset in motion";
    EXPECT_TRUE(m.browsers().of_type(0, "CARVE_SUCCESS").empty());
}

}  // namespace

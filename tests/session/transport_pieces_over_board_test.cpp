// The session's own stream pieces (receive window, line framer, strict status
// reports, stable-idle tracker, probe cycle) driven against the simulated
// board over a pseudo-terminal, the test loop playing the stream engine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/line_framer.hpp"
#include "session/probe_cycle.hpp"
#include "session/realtime_command.hpp"
#include "session/stable_idle_tracker.hpp"
#include "session/status_report_parser.hpp"
#include "session/stream_window.hpp"
#include "support/pty_transport.hpp"
#include "support/raw_pty.hpp"
#include "support/simulated_grbl.hpp"

#include <unistd.h>

namespace palvorin::test {
namespace {

using driver::LineFramer;
using driver::ProbeCycle;
using driver::StableIdleTracker;
using driver::StreamWindow;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBoardWindow = 127;
constexpr std::size_t kEngineLineLimit = 4096;

// The engine's side of the link: window and framer over a recording pty
// transport, status polls, and the replies paired with the window.
class BoardStream {
public:
    explicit BoardStream(const SimulatedGrbl& board, PtyTransportOptions options = {})
        : transport(board.device_path(), options), window(transport, kBoardWindow), framer(kEngineLineLimit) {}

    // Polls for status every 40 ms of the loop.
    void poll_status() {
        if (Clock::now() - last_poll_ < 40ms) return;
        last_poll_ = Clock::now();
        ASSERT_TRUE(window.send_realtime(driver::realtime_command::StatusQuery)) << window.halt_reason();
    }

    // The lines received within `wait` (none when nothing came). Every status
    // report must parse strictly; "ok"/"error:" replies are paired with the
    // window and kept in `replies`.
    std::vector<std::string> receive(std::chrono::milliseconds wait) {
        std::vector<std::string> lines;
        LineFramer::FeedResult fed = framer.feed(transport.read_available(wait));
        EXPECT_FALSE(fed.overflowed);
        for (std::string& line : fed.lines) {
            if (line == "ok" || line.rfind("error:", 0) == 0) {
                const std::optional<driver::PendingCommand> owner = window.acknowledge();
                EXPECT_TRUE(owner.has_value()) << "reply without a command: " << line;
                if (owner) replies.push_back(owner->text + " -> " + line);
            } else if (line.front() == '<') {
                ++status_reports;
                EXPECT_TRUE(driver::parse_status_report(line).has_value()) << line;
            }
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // Streams `program` inside the window until every line is answered.
    void stream(const std::vector<std::string>& program, std::chrono::seconds limit) {
        std::size_t next = 0;
        const std::size_t answered_before = replies.size();
        const auto deadline = Clock::now() + limit;
        while (replies.size() - answered_before < program.size()) {
            ASSERT_LT(Clock::now(), deadline) << "answered " << replies.size() - answered_before;
            while (next < program.size() && window.try_send(program[next])) ++next;
            ASSERT_FALSE(window.halted()) << window.halt_reason();
            poll_status();
            receive(5ms);
        }
    }

    PtyTransport transport;
    StreamWindow window;
    LineFramer framer;
    std::vector<std::string> replies;
    std::size_t status_reports = 0;

private:
    Clock::time_point last_poll_{};
};

// Lines of varied length (comments pad some of them), all under the board's
// line limit after its stripping.
std::vector<std::string> make_program(std::size_t lines) {
    std::vector<std::string> program;
    program.reserve(lines);
    program.push_back("G21 G90 G94");
    while (program.size() < lines) {
        const std::size_t i = program.size();
        std::string line = "G1 X" + std::to_string(i % 40) + "." + std::to_string(i % 7) + " Y" +
                           std::to_string((i * 7) % 30) + " F6000";
        if (i % 3 == 0) line += " ; pass " + std::string(i % 50, '-');
        program.push_back(std::move(line));
    }
    return program;
}

std::string joined_lines(const std::vector<std::string>& program) {
    std::string all;
    for (const std::string& line : program) all += line + "\n";
    return all;
}

std::string without_polls(const std::string& written) {
    std::string commands;
    for (const char c : written) {
        if (c != '?') commands.push_back(c);
    }
    return commands;
}

SimulatedGrblOptions fast_board() {
    SimulatedGrblOptions options;
    options.time_scale = 0.0005;
    return options;
}

TEST(TransportPiecesOverBoardTest, LongProgramStreamsInsideTheWindowWithoutOverrun) {
    SimulatedGrbl board(fast_board());
    BoardStream link(board);
    const std::vector<std::string> program = make_program(2000);
    link.stream(program, 120s);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(board.overrun_bytes(), 0u);
    EXPECT_LE(board.snapshot().max_rx_fill, kBoardWindow);
    EXPECT_EQ(board.executed_lines(), program);
    EXPECT_EQ(link.window.in_flight_bytes(), 0u);
    // Nothing reached the board that the window did not count: the bytes
    // written are the program's lines and the realtime polls.
    EXPECT_EQ(without_polls(link.transport.written()), joined_lines(program));
    EXPECT_EQ(link.transport.short_writes(), 0u);
    EXPECT_GT(link.status_reports, 0u);
}

TEST(TransportPiecesOverBoardTest, TransportTakingThreeBytesPerCallStillDeliversEveryLine) {
    SimulatedGrbl board(fast_board());
    PtyTransportOptions trickle;
    trickle.max_bytes_per_call = 3;
    BoardStream link(board, trickle);
    const std::vector<std::string> program = make_program(300);
    link.stream(program, 60s);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(board.executed_lines(), program);
    EXPECT_EQ(board.overrun_bytes(), 0u);
    EXPECT_EQ(link.transport.short_writes(), 0u);
    EXPECT_FALSE(link.window.delivery_uncertain());
    EXPECT_EQ(without_polls(link.transport.written()), joined_lines(program));
}

TEST(TransportPiecesOverBoardTest, StatusReportsParseStrictlyAndSettleTheTrackerOnlyAtTheTarget) {
    SimulatedGrblOptions options;
    options.time_scale = 0.2;
    SimulatedGrbl board(options);
    BoardStream link(board);
    ASSERT_TRUE(link.window.try_send("G0 X40 Y10"));  // 0.48 machine seconds at $110/$111
    StableIdleTracker tracker(driver::StableIdlePolicy{});
    const auto deadline = Clock::now() + 20s;
    std::string last_report;
    while (!tracker.stable()) {
        ASSERT_LT(Clock::now(), deadline) << last_report;
        link.poll_status();
        for (const std::string& line : link.receive(5ms)) {
            // Reports from before the move was taken into the planner show
            // the start position standing still.
            if (line.front() != '<' || link.replies.empty()) continue;
            last_report = line;
            tracker.observe(line, Clock::now());
        }
    }
    const std::optional<driver::StatusReport> settled = driver::parse_status_report(last_report);
    ASSERT_TRUE(settled && settled->position) << last_report;
    EXPECT_EQ(settled->state, "Idle");
    EXPECT_NEAR(settled->position->axes[0], 40.0, 1e-9) << last_report;
    EXPECT_NEAR(settled->position->axes[1], 10.0, 1e-9) << last_report;
    EXPECT_EQ(link.replies, std::vector<std::string>{"G0 X40 Y10 -> ok"});
}

// A link that takes nothing more (a pseudo-terminal nobody reads, its buffer
// full) makes the transport give up after its deadline with a short count,
// and the window halts as uncertain instead of sending anything further.
TEST(TransportPiecesOverBoardTest, TransportStallingPastItsDeadlineHaltsTheWindow) {
    RawPty pty = open_raw_pty();
    PtyTransportOptions options;
    options.deadline = 100ms;
    PtyTransport transport(pty.slave_path, options);
    ::close(pty.slave);
    constexpr std::size_t kLarge = 1u << 22;
    StreamWindow window(transport, kLarge);
    const std::string command = "G1 X10 Y10 F100 ; " + std::string(100, 'x');
    std::size_t accepted = 0;
    while (window.try_send(command)) {
        ++accepted;
        ASSERT_LT(accepted, kLarge / (command.size() + 1)) << "the link never filled";
    }
    EXPECT_TRUE(window.halted());
    EXPECT_TRUE(window.delivery_uncertain());
    EXPECT_EQ(window.halt_reason(), "Incomplete transport write; command delivery is uncertain");
    EXPECT_EQ(transport.short_writes(), 1u);
    // The stalled command stays counted, and nothing more is written.
    EXPECT_EQ(window.in_flight_bytes(), (accepted + 1) * (command.size() + 1));
    const std::size_t written = transport.written().size();
    EXPECT_LT(written, window.in_flight_bytes());
    EXPECT_FALSE(window.try_send("G0 X0"));
    EXPECT_FALSE(window.acknowledge());
    EXPECT_EQ(transport.written().size(), written);
    ::close(pty.master);
}

TEST(TransportPiecesOverBoardTest, ProbeCycleFindsTheBoardsPlateAndUsesTheWorkOffset) {
    SimulatedGrblOptions options;
    options.time_scale = 0.01;
    options.probe_contact_z = -7.0;
    SimulatedGrbl board(options);
    BoardStream link(board);
    // Work Z = machine Z + 2.
    link.stream({"G10 L2 P1 Z-2"}, 10s);
    ASSERT_FALSE(HasFatalFailure());

    driver::ProbeRequest request;
    request.current_z = 2.0;
    request.target_x = 10.0;
    request.target_y = 5.0;
    request.safe_z = 5.0;
    request.depth = 20.0;
    request.feed = 600.0;
    request.work_offset_z = -2.0;
    ProbeCycle cycle(driver::ProbePolicy{});
    cycle.start_probe(request, Clock::now());

    std::vector<std::string> written;
    const auto deadline = Clock::now() + 30s;
    while (cycle.active()) {
        ASSERT_LT(Clock::now(), deadline) << cycle.message();
        if (const std::optional<std::string> command = cycle.take_command(Clock::now())) {
            ASSERT_TRUE(link.window.try_send(*command)) << *command;
            written.push_back(*command);
        }
        link.poll_status();
        const std::size_t answered = link.replies.size();
        for (const std::string& line : link.receive(5ms)) {
            if (line == "ok" || line.rfind("error:", 0) == 0) continue;
            cycle.on_response(line, Clock::now());
        }
        for (std::size_t i = answered; i < link.replies.size() && cycle.active(); ++i) {
            const std::string& reply = link.replies[i];
            cycle.on_ack(reply.substr(reply.size() - 2) == "ok", Clock::now());
        }
        cycle.tick(Clock::now());
    }
    ASSERT_TRUE(cycle.finished()) << cycle.message();
    EXPECT_EQ(written, (std::vector<std::string>{"G21 G90", "G0 Z5.000", "G0 X10.000 Y5.000", "G91",
                                                 "G38.2 Z-20.000 F600.000", "G90", "G0 Z5.000"}));
    ASSERT_TRUE(cycle.result().has_value());
    EXPECT_NEAR(cycle.result()->machine_z, -7.0, 1e-9);
    EXPECT_NEAR(cycle.result()->machine_x, 10.0, 1e-9);
    EXPECT_NEAR(cycle.result()->machine_y, 5.0, 1e-9);
    EXPECT_NEAR(cycle.result()->work_z, -5.0, 1e-9);
    EXPECT_EQ(board.overrun_bytes(), 0u);
    EXPECT_NEAR(board.snapshot().wpos[2], 5.0, 1e-9);
}

}  // namespace
}  // namespace palvorin::test

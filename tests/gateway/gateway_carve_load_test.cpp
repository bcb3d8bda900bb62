// A carve or frame of a task file the machine has not loaded yet: its
// program is read (parsed, checked, estimated) on the gateway's background
// worker, seconds for 100 MiB, while the service loop answers everybody; the
// request goes on once the program is read, with its gates checked again,
// and a stop of its user meanwhile withdraws it. Tests that look at the
// order of things hold the worker at a gate instead of relying on how long
// the reading takes.
#include "board_gateway.hpp"
#include "longest_call.hpp"
#include "mid_job_gate.hpp"
#include "worker_gate.hpp"

#include "session/job_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using nlohmann::json;

namespace {

constexpr const char* kCarve = R"({"action":"carve","data":{"fileType":"gcode"}})";
constexpr const char* kVersion = R"({"action":"checkDriverVersion"})";
constexpr const char* kControlResult = R"({"action":"machineControlResult"})";
constexpr const char* kCannotStart = "Machine cannot load or start this program in its current state";

// The moves of the test programs: no other line of a test's board starts so.
constexpr const char* kMarkedMove = "G1 X10.5 Y20.25";

// About `bytes` of short feed moves back and forth (5.5 million lines for
// 100 MiB): reading and estimating them takes seconds.
std::string program_of(std::size_t bytes) {
    std::string program = "G21\nG90\nG0 X10 Y20\n";
    const std::string pair = std::string(kMarkedMove) + " F1500\nG1 X11.5 Y21.25\n";
    program.reserve(bytes + pair.size());
    while (program.size() < bytes) program += pair;
    return program;
}

std::size_t index_of(const std::vector<json>& replies, const std::string& type) {
    const auto found = std::find_if(replies.begin(), replies.end(),
                                    [&](const json& reply) { return reply.is_object() && reply.value("type", "") == type; });
    return static_cast<std::size_t>(found - replies.begin());
}

// The board with its owner on connection 1 (and 3, another tab of the same
// login), another user on 2, and the owner's task file uploaded; the
// worker is held at `gate` from then on and nothing settles by itself.
// `middle` holds nothing until it is closed.
struct HeldCarve {
    explicit HeldCarve(const std::string& program = program_of(4096)) {
        g.f.gate = gate.hold();
        g.f.pause = middle.hold();
        gate.open();
        g.f.register_user(1, "tok-carve-load", "owner");
        g.f.register_user(2, "tok-carve-other", "other");
        g.connect(1);
        g.f.register_user(3, "tok-carve-load", "owner");
        EXPECT_TRUE(g.upload(1, program)) << g.f.sent_to(1).back().dump();
        gate.close();
        g.f.settle = false;
        g.f.forget_traffic();
        lines_before = g.board.received_lines().size();
    }

    // Whether a line beginning with `prefix` reached the board since the
    // upload; by default one of the program's.
    bool program_reached_board(std::string_view prefix = kMarkedMove) const {
        const std::vector<std::string> lines = g.board.received_lines();
        return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    }

    // Lets the held work go and applies all it hands back.
    void release() {
        gate.open();
        ASSERT_TRUE(g.until([&] { return g.f.gateway->background_idle(); }, std::chrono::seconds(60)));
        while (g.f.gateway->apply_background(g.f.now)) {
        }
        g.pass();
    }

    WorkerGate gate;
    MidJobGate middle;
    BoardGateway g;
    std::size_t lines_before = 0;
};

// The carve's 100 MiB program is read off the loop. With the reading held
// in the middle, pass after pass the loop answers the other user's tab, the
// owner's other tab and the carve's own tab's machine controls at once: a
// loop that waited for the reading could not come back, and none of these
// calls may wait or work 250 ms. Let go, the reading ends and the carve
// starts, its reply before any of its progress; meanwhile no call on the
// loop waits or works 250 ms either, nor do the loop's waits add up to
// 250 ms: a reading that held a lock the loop needs while it works, and let
// it go only at its stop points, would keep the loop waiting for most of
// the seconds it takes, at once or in waits each as long as the stretch of
// reading between two stop points.
TEST(GatewayCarveLoad, ALargeProgramIsReadOffTheLoopAndThenStarts) {
    constexpr auto kLongestCall = std::chrono::milliseconds(250);
    constexpr std::size_t kRoundsHeld = 5;
    HeldCarve h(program_of(std::size_t{100} << 20));
    h.gate.open();
    h.middle.close();
    BoardGateway& g = h.g;

    LongestCall calls;
    LongestCall held;
    calls.time("the carve request", [&] { g.f.text(1, kCarve); });
    ASSERT_FALSE(h.middle.forced()) << "the loop waited for the program's reading";
    ASSERT_TRUE(h.middle.held()) << "the program is read on the worker";
    for (std::size_t round = 1; round <= kRoundsHeld; ++round) {
        held.time("a loop pass", [&] { g.pass(); });
        held.time("the other user's request", [&] { g.f.text(2, kVersion); });
        held.time("the owner's other tab's request", [&] { g.f.text(3, kVersion); });
        held.time("the carve's tab's machine control", [&] { g.f.text(1, kControlResult); });
        ASSERT_FALSE(h.middle.forced()) << "the loop waited for the program's reading";
        EXPECT_EQ(g.of_type(2, "APP_VERSION").size(), round);
        EXPECT_EQ(g.of_type(3, "APP_VERSION").size(), round);
        EXPECT_EQ(g.of_type(1, "MACHINE_CONTROL_RESULT").size(), round);
    }
    EXPECT_TRUE(g.of_type(1, "DEVICE_CONTROL_CARVE").empty()) << "answered once its program is read";
    EXPECT_LT(held.longest_wait(), kLongestCall) << "while the reading was held: " << held.wait_text();
    EXPECT_LT(held.longest_work(), kLongestCall) << "while the reading was held: " << held.work_text();

    h.middle.open();
    g.f.forget_traffic();
    std::size_t asked = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            calls.time("a loop pass", [&] { g.pass(); });
            calls.time("the other user's request", [&] { g.f.text(2, kVersion); });
            ++asked;
            return !g.of_type(1, "DEVICE_CONTROL_CARVE").empty();
        },
        std::chrono::seconds(60)));
    EXPECT_LT(calls.longest_work(), kLongestCall) << "while the program was read: " << calls.work_text();
    EXPECT_LT(calls.longest_wait(), kLongestCall) << "while the program was read: " << calls.wait_text();
    EXPECT_LT(calls.total_wait(), kLongestCall) << "while the program was read: " << calls.total_wait_text();
    EXPECT_EQ(g.of_type(2, "APP_VERSION").size(), asked);
    EXPECT_EQ(h.middle.holds(), 1u);

    const json started = g.of_type(1, "DEVICE_CONTROL_CARVE").front();
    ASSERT_EQ(started["code"], "23300001") << started.dump();
    EXPECT_EQ(started["data"]["requestedFileType"], "gcode");
    ASSERT_TRUE(g.until([&] { return !g.of_type(1, "CARVE_PROGRESS").empty() && h.program_reached_board(); }))
        << g.board.state();
    const std::vector<json> replies = g.f.sent_to(1);
    EXPECT_LT(index_of(replies, "DEVICE_CONTROL_CARVE"), index_of(replies, "CARVE_PROGRESS"));
    EXPECT_EQ(g.f.machine.snapshot().job, JobState::Running);

    g.f.text(1, R"({"action":"cancel"})");
    EXPECT_TRUE(g.until([&] { return g.has(1, "DEVICE_CONTROL_CARVE_CANCEL", "23300006"); }, std::chrono::seconds(30)))
        << g.board.state();
}

// A carve whose program is read off the loop runs to its end, its reply
// first, then its progress, then its success; carved again, the program
// already loaded starts at once, without being read again.
TEST(GatewayCarveLoad, ACarveRunsToItsEndAndTheLoadedProgramStartsAtOnce) {
    HeldCarve h(program_of(2048));
    BoardGateway& g = h.g;
    h.gate.open();
    g.f.text(1, kCarve);
    ASSERT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(30)))
        << json(g.f.sent_to(1)).dump();
    const std::vector<json> replies = g.f.sent_to(1);
    ASSERT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE").size(), 1u);
    EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE")[0]["code"], "23300001");
    EXPECT_LT(index_of(replies, "DEVICE_CONTROL_CARVE"), index_of(replies, "CARVE_PROGRESS"));
    EXPECT_LT(index_of(replies, "CARVE_PROGRESS"), index_of(replies, "CARVE_SUCCESS"));
    EXPECT_EQ(h.gate.arrivals(), 1);
    ASSERT_TRUE(g.until([&] { return g.machine_state_is("Idle"); }));

    h.gate.close();
    g.f.forget_traffic();
    g.f.text(1, kCarve);
    ASSERT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE").size(), 1u) << "answered at once";
    EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE")[0]["code"], "23300001");
    EXPECT_EQ(h.gate.arrivals(), 0);
    EXPECT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(30)));
}

// A stop of the carve's user while its program is read withdraws it, from
// whichever of the user's tabs; the carve is answered as withdrawn and no
// line of it ever reaches the board. Another user's stop withdraws nothing.
TEST(GatewayCarveLoad, AStopOfItsUserWhileTheProgramIsReadWithdrawsTheCarve) {
    struct Case {
        const char* label;
        std::uint64_t stopper;
        const char* stop;
        bool withdrawn;
    };
    const Case cases[] = {
        {"cancel", 1, R"({"action":"cancel"})", true},
        {"soft reset", 1, R"({"action":"softReset"})", true},
        {"feed hold byte", 1, R"({"action":"realtimeCommand","byte":33})", true},
        {"cancel of another tab", 3, R"({"action":"cancel"})", true},
        {"cancel of another user", 2, R"({"action":"cancel"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeldCarve h;
        BoardGateway& g = h.g;
        g.f.text(1, kCarve);
        ASSERT_TRUE(h.gate.arrived(1)) << "the carve's program is read on the worker";
        g.pass();
        EXPECT_TRUE(g.of_type(1, "DEVICE_CONTROL_CARVE").empty()) << "answered once its program is read";
        g.f.text(c.stopper, c.stop);
        if (c.withdrawn) {
            EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE"),
                      std::vector<json>{error_reply("DEVICE_CONTROL_CARVE", "23330001", kWithdrawnByStop)});
        }
        h.release();
        if (!c.withdrawn) {
            ASSERT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE").size(), 1u);
            EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE")[0]["code"], "23300001");
            EXPECT_TRUE(g.until([&] { return g.has(1, "CARVE_SUCCESS", "23300007"); }, std::chrono::seconds(30)));
            continue;
        }
        // Given time to start, it does not.
        for (int pass = 0; pass < 20; ++pass) g.pass();
        EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE").size(), 1u) << json(g.f.sent_to(1)).dump();
        EXPECT_TRUE(g.of_type(1, "CARVE_PROGRESS").empty());
        EXPECT_FALSE(h.program_reached_board());
        EXPECT_NE(g.f.machine.snapshot().job, JobState::Running);
    }
}

// The gates are checked again once the program is read: a carve whose file
// was replaced meanwhile (another tab's upload, stored first), or whose
// machine began other work (another tab's jog), is refused as it would have
// been then; nothing of it reaches the board.
TEST(GatewayCarveLoad, TheGatesAreCheckedAgainOnceTheProgramIsRead) {
    struct Case {
        const char* label;
        std::function<void(HeldCarve&)> before;  // held at the worker ahead of the carve
        std::function<void(HeldCarve&)> after;   // while the carve is held
    };
    const Case cases[] = {
        {"file replaced", [](HeldCarve& h) { h.g.f.event(WebSocketEvent::Kind::binary, 3, "\x01G0 X1\n"); },
         [](HeldCarve&) {}},
        {"jog begun", [](HeldCarve&) {},
         [](HeldCarve& h) {
             h.g.f.text(3, R"({"action":"jog","direction":"X","size":200,"feedRate":20})");
             ASSERT_TRUE(h.g.until([&] { return h.g.machine_state_is("Jog"); })) << h.g.board.state();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HeldCarve h;
        BoardGateway& g = h.g;
        c.before(h);
        g.f.text(1, kCarve);
        ASSERT_TRUE(h.gate.arrived(1)) << "the carve's program is read on the worker";
        ASSERT_NO_FATAL_FAILURE(c.after(h));
        h.release();
        EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE"),
                  std::vector<json>{error_reply("DEVICE_CONTROL_CARVE", "23330001", kCannotStart)});
        for (int pass = 0; pass < 10; ++pass) g.pass();
        EXPECT_FALSE(h.program_reached_board());
        EXPECT_NE(g.f.machine.snapshot().job, JobState::Running);
        g.f.text(3, R"({"action":"jogCancel"})");
    }
}

// A frame reads its program off the loop as a carve does: the loop answers
// meanwhile, the frame outlines the program once read, and a stop of its
// user meanwhile withdraws it.
TEST(GatewayCarveLoad, AFrameReadsItsProgramOffTheLoopToo) {
    // The frame's first move, to the program's lower left corner.
    constexpr const char* kFrameMove = "G0 X10.000000 Y20.000000";
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "outlined");
        HeldCarve h;
        BoardGateway& g = h.g;
        g.f.text(1, R"({"action":"frame"})");
        ASSERT_TRUE(h.gate.arrived(1)) << "the frame's program is read on the worker";
        g.f.text(2, kVersion);
        EXPECT_EQ(g.of_type(2, "APP_VERSION").size(), 1u);
        EXPECT_TRUE(g.of_type(1, "DEVICE_CONTROL_CARVE_FRAME").empty());
        if (stopped) g.f.text(1, R"({"action":"cancel"})");
        h.release();
        const std::vector<json> replies = g.of_type(1, "DEVICE_CONTROL_CARVE_FRAME");
        if (!stopped) {
            ASSERT_EQ(replies.size(), 1u) << json(g.f.sent_to(1)).dump();
            EXPECT_EQ(replies[0]["code"], "23300004") << replies[0].dump();
            EXPECT_TRUE(g.until([&] { return h.program_reached_board(kFrameMove); })) << g.board.state();
            continue;
        }
        EXPECT_EQ(replies, std::vector<json>{error_reply("DEVICE_CONTROL_CARVE_FRAME", "23310003", kWithdrawnByStop)});
        for (int pass = 0; pass < 20; ++pass) g.pass();
        EXPECT_EQ(g.of_type(1, "DEVICE_CONTROL_CARVE_FRAME").size(), 1u);
        EXPECT_FALSE(h.program_reached_board("G0 X"));
    }
}

}  // namespace

/*
 * Drives ProbeCycle through deploy, retract and probe runs, with the test playing both the
 * firmware and the clock. Script holds the cycle and a millisecond counter: line() and ack() move
 * the counter on and then deliver a report or a reply, and take() asks for the next command. After
 * a start call the cycle waits for a suitable status report, then alternates between handing out a
 * command and waiting for its reply and, for motions, for settled reports. Failures are checked by
 * message, refused calls by the text of the exception.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/probe_cycle.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

using test::thrown_message;
using std::chrono::milliseconds;
using TimePoint = ProbeCycle::TimePoint;
using Commands = std::vector<std::string>;

TimePoint at(long long ms) { return TimePoint{} + std::chrono::hours(3) + milliseconds(ms); }

// A deployment does not start on a report that lacks BL or TC, so both are present here; the two
// lines differ in BL alone. In kIdleWork the WPos equals the current position of probe_request(),
// and Pn:Z shows a triggered pin other than the probe's P.
constexpr const char* kIdleBl0 = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|BL:0|TC:0>";
constexpr const char* kIdleBl1 = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|BL:1|TC:0>";
constexpr const char* kIdleWork = "<Idle|WPos:0.000,0.000,10.000|FS:0,0|Pn:Z>";

// A probe cycle driven by a test that plays the firmware: every call moves
// the test's clock on.
class Script {
public:
    explicit Script(ProbePolicy policy = {}) : cycle(policy) {}

    TimePoint now() const { return at(t); }
    std::string take() { return cycle.take_command(now()).value_or("<none>"); }
    // The clock moves before the text is delivered. A negative dt sends a line stamped earlier
    // than the previous one.
    void line(std::string_view text, long long dt = 10) {
        t += dt;
        cycle.on_response(text, now());
    }
    void ack(bool ok = true, long long dt = 10) {
        t += dt;
        cycle.on_ack(ok, now());
    }
    // Three equal Idle reports over 600 ms after the "ok".
    void settle(std::string_view report) {
        for (int i = 0; i < 3; ++i) line(report, 300);
    }
    // Plays every command to its end: the lines of `before_ok` for a command
    // are sent between handing it out and its "ok"; a step still open after
    // the "ok" gets `idle` until it settles.
    Commands run(std::string_view idle, const std::map<std::string, Commands>& before_ok = {}) {
        Commands written;
        // The guard caps a run at 20 commands, so a cycle that never finishes cannot hang the
        // test.
        for (int guard = 0; guard < 20 && cycle.active(); ++guard) {
            const std::string command = take();
            if (command == "<none>") break;
            written.push_back(command);
            if (const auto found = before_ok.find(command); found != before_ok.end()) {
                for (const std::string& l : found->second) line(l);
            }
            // One of the lines may already have ended the cycle, for example an alarm or a probe
            // result without contact, and an "ok" would then have no command to belong to.
            if (!cycle.active()) break;
            // Read before the "ok" so that the comparison below can tell two kinds of step apart.
            // G21 G91 moves the index on with its "ok" alone and needs no reports; a motion keeps
            // its index until the machine has settled.
            const std::size_t step = cycle.step_index();
            ack();
            if (cycle.active() && cycle.step_index() == step) settle(idle);
        }
        return written;
    }

    ProbeCycle cycle;
    // Milliseconds since at(0). A test may change it directly and call tick() to let time pass
    // without a line.
    long long t = 0;
};

// A valid request that fits kIdleWork. Work Z is machine Z minus the offset, so work Z 10 at
// offset -10 means machine Z 0. Tests break single fields of it.
ProbeRequest probe_request() {
    ProbeRequest request;
    request.current_x = 0.0;
    request.current_y = 0.0;
    request.current_z = 10.0;
    request.target_x = 12.5;
    request.target_y = 0.25;
    request.safe_z = 5.0;
    request.depth = 10.0;
    request.feed = 100.0;
    request.work_offset_z = -10.0;
    return request;
}

// The recorded deployment links the two halves: a finished deploy sets it and bars a second one, a
// finished retract clears it, and without it a retract is refused. Both halves end with G90, so no
// recovery of absolute mode is required.
TEST(ProbeCycleTest, DeployThenRetractFollowTheBLimitAndRecordTheDeployment) {
    Script s;
    s.cycle.start_deploy(s.now());
    s.line("<Idle|MPos:0,0,0|BL:0>");  // no TC field: keeps waiting
    s.line("<Idle|MPos:0,0,0|TC:0>");  // no BL field: keeps waiting
    EXPECT_EQ(s.cycle.state(), ProbeCycle::State::Starting);
    s.line(kIdleBl0);
    ASSERT_EQ(s.cycle.state(), ProbeCycle::State::Running);
    EXPECT_EQ(s.run(kIdleBl1, {{"G91B-50F2000", {"B_LIMIT:1"}}}), (Commands{"G21 G91", "G91B-50F2000", "G90"}));
    EXPECT_TRUE(s.cycle.finished()) << s.cycle.message();
    EXPECT_TRUE(s.cycle.deployment_recorded());
    EXPECT_FALSE(s.cycle.absolute_recovery_required());
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.cycle.start_deploy(s.now()); }), ProbeCycle::kAlreadyDeployed);

    s.cycle.start_retract(s.now());
    s.line(kIdleBl1);
    EXPECT_EQ(s.run(kIdleBl0, {{"G91B50F2000", {"B_LIMIT:0"}}}), (Commands{"G21 G91", "G91B50F2000", "G90"}));
    EXPECT_TRUE(s.cycle.finished()) << s.cycle.message();
    EXPECT_FALSE(s.cycle.deployment_recorded());
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.cycle.start_retract(s.now()); }), ProbeCycle::kBlindRetract);
}

// Steps count from 0: G21 G91 passes on its "ok", while the deploy move, step 1, stays open after
// its "ok" until stable Idle reports carry both BL:1 and TC. Three groups of reports are sent, and
// the third one closes the step.
TEST(ProbeCycleTest, DeployStepWaitsForTheLimitAndForReportsCarryingTheToolChangeField) {
    Script s;
    s.cycle.start_deploy(s.now());
    s.line(kIdleBl0);
    EXPECT_EQ(s.take(), "G21 G91");
    s.ack();
    EXPECT_EQ(s.take(), "G91B-50F2000");
    s.ack();
    s.settle(kIdleBl0);  // stable, but the limit was never seen
    s.settle("<Idle|MPos:0,0,0|BL:1>");  // limit seen, but reports without TC never settle
    EXPECT_EQ(s.cycle.step_index(), 1u);
    s.settle(kIdleBl1);
    EXPECT_EQ(s.cycle.step_index(), 2u);
    EXPECT_EQ(s.take(), "G90");
}

TEST(ProbeCycleTest, InterlocksFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(Script&)> play;
        std::string message;
    };
    const Case cases[] = {
        {"limit active before deploy",
         [](Script& s) {
             s.cycle.start_deploy(s.now());
             s.line(kIdleBl1);
         },
         ProbeCycle::kLimitBeforeDeploy},
        {"limit active before the deploy command",
         [](Script& s) {
             s.cycle.start_deploy(s.now());
             s.line(kIdleBl0);
             s.take();
             // G21 G91 is still outstanding and the deploy move has not gone out, so this limit
             // message cannot be its result.
             s.line("B_LIMIT:1");
         },
         ProbeCycle::kLimitBeforeCommand},
        {"retract without the limit active",
         [](Script& s) {
             s.cycle.start_deploy(s.now());
             s.line(kIdleBl0);
             s.run(kIdleBl1, {{"G91B-50F2000", {"B_LIMIT:1"}}});
             s.cycle.start_retract(s.now());
             s.line(kIdleBl0);
         },
         ProbeCycle::kUncertainDeployment},
        {"probe input triggered",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line("<Idle|WPos:0,0,10|Pn:PZ>");
         },
         ProbeCycle::kInputTriggered},
        {"probe input field repeated",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             // Neither field names P. The repetition alone makes the pin reading ambiguous, and it
             // is treated like a triggered input.
             s.line("<Idle|WPos:0,0,10|Pn:Z|Pn:Z>");
         },
         ProbeCycle::kInputTriggered},
        {"work position moved",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line("<Idle|WPos:0,0.02,10>");
         },
         ProbeCycle::kWorkPositionChanged},
        {"machine Z against the offset",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             // With MPos alone the work Z has to be derived: 0.5 - (-10) = 10.5, against the
             // requested 10. The request has no X or Y offset, so the machine X and Y of 5 are not
             // what fails here.
             s.line("<Idle|MPos:5,5,0.5>");
         },
         ProbeCycle::kOffsetInconsistent},
        {"input triggered before G38.2",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line(kIdleWork);
             s.run("<Idle|WPos:12.5,0.25,10|Pn:P>");
         },
         ProbeCycle::kTriggeredBeforeProbe},
        {"no contact",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line(kIdleWork);
             // The final 0 is GRBL's mark for a probing move that ended without contact.
             s.run("<Idle|WPos:12.5,0.25,10>", {{"G38.2 Z-10.000 F100.000", {"[PRB:10,20,-5.5:0]"}}});
         },
         ProbeCycle::kNoContact},
        {"alarm", [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line(kIdleWork);
             s.line("ALARM:5");
         },
         std::string(ProbeCycle::kFirmwareFault) + "ALARM:5"},
        {"error line",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line("error:9");
         },
         std::string(ProbeCycle::kFirmwareFault) + "error:9"},
        {"rejected probing move",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line(kIdleWork);
             // Completes the positioning steps and stops with G38.2 handed out but not yet
             // answered, so the rejection below belongs to the probing move.
             for (std::string c = s.take(); c != "G38.2 Z-10.000 F100.000"; c = s.take()) {
                 s.ack();
                 s.settle("<Idle|WPos:12.5,0.25,10>");
             }
             s.ack(false);
         },
         std::string(ProbeCycle::kRejected) + "G38.2 Z-10.000 F100.000"},
        {"report stamped backwards",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line("[MSG:hello]", 100);
             s.line(kIdleWork, -1);
         },
         ProbeCycle::kClockBackwards},
        {"no line for the stage time-out",
         [](Script& s) {
             s.cycle.start_probe(probe_request(), s.now());
             s.line(kIdleWork, 100);
             s.take();
             // The stage time-out is 30000 ms, counted here from t = 100: at +29999 the cycle is
             // still active, at +30000 it has failed.
             s.t += 29999;
             s.cycle.tick(s.now());
             // A failing ASSERT leaves just this lambda; the checks in the loop below still run.
             ASSERT_TRUE(s.cycle.active());
             s.t += 1;
             s.cycle.tick(s.now());
         },
         ProbeCycle::kTimedOut},
        {"aborted", [](Script& s) {
             s.cycle.start_deploy(s.now());
             s.cycle.abort("Session reset");
         },
         "Session reset"},
    };
    for (const Case& c : cases) {
        // A fresh Script for each case, because a failure after a relative-mode command would
        // block the next start.
        Script s;
        c.play(s);
        EXPECT_TRUE(s.cycle.failed()) << c.name;
        EXPECT_EQ(s.cycle.message(), c.message) << c.name;
        // A failed cycle takes no further line, reply or command.
        s.line("ok");
        EXPECT_EQ(s.take(), "<none>") << c.name;
        EXPECT_EQ(s.cycle.message(), c.message) << c.name;
    }
}

TEST(ProbeCycleTest, ProbeMeasuresTheContactAndItsWorkZ) {
    Script s;
    s.cycle.start_probe(probe_request(), s.now());
    s.line("<Idle|MPos:0,0,0|Pn:Z>");  // machine Z 0 = work Z 10 at offset -10
    ASSERT_EQ(s.cycle.state(), ProbeCycle::State::Running);
    // The order carries meaning: G91 comes before G38.2 so that Z-10.000 is a distance down from
    // the current height, and G90 is back before G0 Z5.000, which must be the absolute safe
    // height.
    const Commands written = s.run("<Idle|WPos:12.5,0.25,10>",
                                   {{"G38.2 Z-10.000 F100.000", {"[PRB:10.000,20.000,-5.500:1]"}}});
    EXPECT_EQ(written, (Commands{"G21 G90", "G0 X12.500 Y0.250", "G91", "G38.2 Z-10.000 F100.000", "G90",
                                 "G0 Z5.000"}));
    ASSERT_TRUE(s.cycle.finished()) << s.cycle.message();
    ASSERT_TRUE(s.cycle.result().has_value());
    const ProbeResult& result = *s.cycle.result();
    const std::array<double, 3> contact{result.machine_x, result.machine_y, result.machine_z};
    EXPECT_EQ(contact, (std::array<double, 3>{10.0, 20.0, -5.5}));
    // Machine Z minus offset: -5.5 - (-10) = 4.5.
    EXPECT_DOUBLE_EQ(result.work_z, 4.5);
    EXPECT_EQ(result.target_x, 12.5);
    EXPECT_EQ(result.target_y, 0.25);
    EXPECT_FALSE(s.cycle.absolute_recovery_required());
}

// With first_contact the lift is relative and no X/Y move is written, so the target must lie at
// the current position: 0.005 away is accepted, 0.02 is refused.
TEST(ProbeCycleTest, FirstContactLiftsRelativelyAndZeroesWorkZ) {
    ProbeRequest request = probe_request();
    request.first_contact = true;
    request.target_x = 0.005;
    request.target_y = 0.0;
    Script s;
    s.cycle.start_probe(request, s.now());
    s.line(kIdleWork);
    const Commands written =
        s.run("<Idle|WPos:0,0,10>", {{"G38.2 Z-10.000 F100.000", {"[PRB:+1,2,-3,4,5,6:1]"}}});
    EXPECT_EQ(written, (Commands{"G21 G91", "G0 Z5.000", "G90", "G91", "G38.2 Z-10.000 F100.000", "G92 Z0", "G90",
                                 "G0 Z5.000"}));
    ASSERT_TRUE(s.cycle.finished()) << s.cycle.message();
    EXPECT_EQ(s.cycle.result()->machine_z, -3.0);
    // G92 Z0 makes the contact point the work zero, so work_z is 0 and not the -3 - (-10) = 7 that
    // the request's offset would give.
    EXPECT_EQ(s.cycle.result()->work_z, 0.0);

    request.target_x = 0.02;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { s.cycle.start_probe(request, s.now()); }),
              ProbeCycle::kFirstContactOffTarget);
}

// The alarm arrives after G91 and before G90, so the machine may still be in relative mode, where
// an absolute target would be taken as a distance. Both kinds of cycle stay blocked until
// confirm_absolute_mode() is called, which in turn is refused while a cycle runs.
TEST(ProbeCycleTest, AFailureAfterARelativeModeCommandBlocksNewCyclesUntilAbsoluteModeIsConfirmed) {
    Script s;
    s.cycle.start_probe(probe_request(), s.now());
    s.line(kIdleWork);
    s.run("<Idle|WPos:12.5,0.25,10>", {{"G38.2 Z-10.000 F100.000", {"ALARM:5"}}});
    ASSERT_TRUE(s.cycle.failed());
    EXPECT_TRUE(s.cycle.absolute_recovery_required());
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.cycle.start_deploy(s.now()); }),
              ProbeCycle::kRecoveryRequired);
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.cycle.start_probe(probe_request(), s.now()); }),
              ProbeCycle::kRecoveryRequired);
    s.cycle.confirm_absolute_mode();
    s.cycle.start_probe(probe_request(), s.now());
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.cycle.confirm_absolute_mode(); }),
              ProbeCycle::kModalOverrideWhileActive);
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.cycle.start_probe(probe_request(), s.now()); }),
              ProbeCycle::kAlreadyActive);
}

// Covers four moments with no command outstanding: before a start, while waiting for the first
// report, running but before take(), and after an "ok" that was already used, although the deploy
// step is still open then.
TEST(ProbeCycleTest, AcknowledgementsMustOwnAnOutstandingCommand) {
    Script s;
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.ack(); }), ProbeCycle::kStrayAcknowledgement);
    s.cycle.start_deploy(s.now());
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.ack(); }), ProbeCycle::kStrayAcknowledgement);
    s.line(kIdleBl0);
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.ack(); }), ProbeCycle::kStrayAcknowledgement);
    EXPECT_EQ(s.take(), "G21 G91");
    EXPECT_EQ(s.take(), "<none>");  // one command at a time
    s.ack();
    EXPECT_EQ(s.take(), "G91B-50F2000");
    s.ack();
    EXPECT_EQ(thrown_message<std::logic_error>([&] { s.ack(); }), ProbeCycle::kStrayAcknowledgement);
}

// The probing move gets its travel time on top of the stage time-out: a
// slow legitimate probe is not failed as timed out.
TEST(ProbeCycleTest, ProbingMoveDeadlineIncludesItsTravelTime) {
    // Travel time is depth / feed in minutes: 100 / 10 = 10 min = 600000 ms.
    ProbeRequest slow = probe_request();
    slow.depth = 100.0;
    slow.feed = 10.0;  // exactly the 10 minute limit
    EXPECT_EQ(ProbeCycle::travel_time(slow), milliseconds(600000));
    ProbeRequest odd = probe_request();
    odd.depth = 1.0;
    odd.feed = 7.0;  // 8571.43 ms, rounded up
    EXPECT_EQ(ProbeCycle::travel_time(odd), milliseconds(8572));
    Script s;
    s.cycle.start_probe(slow, s.now());
    s.line(kIdleWork);
    for (std::string c = s.take(); c != "G38.2 Z-100.000 F10.000"; c = s.take()) {
        s.ack();
        s.settle("<Idle|WPos:12.5,0.25,10>");
    }
    const long long handed_out = s.t;
    // Later than the stage time-out alone, but well within the move's deadline of 600000 + 30000 =
    // 630000 ms. The two ticks after this one stand 1 ms before that deadline and exactly on it.
    s.t = handed_out + 30000 + 1;
    s.cycle.tick(s.now());
    EXPECT_TRUE(s.cycle.active()) << s.cycle.message();
    s.t = handed_out + 600000 + 29999;
    s.cycle.tick(s.now());
    EXPECT_TRUE(s.cycle.active()) << s.cycle.message();
    s.t = handed_out + 600000 + 30000;
    s.cycle.tick(s.now());
    EXPECT_EQ(s.cycle.message(), ProbeCycle::kTimedOut);

    ProbeRequest too_slow = slow;
    // 100.01 / 10 min is 600060 ms, 60 ms over the limit. The refusal comes before the cycle
    // leaves Idle.
    too_slow.depth = 100.01;
    Script refused;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { refused.cycle.start_probe(too_slow, refused.now()); }),
              ProbeCycle::kTravelTooLong);
    EXPECT_EQ(refused.cycle.state(), ProbeCycle::State::Idle);
}

TEST(ProbeCycleTest, RefusesRequestsOutOfTheirLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each entry breaks one field of an otherwise valid request, so a refusal can be put down to
    // that field. NaN needs its own entries because ordered comparisons with it are false: a test
    // such as feed <= 0 would let it through.
    const std::vector<std::function<void(ProbeRequest&)>> breaks = {
        [=](ProbeRequest& r) { r.current_x = nan; },  [=](ProbeRequest& r) { r.current_y = inf; },
        [=](ProbeRequest& r) { r.current_z = -inf; }, [=](ProbeRequest& r) { r.target_x = nan; },
        [=](ProbeRequest& r) { r.target_y = inf; },   [=](ProbeRequest& r) { r.work_offset_z = nan; },
        [](ProbeRequest& r) { r.safe_z = 0.0; },      [](ProbeRequest& r) { r.safe_z = 1000.5; },
        [](ProbeRequest& r) { r.depth = -1.0; },      [](ProbeRequest& r) { r.depth = 1001.0; },
        [](ProbeRequest& r) { r.feed = 0.0; },        [](ProbeRequest& r) { r.feed = 100001.0; },
        [=](ProbeRequest& r) { r.feed = nan; },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        ProbeRequest request = probe_request();
        breaks[i](request);
        Script s;
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { s.cycle.start_probe(request, s.now()); }),
                  ProbeCycle::kInvalidRequest)
            << i;
    }
    EXPECT_EQ(thrown_message<std::invalid_argument>([] {
                  ProbePolicy policy;
                  policy.stage_timeout = 0;
                  ProbeCycle cycle(policy);
              }),
              ProbeCycle::kInvalidPolicy);
}

TEST(ProbeCycleTest, ProbeReportGrammar) {
    using Position = std::optional<std::array<double, 3>>;
    // A position needs a final flag of 1 and, as tried here, three or six finite values with at
    // most one sign each. A well-formed report with flag 0 gives nullopt too, so the caller cannot
    // tell "no contact" from "malformed" by this result alone.
    const std::pair<std::string, Position> cases[] = {
        {"[PRB:10.000,20.000,-5.500:1]", std::array<double, 3>{10, 20, -5.5}},
        {"[PRB:+1,2,3,4,5,6:1]", std::array<double, 3>{1, 2, 3}},
        {"[PRB:1,2,3:1]", std::array<double, 3>{1, 2, 3}},
        {"[PRB:10,20,-5.5:0]", std::nullopt},
        {"[PRB:1,2:1]", std::nullopt},
        {"[PRB:1,2,3,4,5,6,7:1]", std::nullopt},
        {"[PRB:++1,2,3:1]", std::nullopt},
        {"[PRB:+-1,2,3:1]", std::nullopt},
        {"[PRB:1,,3:1]", std::nullopt},
        {"[PRB:1,2,3,:1]", std::nullopt},
        {"[PRB:1,2,inf:1]", std::nullopt},
        {"[PRB:1,2,1e999:1]", std::nullopt},
        {"[PRB:1,2, 3:1]", std::nullopt},
        {"[PRB:1,2,3:1 ]", std::nullopt},
        {"[PRB:1,2,3:11]", std::nullopt},
        {"[PRB:1,2,3]", std::nullopt},
        {"PRB:1,2,3:1]", std::nullopt},
        {"[PRB:1,2,3:1", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(probe_position(line), expected) << line;
}

}  // namespace
}  // namespace palvorin::driver

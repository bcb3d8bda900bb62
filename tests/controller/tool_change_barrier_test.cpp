/*
 * Plays scripted firmware reports and calls into the tool change barrier with times given by hand,
 * so no test sleeps or needs a machine. Status lines go through the real parser first; the parsed
 * state then feeds either the idle detector alone or a whole barrier. Most barrier behaviour sits
 * in tables, where a step names one call, its time and the state expected right after it. One
 * barrier lives through all steps of a scenario, so their order and times matter.
 */
#include "controller/tool_change_barrier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/grbl_status_parser.hpp"

namespace {

using B = ToolChangeBarrier;

// Status lines as the vendor firmware sends them.
constexpr const char* kIdleTc0 = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";
// Idle alone does not mean the change is over: with TC:1 the detector drops its run to 0, while a
// barrier that waits for the start takes the same line as the start and goes to InProgress.
constexpr const char* kIdleTc1 = "<Idle|MPos:0.000,0.000,0.000|FS:0,0|TC:1>";
constexpr const char* kRunTc1 = "<Run|MPos:100.000,0.000,-5.000|FS:3000,0|TC:1>";
// Still a live report, but one that says nothing about the change. It keeps the status time fresh
// and not the TC time, so a series of these ends in the TC message instead of the status one.
constexpr const char* kIdleNoTc = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>";
constexpr const char* kIdleMovedTc0 = "<Idle|MPos:0.000,0.000,2.000|FS:0,0|TC:0>";
constexpr const char* kAlarm = "<Alarm|MPos:0.000,0.000,0.000|FS:0,0|TC:0>";

// Each call starts from a fresh state, so a field absent from the line cannot linger from an
// earlier report. A refused line fails the test, which means that even odd table lines, such as
// the one with two axes, have to parse.
GrblState Report(const std::string& line) {
    GrblState state;
    EXPECT_TRUE(GrblStatusParser::Apply(line, state)) << line;
    return state;
}

// ---------------------------------------------------------------- detector

struct Sample {
    const char* line;
    long long ms;
    bool stable;
    int count;
};

struct DetectorCase {
    const char* name;
    std::vector<Sample> samples;
};

// Stable takes both three samples and enough time since the first: a span of 400 ms falls short,
// 600 ms is enough. The count stops at 3. Drift over 0.01 starts a new run with that sample, so
// the count becomes 1, while a sample that is not a usable Idle makes it 0. A change from MPos to
// WPos also starts a new run, even at equal numbers: at 450 ms the count is 1 again, and stable
// follows 600 ms later at 1050.
const DetectorCase kDetectorCases[] = {
    {"three reports over 600 ms",
     {{kIdleTc0, 0, false, 1}, {kIdleTc0, 300, false, 2}, {kIdleTc0, 600, true, 3}}},
    {"three reports in 400 ms need a fourth at 600 ms",
     {{kIdleTc0, 0, false, 1}, {kIdleTc0, 200, false, 2}, {kIdleTc0, 400, false, 3}, {kIdleTc0, 600, true, 3}}},
    {"drift of 0.011 restarts the run at that sample",
     {{"<Idle|MPos:1.000,0.000,0.000|TC:0>", 0, false, 1},
      {"<Idle|MPos:1.011,0.000,0.000|TC:0>", 300, false, 1},
      {"<Idle|MPos:1.011,0.000,0.000|TC:0>", 600, false, 2},
      {"<Idle|MPos:1.011,0.000,0.000|TC:0>", 900, true, 3}}},
    {"drift of exactly 0.01 continues the run",
     {{"<Idle|MPos:1.000,0.000,0.000|TC:0>", 0, false, 1},
      {"<Idle|MPos:1.010,0.000,0.000|TC:0>", 300, false, 2},
      {"<Idle|WPos:1.010,0.000,0.000|TC:0>", 450, false, 1},
      {"<Idle|WPos:1.000,0.000,0.000|TC:0>", 750, false, 2},
      {"<Idle|WPos:1.000,0.000,0.000|TC:0>", 1050, true, 3}}},
    {"drift is measured from the first sample",
     {{"<Idle|MPos:0.000,0.000,0.000|TC:0>", 0, false, 1},
      {"<Idle|MPos:0.008,0.000,0.000|TC:0>", 300, false, 2},
      {"<Idle|MPos:0.016,0.000,0.000|TC:0>", 600, false, 1}}},
    {"invalid samples reset the run",
     {{kIdleTc0, 0, false, 1}, {kIdleNoTc, 300, false, 0},
      {kIdleTc0, 400, false, 1}, {kIdleTc1, 700, false, 0},
      {kIdleTc0, 800, false, 1}, {"<Idle|FS:0,0|TC:0>", 1100, false, 0},
      {kIdleTc0, 1200, false, 1}, {"<Hold:0|MPos:0.000,0.000,0.000|TC:0>", 1500, false, 0},
      {kIdleTc0, 1600, false, 1}, {"<Idle|MPos:0,0|TC:0>", 1900, false, 0}}},
    {"a clock running backwards restarts the run",
     {{kIdleTc0, 1000, false, 1}, {kIdleTc0, 900, false, 1}, {kIdleTc0, 1200, false, 2},
      {kIdleTc0, 1500, true, 3}}},
    {"four axes against three restart the run",
     {{kIdleTc0, 0, false, 1}, {"<Idle|MPos:0.000,0.000,0.000,0.000|TC:0>", 300, false, 1}}},
};

TEST(StableIdle, Sequences) {
    for (const DetectorCase& c : kDetectorCases) {
        SCOPED_TRACE(c.name);
        B::StableIdle detector;
        for (const Sample& s : c.samples) {
            // The call changes the run, so it is made once per sample; the two fields are read
            // afterwards, and `stable` has to agree with the answer.
            EXPECT_EQ(detector.Observe(Report(s.line), s.ms), s.stable) << s.line << " at " << s.ms;
            EXPECT_EQ(detector.stable, s.stable) << s.line << " at " << s.ms;
            EXPECT_EQ(detector.count, s.count) << s.line << " at " << s.ms;
        }
    }
}

// ---------------------------------------------------------------- barrier

enum class Op { Before, Sent, Ack, Error, Observe, Check, Fail, Reset };

struct Step {
    Op op;
    long long ms;
    // The pointer is not owned. The tables pass literals and constants, which live as long as the
    // program, so steps can be copied freely.
    const char* text;  // status line for Observe, message for Fail
    bool in_flight;    // for Before
    int state;         // expected state afterwards
    int result;        // expected BeforeSend answer: 0, 1, or -1 for none
};

Step Before(long long ms, bool in_flight, int state, bool result) {
    return {Op::Before, ms, "", in_flight, state, result ? 1 : 0};
}
Step Sent(long long ms, int state) { return {Op::Sent, ms, "", false, state, -1}; }
Step Ack(long long ms, int state) { return {Op::Ack, ms, "", false, state, -1}; }
Step Error(long long ms, int state) { return {Op::Error, ms, "", false, state, -1}; }
Step See(const char* line, long long ms, int state) { return {Op::Observe, ms, line, false, state, -1}; }
Step Check(long long ms, int state) { return {Op::Check, ms, "", false, state, -1}; }
Step FailWith(const char* message, int state) { return {Op::Fail, 0, message, false, state, -1}; }
Step ResetAll() { return {Op::Reset, 0, "", false, B::None, -1}; }

// Steps that bring a barrier from None to a sent command at `t` + 600.
std::vector<Step> ReadyAndSent(long long t) {
    // Something in flight first means Draining, and a clear line then leads to WaitingIdle.
    // Reports at t, t + 300 and t + 600 make the Idle stable, and the query after only two of them
    // has to be refused. Permission alone leaves the state at WaitingIdle; the sent command is
    // what moves it to WaitingStart. With t = 1000 the command goes out at 1600, and the start
    // limit counts from there.
    return {Before(t, true, B::Draining, false),    Before(t, false, B::WaitingIdle, false),
            See(kIdleTc0, t, B::WaitingIdle),       See(kIdleTc0, t + 300, B::WaitingIdle),
            Before(t + 300, false, B::WaitingIdle, false),
            See(kIdleTc0, t + 600, B::WaitingIdle), Before(t + 600, false, B::WaitingIdle, true),
            Sent(t + 600, B::WaitingStart)};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    const char* failure;  // expected latched message, "" for none
};

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    // Times are not shifted: the steps joined on have to carry on from where the first part ends,
    // such as Ack at 1700 after ReadyAndSent(1000), whose last step is at 1600. The first list is
    // taken by value, so the caller's own stays as it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Limits are tested on their last good millisecond and the one after it. The start limit is 15000
// ms from sending: sent at 600, still waiting at 15600, failed at 15601. Missing reports or
// missing TC fields fail after 5000 ms: last seen at 1000, good at 6000, failed at 6001. The wait
// for the ok is 5000 ms from the first Confirming, 1600 to 6600, and a fall back to InProgress
// through movement does not extend it. A new TC:1 does: Confirming at 4800 then lasts to 9800.
std::vector<Scenario> Scenarios() {
    // The ok may come before or after the stable Idle, but Complete needs both. A stable Idle
    // permits sending for 3000 ms after its last report, so one from 600 is good at 3600 and
    // refused at 3601, and a command reported as sent after such a refusal does not move the
    // state. BeforeSend can itself find an expired limit and fail the barrier. Once Failed,
    // neither a late ok nor a second message changes the outcome; an alarm after Complete or in
    // None has no effect.
    return {
        {"ok first, then TC:1 and a stable Idle: complete without confirming",
         Join(ReadyAndSent(1000), {Ack(1700, B::WaitingStart), See(kRunTc1, 2000, B::InProgress),
                                   See(kRunTc1, 4000, B::InProgress), See(kIdleTc0, 6000, B::InProgress),
                                   See(kIdleTc0, 6300, B::InProgress), See(kIdleTc0, 6600, B::Complete),
                                   See(kAlarm, 6700, B::Complete), Check(60000, B::Complete)}),
         ""},
        {"stable Idle before the ok: confirming, then complete on ok",
         Join(ReadyAndSent(0), {See(kIdleTc1, 800, B::InProgress), See(kIdleTc0, 1000, B::InProgress),
                                See(kIdleTc0, 1300, B::InProgress), See(kIdleTc0, 1600, B::Confirming),
                                See(kIdleMovedTc0, 1800, B::InProgress), See(kIdleMovedTc0, 2100, B::InProgress),
                                See(kIdleMovedTc0, 2400, B::Confirming), Ack(2500, B::Complete)}),
         ""},
        {"lost ok: confirming fails after the feedback limit while reports keep coming",
         Join(ReadyAndSent(0), {See(kIdleTc1, 800, B::InProgress), See(kIdleTc0, 1000, B::InProgress),
                                See(kIdleTc0, 1300, B::InProgress), See(kIdleTc0, 1600, B::Confirming),
                                See(kIdleTc0, 3600, B::Confirming), See(kIdleTc0, 5600, B::Confirming),
                                Check(6600, B::Confirming), See(kIdleTc0, 6600, B::Confirming),
                                See(kIdleTc0, 6601, B::Failed), Ack(6700, B::Failed)}),
         B::kAcknowledgementMessage},
        {"a new TC:1 restarts the wait for the ok",
         Join(ReadyAndSent(0), {See(kIdleTc1, 800, B::InProgress), See(kIdleTc0, 1000, B::InProgress),
                                See(kIdleTc0, 1300, B::InProgress), See(kIdleTc0, 1600, B::Confirming),
                                See(kIdleTc1, 4000, B::InProgress), See(kIdleTc0, 4200, B::InProgress),
                                See(kIdleTc0, 4500, B::InProgress), See(kIdleTc0, 4800, B::Confirming),
                                See(kIdleTc0, 7000, B::Confirming), See(kIdleTc0, 9000, B::Confirming),
                                Check(9800, B::Confirming), Check(9801, B::Failed)}),
         B::kAcknowledgementMessage},
        {"falling back to InProgress does not restart the wait for the ok",
         Join(ReadyAndSent(0), {See(kIdleTc1, 800, B::InProgress), See(kIdleTc0, 1000, B::InProgress),
                                See(kIdleTc0, 1300, B::InProgress), See(kIdleTc0, 1600, B::Confirming),
                                See(kIdleMovedTc0, 3000, B::InProgress), See(kIdleMovedTc0, 3300, B::InProgress),
                                See(kIdleMovedTc0, 3600, B::Confirming), Check(6600, B::Confirming),
                                Check(6601, B::Failed)}),
         B::kAcknowledgementMessage},
        {"no report while waiting for Idle",
         {Before(1000, false, B::WaitingIdle, false), Check(6000, B::WaitingIdle), Check(6001, B::Failed)},
         B::kStatusFeedbackMessage},
        {"reports without TC field while waiting for Idle",
         {Before(0, false, B::WaitingIdle, false), See(kIdleNoTc, 2000, B::WaitingIdle),
          See(kIdleNoTc, 4000, B::WaitingIdle), See(kIdleNoTc, 5000, B::WaitingIdle),
          Before(5001, false, B::Failed, false)},
         B::kTcFeedbackMessage},
        {"stale stable Idle is checked again before sending",
         {Before(0, false, B::WaitingIdle, false), See(kIdleTc0, 0, B::WaitingIdle),
          See(kIdleTc0, 300, B::WaitingIdle), See(kIdleTc0, 600, B::WaitingIdle),
          Before(3600, false, B::WaitingIdle, true), Before(3601, false, B::WaitingIdle, false),
          Sent(3601, B::WaitingIdle), See(kIdleTc0, 3700, B::WaitingIdle),
          Before(3700, false, B::WaitingIdle, false)},
         ""},
        {"something in flight while waiting for Idle drains again",
         {Before(0, false, B::WaitingIdle, false), See(kIdleTc0, 0, B::WaitingIdle),
          See(kIdleTc0, 300, B::WaitingIdle), See(kIdleTc0, 600, B::WaitingIdle),
          Before(700, true, B::Draining, false), See(kIdleTc0, 800, B::Draining),
          Before(900, false, B::WaitingIdle, false), Sent(900, B::WaitingIdle)},
         ""},
        {"no TC:1 within the start limit",
         Join(ReadyAndSent(0), {Ack(700, B::WaitingStart), See(kIdleTc0, 5000, B::WaitingStart),
                                See(kIdleTc0, 10000, B::WaitingStart), See(kIdleTc0, 15000, B::WaitingStart),
                                Check(15600, B::WaitingStart), Before(15600, false, B::WaitingStart, false),
                                Check(15601, B::Failed)}),
         B::kStartMessage},
        {"reports lose the TC field during the change",
         Join(ReadyAndSent(0), {See(kRunTc1, 1000, B::InProgress), See(kIdleNoTc, 3000, B::InProgress),
                                See(kIdleNoTc, 6000, B::InProgress), See(kIdleNoTc, 6001, B::Failed)}),
         B::kTcFeedbackMessage},
        {"reports stop during the change",
         Join(ReadyAndSent(0), {See(kRunTc1, 1000, B::InProgress), Check(6000, B::InProgress),
                                Check(6001, B::Failed)}),
         B::kStatusFeedbackMessage},
        {"the firmware rejects the command",
         Join(ReadyAndSent(0), {See(kRunTc1, 1000, B::InProgress), Error(1100, B::Failed)}),
         B::kRejectedMessage},
        {"alarm while draining",
         {Before(0, true, B::Draining, false), See(kAlarm, 100, B::Failed), Before(200, false, B::Failed, false)},
         B::kAlarmMessage},
        {"alarm during the change",
         Join(ReadyAndSent(0), {See(kRunTc1, 1000, B::InProgress), See(kAlarm, 1100, B::Failed)}),
         B::kAlarmMessage},
        {"an empty failure message gets the default, the first message stays",
         {Before(0, false, B::WaitingIdle, false), FailWith("", B::Failed), FailWith("second", B::Failed)},
         B::kDefaultFailureMessage},
        {"reset returns to None and allows a new change",
         Join(Join(ReadyAndSent(0), {Error(700, B::Failed), ResetAll()}), ReadyAndSent(10000)),
         ""},
        {"acknowledgements and reports outside a change are ignored",
         {Ack(0, B::None), Error(0, B::None), See(kAlarm, 0, B::None), Check(99999, B::None),
          Sent(0, B::None)},
         ""},
    };
}

void RunStep(B& barrier, const Step& step) {
    switch (step.op) {
        case Op::Before: {
            // Called once, since the query itself can move the state, for example from None to
            // Draining. A wrong answer does not stop the run, so the caller still compares the
            // state.
            const bool may = barrier.BeforeSend(step.in_flight, step.ms);
            EXPECT_EQ(may ? 1 : 0, step.result);
            break;
        }
        case Op::Sent: barrier.CommandSent(step.ms); break;
        case Op::Ack: barrier.CommandAcknowledged(true, step.ms); break;
        case Op::Error: barrier.CommandAcknowledged(false, step.ms); break;
        case Op::Observe: barrier.Observe(Report(step.text), step.ms); break;
        case Op::Check: barrier.CheckTimeout(step.ms); break;
        case Op::Fail: barrier.Fail(step.text); break;
        case Op::Reset: barrier.Reset(); break;
    }
}

TEST(ToolChangeBarrier, Scenarios) {
    for (const Scenario& scenario : Scenarios()) {
        SCOPED_TRACE(scenario.name);
        B barrier;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.ms) + " ms");
            RunStep(barrier, step);
            // Stops the whole test at the first wrong state, because later steps build on it and
            // would only add misleading failures.
            ASSERT_EQ(barrier.state, step.state);
        }
        // Read after the last step, so the first failure message has to survive whatever came
        // after it, such as a second Fail with another text.
        EXPECT_EQ(barrier.failure, scenario.failure);
    }
}

// On a link whose replies come late, reports come once per round trip:
// every limit waits that much longer, and the allowance stays through a
// reset (it is the link's, not the change's).
TEST(ToolChangeBarrier, TheLinksAllowanceLengthensEveryLimit) {
    B barrier;
    barrier.link_allowance_ms = 2500;
    barrier.Reset();
    EXPECT_EQ(barrier.link_allowance_ms, 2500);
    for (const Step& step : ReadyAndSent(0)) RunStep(barrier, step);
    barrier.Observe(Report(kRunTc1), 1000);
    // The last report was at 1000, so the limit ends at 1000 + 5000 + 2500 = 8500 and the next
    // millisecond fails.
    barrier.CheckTimeout(8500);
    EXPECT_EQ(barrier.state, B::InProgress) << "7.5 s without a report, within 5 s and the round trip";
    barrier.CheckTimeout(8501);
    EXPECT_EQ(barrier.state, B::Failed);
    EXPECT_EQ(barrier.failure, B::kStatusFeedbackMessage);

    B idle;
    idle.link_allowance_ms = 2500;
    ASSERT_FALSE(idle.BeforeSend(false, 0));
    idle.Observe(Report(kIdleTc0), 0);
    idle.Observe(Report(kIdleTc0), 300);
    idle.Observe(Report(kIdleTc0), 600);
    // Freshness counts from the last report: 600 + 3000 + 2500 = 6100 is the last time at which
    // sending is allowed.
    EXPECT_TRUE(idle.BeforeSend(false, 6100)) << "a stable Idle 5.5 s old on this link is fresh enough";
    EXPECT_FALSE(idle.BeforeSend(false, 6101));
}

TEST(ToolChangeBarrier, ActivityFollowsTheState) {
    // Failed still counts as active, so a failed change is not over until a reset, while Complete
    // is. Only the three states after sending await completion.
    const struct {
        int state;
        bool active;
        bool awaiting;
    } cases[] = {
        {B::None, false, false},        {B::Draining, true, false},  {B::WaitingIdle, true, false},
        {B::WaitingStart, true, true},  {B::InProgress, true, true}, {B::Confirming, true, true},
        {B::Complete, false, false},    {B::Failed, true, false},
    };
    for (const auto& c : cases) {
        B barrier;
        barrier.state = c.state;
        EXPECT_EQ(barrier.IsActive(), c.active) << c.state;
        EXPECT_EQ(barrier.IsAwaitingCompletion(), c.awaiting) << c.state;
    }
}

TEST(ToolChangeBarrier, ResetClearsEveryField) {
    B barrier;
    // A start at 500 sends the command at 1100, so the time fields hold something other than 0
    // before the reset and the zeros below mean something.
    for (const Step& step : ReadyAndSent(500)) RunStep(barrier, step);
    barrier.CommandAcknowledged(true, 1200);
    barrier.Observe(Report(kIdleTc1), 1300);
    // The TC:1 report before this one emptied the run; this Idle starts a new one, which gives the
    // detector a count and axes to lose.
    barrier.Observe(Report(kIdleTc0), 1400);
    barrier.Fail("stop");
    ASSERT_EQ(barrier.state, B::Failed);
    barrier.Reset();
    EXPECT_EQ(barrier.state, B::None);
    EXPECT_FALSE(barrier.acknowledged);
    EXPECT_EQ(barrier.sent_ms, 0);
    EXPECT_EQ(barrier.last_status_ms, 0);
    EXPECT_EQ(barrier.last_tc_ms, 0);
    EXPECT_TRUE(barrier.failure.empty());
    EXPECT_FALSE(barrier.confirming_started);
    EXPECT_EQ(barrier.stable_idle.count, 0);
    EXPECT_TRUE(barrier.stable_idle.axes.empty());
    EXPECT_FALSE(barrier.stable_idle.stable);
}

}  // namespace

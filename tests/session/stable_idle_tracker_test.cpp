/*
 * Feeds timed report lines to the idle tracker and checks after each one whether the machine
 * counts as standing still. Most scenarios are rows in a table, replayed by one helper against a
 * new tracker, so a row depends on nothing before it. Later tests change the policy, reuse one
 * tracker across several replays to watch its run length and reset, and check that unusable
 * policies are refused at construction.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/stable_idle_tracker.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

using std::chrono::milliseconds;
using TimePoint = StableIdleTracker::TimePoint;

// Times are offsets from a point one hour after the clock's epoch, so no test starts at the
// default TimePoint value and a real report cannot be mistaken for an unset time.
TimePoint at(long long ms) { return TimePoint{} + std::chrono::hours(1) + milliseconds(ms); }

constexpr const char* kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>";

// The flag is the answer expected right after this line is observed, not at the end of the
// timeline.
struct Report {
    std::string line;
    long long ms;
    bool stable;
};

// The tracker is passed by reference and keeps its run, so a second call continues where the first
// ended. Each step also checks that stable() agrees with what observe() just returned.
void play(StableIdleTracker& tracker, const std::vector<Report>& reports, const std::string& name) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(tracker.observe(reports[i].line, at(reports[i].ms)), reports[i].stable) << name << " report " << i;
        EXPECT_EQ(tracker.stable(), reports[i].stable) << name << " report " << i;
    }
}

TEST(StableIdleTrackerTest, EnginePolicyTimeline) {
    struct Case {
        const char* name;
        std::vector<Report> reports;
    };
    // With the default policy, stability needs three reports and 600 ms between the first and the
    // last, and both rows that meet only one condition stay unstable. Drift is compared with the
    // run's first position: 0.016 is only 0.008 from the report before it but too far from 0, so a
    // new run starts at 600 ms and is stable at 1200. After time steps back to 200 ms, the run
    // counts from 500, since 200, 500 and 800 would otherwise be stable at 800.
    const Case cases[] = {
        {"three over 600 ms", {{kIdle, 0, false}, {kIdle, 300, false}, {kIdle, 600, true}}},
        {"three too fast, fourth in time",
         {{kIdle, 0, false}, {kIdle, 200, false}, {kIdle, 400, false}, {kIdle, 600, true}}},
        {"two over a long time", {{kIdle, 0, false}, {kIdle, 5000, false}, {kIdle, 5001, true}}},
        {"drift beyond tolerance restarts",
         {{kIdle, 0, false},
          {kIdle, 300, false},
          {"<Idle|MPos:0,0,0.02>", 400, false},
          {"<Idle|MPos:0,0,0.02>", 700, false},
          {"<Idle|MPos:0,0,0.02>", 1000, true}}},
        {"drift within tolerance continues",
         {{kIdle, 0, false}, {"<Idle|MPos:0,0,0.005>", 300, false}, {"<Idle|MPos:0,0,0.01>", 600, true}}},
        {"drift is measured from the first report",
         {{kIdle, 0, false},
          {"<Idle|MPos:0,0,0.008>", 300, false},
          {"<Idle|MPos:0,0,0.016>", 600, false},
          {"<Idle|MPos:0,0,0.016>", 900, false},
          {"<Idle|MPos:0,0,0.016>", 1200, true}}},
        {"same report twice at one time counts once",
         {{kIdle, 0, false}, {kIdle, 300, false}, {kIdle, 300, false}, {kIdle, 600, true}}},
        {"earlier time resets",
         {{kIdle, 0, false}, {kIdle, 300, false}, {kIdle, 200, false}, {kIdle, 500, false}, {kIdle, 800, false},
          {kIdle, 1100, true}}},
        {"tool change in force resets",
         {{kIdle, 0, false}, {kIdle, 300, false}, {"<Idle|MPos:0,0,0|TC:1>", 600, false}, {kIdle, 900, false}}},
        {"TC:0 counts", {{"<Idle|MPos:0,0,0|TC:0>", 0, false}, {kIdle, 300, false}, {kIdle, 600, true}}},
        {"hold resets", {{kIdle, 0, false}, {kIdle, 300, false}, {"<Hold:0|MPos:0,0,0>", 600, false}}},
        {"sub-state resets", {{kIdle, 0, false}, {kIdle, 300, false}, {"<Idle:1|MPos:0,0,0>", 600, false}}},
        {"no position resets", {{kIdle, 0, false}, {kIdle, 300, false}, {"<Idle|FS:0,0>", 600, false}}},
        {"malformed report resets", {{kIdle, 0, false}, {kIdle, 300, false}, {"<Idle|MPos:0,0>", 600, false}}},
        {"message line resets", {{kIdle, 0, false}, {kIdle, 300, false}, {"ok", 600, false}}},
        {"basis switch restarts",
         {{kIdle, 0, false}, {kIdle, 300, false}, {"<Idle|WPos:0,0,0>", 600, false}, {"<Idle|WPos:0,0,0>", 900, false}}},
        {"axis count change restarts",
         {{kIdle, 0, false}, {kIdle, 300, false}, {"<Idle|MPos:0,0,0,0>", 600, false}}},
    };
    for (const Case& c : cases) {
        StableIdleTracker tracker(StableIdlePolicy{});
        play(tracker, c.reports, c.name);
    }
}

TEST(StableIdleTrackerTest, RequiredToolChangeFieldAndResetAndCapOnRun) {
    StableIdlePolicy policy;
    policy.require_tool_change_field = true;
    StableIdleTracker tracker(policy);
    // The first line carries no TC field. The three that do run from 100 to 700 ms, which is
    // exactly the 600 ms needed.
    play(tracker, {{kIdle, 0, false}, {"<Idle|MPos:0,0,0|TC:0>", 100, false}, {"<Idle|MPos:0,0,0|TC:0>", 400, false},
                   {"<Idle|MPos:0,0,0|TC:0>", 700, true}},
         "required field");
    EXPECT_EQ(tracker.run_length(), 3u);
    // A further matching report keeps the tracker stable, but the run length stays at the three
    // required reports instead of growing to four.
    play(tracker, {{"<Idle|MPos:0,0,0|TC:0>", 900, true}}, "run stays capped and stable");
    EXPECT_EQ(tracker.run_length(), 3u);
    tracker.reset();
    EXPECT_FALSE(tracker.stable());
    EXPECT_EQ(tracker.run_length(), 0u);
    play(tracker, {{"<Idle|MPos:0,0,0|TC:0>", 1000, false}}, "after reset");

    // With no minimum duration and one required report, the very first line is enough: the elapsed
    // time of 0 ms already meets the limit of 0 ms.
    StableIdlePolicy single;
    single.required_reports = 1;
    single.minimum_duration = milliseconds(0);
    StableIdleTracker at_once(single);
    play(at_once, {{kIdle, 0, true}}, "one report, no duration");
}

TEST(StableIdleTrackerTest, RefusesInvalidPolicies) {
    // Each policy breaks a single field and keeps the defaults elsewhere, so a refusal can only
    // come from that field. NaN needs its own row because every ordered comparison with it is
    // false, and a bare check for negative values would let it pass.
    std::vector<StableIdlePolicy> invalid(5);
    invalid[0].required_reports = 0;
    invalid[1].minimum_duration = milliseconds(-1);
    invalid[2].tolerance = -0.001;
    invalid[3].tolerance = std::numeric_limits<double>::infinity();
    invalid[4].tolerance = std::numeric_limits<double>::quiet_NaN();
    for (const StableIdlePolicy& policy : invalid) {
        EXPECT_EQ(test::thrown_message<std::invalid_argument>([&] { StableIdleTracker tracker(policy); }),
                  StableIdleTracker::kInvalidPolicyMessage);
    }
}

}  // namespace
}  // namespace palvorin::driver

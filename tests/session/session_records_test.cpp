/*
 * Pins down the plain session records: the names and the active range of job states, the values a
 * default-built machine snapshot starts with, and the range of unlock phases that count as in
 * progress. Each check walks integers past both ends of the valid range where it can, so a state
 * added or renumbered without its helper shows up here.
 */
#include <gtest/gtest.h>

#include "session/job_state.hpp"
#include "session/machine_snapshot.hpp"
#include "session/unlock_phase.hpp"

namespace palvorin::driver {
namespace {

TEST(JobStateTest, NamesEveryStateAndUnknownValues) {
    // States 0 to 6 have names; 7 and -1 lie just outside and must give "unknown", not a null or
    // stale pointer.
    const std::pair<int, const char*> cases[] = {
        {0, "idle"},     {1, "running"}, {2, "paused"},  {3, "draining"}, {4, "complete"},
        {5, "stopped"},  {6, "failed"},  {7, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(job_state_name(static_cast<JobState>(value)), name) << value;
    }
}

TEST(JobStateTest, RunningPausedAndDrainingAreActive) {
    for (int value = -1; value <= 7; ++value) {
        EXPECT_EQ(job_state_active(static_cast<JobState>(value)), value >= 1 && value <= 3) << value;
    }
}

TEST(MachineSnapshotTest, FreshSnapshotIsDisconnectedAndEmpty) {
    const MachineSnapshot snapshot;
    EXPECT_EQ(snapshot.session, 0);
    EXPECT_EQ(snapshot.job, JobState::Idle);
    EXPECT_FALSE(snapshot.status.has_value());
    EXPECT_TRUE(snapshot.raw_status.empty());
    EXPECT_TRUE(snapshot.message.empty());
    EXPECT_EQ(snapshot.total_lines + snapshot.sent_lines + snapshot.acknowledged_lines + snapshot.pending_bytes +
                  snapshot.probe_points + snapshot.probed_points,
              0u);
    EXPECT_EQ(snapshot.unlock_phase, 0);
}

TEST(UnlockPhaseTest, OneToFiveAreInProgress) {
    // Phase 0, which a fresh snapshot holds, and phases 6 to 8 must all read as not in progress.
    for (int phase = 0; phase <= 8; ++phase) {
        EXPECT_EQ(unlock_phase::in_progress(phase), phase >= 1 && phase <= 5) << phase;
    }
}

}  // namespace
}  // namespace palvorin::driver

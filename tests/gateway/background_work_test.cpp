// The gateway's background worker on its own: jobs run one at a time on
// another thread in the order given, their outcomes are applied by whoever
// takes them, and discarding, stopping and failing jobs lose nothing else.
// A test can hold a job before it starts or in the middle.
#include "mid_job_gate.hpp"
#include "worker_gate.hpp"

#include "base/stop_point.hpp"
#include "gateway/background_work.hpp"

#include "support/interrupt_mask.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;

namespace {

// A job that notes where it ran and hands back one that notes `label`.
BackgroundWork::Job noting(int label, std::vector<int>& applied, std::thread::id& ran_on) {
    return [label, &applied, &ran_on]() -> BackgroundWork::Apply {
        ran_on = std::this_thread::get_id();
        return [label, &applied] { applied.push_back(label); };
    };
}

void apply_all(BackgroundWork& work) {
    for (const BackgroundWork::Apply& outcome : work.take()) {
        if (outcome) outcome();
    }
}

TEST(BackgroundWork, RunsJobsInOrderOffTheCallerAndWakesItForEachOutcome) {
    std::atomic<int> wakes{0};
    BackgroundWork work([&] { ++wakes; });
    EXPECT_TRUE(work.idle());
    std::vector<int> applied;
    std::vector<std::thread::id> threads(3);
    for (int i = 0; i < 3; ++i) work.submit(1, noting(i, applied, threads[static_cast<std::size_t>(i)]));
    ASSERT_TRUE(poll_until([&] { return work.idle() && wakes.load() == 3; }, std::chrono::seconds(30)));
    EXPECT_TRUE(applied.empty());  // nothing is applied until the outcomes are taken
    apply_all(work);
    EXPECT_EQ(applied, (std::vector<int>{0, 1, 2}));
    for (const std::thread::id& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_TRUE(work.take().empty());
}

// The service loop submits with the interrupt signals open; they must reach
// the loop alone, never interrupt a job's system calls.
TEST(BackgroundWork, TheWorkerBlocksTheInterruptSignalsItsSubmitterTakes) {
    const InterruptsOpen open;
    ASSERT_TRUE(blocked_interrupt_signals().empty());
    BackgroundWork work;
    std::vector<int> blocked_in_job;
    work.submit(1, [&blocked_in_job]() -> BackgroundWork::Apply {
        blocked_in_job = blocked_interrupt_signals();
        return nullptr;
    });
    ASSERT_TRUE(poll_until([&] { return work.idle(); }, std::chrono::seconds(30)));
    (void)work.take();
    EXPECT_EQ(blocked_in_job, kAllInterruptSignals);
    // The submitter's own signals stay open.
    EXPECT_TRUE(blocked_interrupt_signals().empty());
}

TEST(BackgroundWork, AJobThatThrowsHandsBackNothingAndTheNextOneStillRuns) {
    BackgroundWork work;
    std::vector<int> applied;
    std::thread::id ran_on;
    work.submit(1, []() -> BackgroundWork::Apply { throw std::runtime_error("broken"); });
    work.submit(1, noting(7, applied, ran_on));
    ASSERT_TRUE(poll_until([&] { return work.idle(); }, std::chrono::seconds(30)));
    const std::vector<BackgroundWork::Apply> outcomes = work.take();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0]);
    ASSERT_TRUE(outcomes[1]);
    outcomes[1]();
    EXPECT_EQ(applied, std::vector<int>{7});
}

TEST(BackgroundWork, DiscardDropsTheOwnersQueuedJobsButNotTheRunningOne) {
    WorkerGate gate;
    BackgroundWork work({}, gate.hold());
    std::vector<int> applied;
    std::vector<std::thread::id> threads(4);
    work.submit(1, noting(1, applied, threads[0]));
    ASSERT_TRUE(gate.arrived(1));
    work.submit(1, noting(2, applied, threads[1]));
    work.submit(2, noting(3, applied, threads[2]));
    work.submit(1, noting(4, applied, threads[3]));
    EXPECT_EQ(work.queued(), 3u);
    work.discard(1);
    EXPECT_EQ(work.queued(), 1u);
    EXPECT_FALSE(work.idle());
    gate.open();
    ASSERT_TRUE(poll_until([&] { return work.idle(); }, std::chrono::seconds(30)));
    apply_all(work);
    EXPECT_EQ(applied, (std::vector<int>{1, 3}));
    EXPECT_EQ(gate.arrivals(), 2);
}

TEST(BackgroundWork, StopWaitsForTheRunningJobAndDropsEverythingElse) {
    WorkerGate gate;
    BackgroundWork work({}, gate.hold());
    // What the jobs hold goes with them: the running job's outcome is never
    // applied, the queued job never runs.
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    std::vector<int> applied;
    std::thread::id ran_on;
    std::atomic<bool> finished{false};
    work.submit(1, [held = std::move(held), &applied, &finished]() -> BackgroundWork::Apply {
        finished = true;
        return [held, &applied] { applied.push_back(*held); };
    });
    ASSERT_TRUE(gate.arrived(1));
    bool queued_ran = false;
    work.submit(1, [&queued_ran]() -> BackgroundWork::Apply {
        queued_ran = true;
        return nullptr;
    });
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        work.stop();
        stopped = true;
    });
    // stop() drops the queued job at once, cannot end while the running one
    // waits at the gate, and has let it finish when it does.
    ASSERT_TRUE(poll_until([&] { return work.queued() == 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(stopped.load());
    gate.open();
    stopper.join();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(work.take().empty());
    EXPECT_TRUE(watch.expired());
    // Later jobs are dropped.
    work.submit(1, noting(9, applied, ran_on));
    EXPECT_TRUE(work.idle());
    EXPECT_TRUE(work.take().empty());
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(gate.arrivals(), 1);
}

TEST(BackgroundWork, StopAsksTheRunningJobToGiveUpAtItsNextStopPoint) {
    WorkerGate gate;
    BackgroundWork work({}, gate.hold());
    std::atomic<bool> gave_up{false};
    std::atomic<bool> running{false};
    // Work without an end of its own: only a stop request ends it (a job
    // that stopped otherwise would have run for a minute).
    work.submit(1, [&]() -> BackgroundWork::Apply {
        running = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        try {
            while (std::chrono::steady_clock::now() < deadline) {
                stop_point();
                std::this_thread::yield();
            }
        } catch (const WorkStopped&) {
            gave_up = true;
            throw;
        }
        return nullptr;
    });
    ASSERT_TRUE(gate.arrived(1));
    gate.open();
    ASSERT_TRUE(poll_until([&] { return running.load(); }, std::chrono::seconds(30)));
    work.stop();
    EXPECT_TRUE(gave_up.load());
    EXPECT_TRUE(work.idle());
    EXPECT_TRUE(work.take().empty());
    // The loop's own thread has no stop scope.
    EXPECT_NO_THROW(stop_point());
}

// Each job's stop points reach the pause on the worker, numbered anew from
// 1: a job held at its second one keeps the worker while the caller goes on,
// and so does the next job at its own second one.
TEST(BackgroundWork, EachJobsStopPointsReachThePauseNumberedAnew) {
    MidJobGate middle;
    const std::function<void(std::size_t)> hold = middle.hold();
    std::mutex mutex;
    std::vector<std::size_t> points;
    std::vector<std::thread::id> threads;
    BackgroundWork work({}, {}, [&](std::size_t point) {
        {
            const std::lock_guard lock(mutex);
            points.push_back(point);
            threads.push_back(std::this_thread::get_id());
        }
        hold(point);
    });
    const auto passing = [](int stop_points) {
        return [stop_points]() -> BackgroundWork::Apply {
            for (int i = 0; i < stop_points; ++i) stop_point();
            return nullptr;
        };
    };
    middle.close();
    work.submit(1, passing(3));
    work.submit(1, passing(2));
    ASSERT_TRUE(middle.held());
    EXPECT_FALSE(work.idle());
    EXPECT_EQ(work.queued(), 1u);
    EXPECT_TRUE(work.take().empty());
    middle.release();
    ASSERT_TRUE(middle.held()) << "the second job, at its own second stop point";
    EXPECT_EQ(work.queued(), 0u);
    middle.open();
    ASSERT_TRUE(poll_until([&] { return work.idle(); }, std::chrono::seconds(30)));
    EXPECT_EQ(work.take().size(), 2u);
    EXPECT_EQ(middle.holds(), 2u);
    EXPECT_FALSE(middle.forced());
    const std::lock_guard lock(mutex);
    EXPECT_EQ(points, (std::vector<std::size_t>{1, 2, 3, 1, 2}));
    for (const std::thread::id& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace

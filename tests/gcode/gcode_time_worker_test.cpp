#include "gcode/gcode_time_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/poll_until.hpp"
#include "support/thrown_message.hpp"

using palvorin::driver::estimate_gcode_time;
using palvorin::driver::GcodeTimeEstimate;
using palvorin::driver::GcodeTimeTask;
using palvorin::driver::GcodeTimeWorker;
using palvorin::test::poll_until;
using palvorin::test::thrown_message;

namespace {

using Program = GcodeTimeWorker::Program;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(10);

std::shared_ptr<const Program> MakeProgram(std::vector<std::string> commands) {
    return std::make_shared<const Program>(std::move(commands));
}

// Polls a task until its estimate is published or the deadline passes.
std::shared_ptr<const GcodeTimeEstimate> AwaitResult(const GcodeTimeTask& task) {
    std::shared_ptr<const GcodeTimeEstimate> result;
    poll_until([&] { return (result = task.result()) != nullptr; }, kDeadline);
    return result;
}

// An estimate function that holds every program whose first command is
// "hold" until the test lets it go or the worker cancels it, and records
// what it was given.
class GatedEstimate {
public:
    GcodeTimeWorker::Estimate Function() {
        return [this](const Program& program, const std::function<bool()>& cancelled) {
            std::unique_lock<std::mutex> lock(mutex_);
            estimated_.push_back(program.front());
            changed_.notify_all();
            if (program.front() == "hold") {
                const auto deadline = Clock::now() + kDeadline;
                while (!released_ && Clock::now() < deadline) {
                    if (cancelled()) {
                        ++cancelled_runs_;
                        changed_.notify_all();
                        throw std::runtime_error("Estimate cancelled");
                    }
                    changed_.wait_for(lock, std::chrono::milliseconds(1));
                }
            }
            GcodeTimeEstimate estimate;
            estimate.cumulative_seconds = {static_cast<double>(program.size())};
            return estimate;
        };
    }

    // Waits until `count` programs have been handed to the function.
    bool AwaitEstimated(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return estimated_.size() >= count; });
    }

    bool AwaitCancelledRuns(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return cancelled_runs_ >= count; });
    }

    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> Estimated() {
        std::lock_guard<std::mutex> lock(mutex_);
        return estimated_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> estimated_;
    int cancelled_runs_ = 0;
    bool released_ = false;
};

TEST(GcodeTimeWorker, RefusesAnEmptyEstimateFunction) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { GcodeTimeWorker worker{GcodeTimeWorker::Estimate{}}; }),
              "Missing time estimate builder");
}

TEST(GcodeTimeWorker, PublishesTheEstimateOrTheOneFailureText) {
    GcodeTimeWorker worker(estimate_gcode_time);
    const auto usable = worker.submit(MakeProgram({"G1 X10 F600", "G4 P2"}));
    const auto refused = worker.submit(MakeProgram({"G1 X10 F600", "G1 A10"}));
    ASSERT_NE(usable, nullptr);
    ASSERT_NE(refused, nullptr);

    const auto result = AwaitResult(*usable);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->error, "");
    EXPECT_EQ(result->cumulative_seconds, (std::vector<double>{1.0, 3.0}));
    // A published result never changes.
    EXPECT_EQ(usable->result(), result);
    EXPECT_EQ(usable->result(), result);

    // The estimator's own refusal text is not passed on.
    const auto failure = AwaitResult(*refused);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, "Time estimation failed");
    EXPECT_TRUE(failure->cumulative_seconds.empty());
    EXPECT_EQ(failure->remaining(0), 0.0);
}

TEST(GcodeTimeWorker, EmptyProgramPointerIsNotQueued) {
    GcodeTimeWorker worker(estimate_gcode_time);
    EXPECT_EQ(worker.submit(nullptr), nullptr);
}

TEST(GcodeTimeWorker, QueueHoldsSixtyFourAndReleasedTasksMakeRoom) {
    GatedEstimate gate;
    GcodeTimeWorker worker(gate.Function());
    const auto running = worker.submit(MakeProgram({"hold"}));
    ASSERT_TRUE(gate.AwaitEstimated(1));

    std::vector<std::shared_ptr<GcodeTimeTask>> queued;
    for (int i = 0; i < 64; ++i) {
        queued.push_back(worker.submit(MakeProgram({"queued " + std::to_string(i)})));
        ASSERT_NE(queued.back(), nullptr) << i;
    }
    EXPECT_EQ(worker.submit(MakeProgram({"one too many"})), nullptr);

    // Two released tasks leave the queue at the next submit.
    queued[3].reset();
    queued[40].reset();
    const auto again = worker.submit(MakeProgram({"again"}));
    const auto last = worker.submit(MakeProgram({"last"}));
    EXPECT_NE(again, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(worker.submit(MakeProgram({"one too many"})), nullptr);

    // Released tasks are never estimated; the others run in order.
    gate.Release();
    ASSERT_NE(AwaitResult(*last), nullptr);
    const std::vector<std::string> estimated = gate.Estimated();
    ASSERT_EQ(estimated.size(), 1u + 62u + 2u);
    EXPECT_EQ(estimated[1], "queued 0");
    EXPECT_EQ(estimated[3], "queued 2");
    EXPECT_EQ(estimated[4], "queued 4");
    EXPECT_EQ(estimated[estimated.size() - 2], "again");
    EXPECT_EQ(estimated.back(), "last");
    for (const std::string& program : estimated) {
        EXPECT_NE(program, "queued 3");
        EXPECT_NE(program, "queued 40");
    }
    EXPECT_NE(running->result(), nullptr);
}

TEST(GcodeTimeWorker, ReleasedTaskCancelsItsRunningEstimate) {
    GatedEstimate gate;
    GcodeTimeWorker worker(gate.Function());
    auto abandoned = worker.submit(MakeProgram({"hold"}));
    ASSERT_TRUE(gate.AwaitEstimated(1));
    const auto next = worker.submit(MakeProgram({"next"}));
    abandoned.reset();
    ASSERT_TRUE(gate.AwaitCancelledRuns(1));
    // The worker goes on with the next estimate.
    const auto result = AwaitResult(*next);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->cumulative_seconds, std::vector<double>{1.0});
}

TEST(GcodeTimeWorker, SupersededRealEstimateStopsEarly) {
    // A long real estimate (an arc of 1,947,787 segments, then 500,000 lines)
    // abandoned by its owner ends at its next cancellation check. The third
    // check (inside the arc) waits until the task is let go, so how far the
    // estimate gets does not depend on how the threads are scheduled.
    std::vector<std::string> commands(500000, "G1 X1 F1000");
    commands.front() = "G2 I1000 P31";
    std::atomic<int> checks{0};
    std::atomic<int> checks_after_release{0};
    std::atomic<bool> released{false};
    GcodeTimeWorker worker([&](const Program& program, const std::function<bool()>& cancelled) {
        const std::function<bool()> watched = [&] {
            if (++checks == 3) {
                const auto until = Clock::now() + kDeadline;
                while (!released.load() && Clock::now() < until) std::this_thread::yield();
            }
            if (released.load()) ++checks_after_release;
            return cancelled();
        };
        return estimate_gcode_time(program, watched);
    });
    auto task = worker.submit(MakeProgram(std::move(commands)));
    ASSERT_NE(task, nullptr);
    const auto follower = worker.submit(MakeProgram({"G4 P1"}));
    // Let it run into the arc before letting go of it.
    const auto deadline = Clock::now() + kDeadline;
    while (checks.load() < 3 && Clock::now() < deadline) std::this_thread::yield();
    task.reset();
    released.store(true);
    const auto result = AwaitResult(*follower);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->cumulative_seconds, std::vector<double>{1.0});
    // At most the one check that saw the expired task, and the follower's.
    EXPECT_LE(checks_after_release.load(), 2);
    EXPECT_LT(checks.load(), 1000);
}

TEST(GcodeTimeWorker, DestructionDuringAnEstimateIsPromptAndDropsTheQueue) {
    GatedEstimate gate;
    auto worker = std::make_unique<GcodeTimeWorker>(gate.Function());
    const auto running = worker->submit(MakeProgram({"hold"}));
    ASSERT_TRUE(gate.AwaitEstimated(1));
    const auto queued = worker->submit(MakeProgram({"queued"}));
    ASSERT_NE(queued, nullptr);
    const auto start = Clock::now();
    worker.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(gate.AwaitCancelledRuns(1));
    EXPECT_EQ(queued->result(), nullptr);
    EXPECT_EQ(gate.Estimated(), std::vector<std::string>{"hold"});
    // The cancelled estimate of a task still held publishes the failure.
    ASSERT_NE(running->result(), nullptr);
    EXPECT_EQ(running->result()->error, "Time estimation failed");
}

TEST(GcodeTimeTask, IsEmptyUntilPublished) {
    GatedEstimate gate;
    GcodeTimeWorker worker(gate.Function());
    const auto task = worker.submit(MakeProgram({"hold"}));
    ASSERT_TRUE(gate.AwaitEstimated(1));
    EXPECT_EQ(task->result(), nullptr);
    gate.Release();
    ASSERT_NE(AwaitResult(*task), nullptr);
}

}  // namespace

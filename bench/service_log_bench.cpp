// ServiceLog::write cost per call from 4 threads while the writer appends,
// flushes and rotates the file at 5 MiB, and while the writer is stalled (a
// hung disk): in both cases a call must stay short, since it never waits for
// the disk. Counters: max_call_ns (slowest single call of the run) and
// p999_call_ns (99.9th percentile), measured around each call; generations
// (older log files present at the end, 3 = the writer rotated at least 3 times).
#include "diagnostics/service_log.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using palvorin::driver::ServiceLog;
using palvorin::driver::ServiceLogOptions;
using palvorin::test::TempDir;

struct Run {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ServiceLog> log;
    std::mutex stall_mutex;
    std::condition_variable stall_changed;
    bool stall_released = false;
    std::mutex samples_mutex;
    std::vector<std::int64_t> samples;
};

Run* g_run = nullptr;

void write_from_threads(benchmark::State& state, bool stalled) {
    if (state.thread_index() == 0) {
        g_run = new Run();
        g_run->dir = std::make_unique<TempDir>("palvorin-bench");
        ServiceLogOptions options;
        if (stalled) {
            options.before_take = [] {
                std::unique_lock lock(g_run->stall_mutex);
                g_run->stall_changed.wait(lock, [] { return g_run->stall_released; });
            };
        }
        g_run->log = std::make_unique<ServiceLog>(g_run->dir->path(), options);
    }
    const std::string line = "ws_event connection=42 kind=text bytes=1024 payload=" + std::string(970, 'p');
    std::vector<std::int64_t> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        g_run->log->write(line);
        const auto end = std::chrono::steady_clock::now();
        if (samples.size() < samples.capacity()) {
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
        }
    }
    {
        std::lock_guard lock(g_run->samples_mutex);
        g_run->samples.insert(g_run->samples.end(), samples.begin(), samples.end());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every thread has left the loop; the last ones may still be adding
        // their samples, so wait for them under the lock.
        for (;;) {
            std::lock_guard lock(g_run->samples_mutex);
            if (g_run->samples.size() >= static_cast<std::size_t>(state.iterations()) * state.threads() ||
                g_run->samples.size() >= (std::size_t{1} << 20) * state.threads()) {
                break;
            }
        }
        std::vector<std::int64_t>& all = g_run->samples;
        std::sort(all.begin(), all.end());
        state.counters["max_call_ns"] = static_cast<double>(all.back());
        state.counters["p999_call_ns"] = static_cast<double>(all[all.size() * 999 / 1000]);
        // Older generations present at the end: 3 means at least three rotations.
        int generations = 0;
        for (int number = 1; number <= 3; ++number) {
            const auto name = "native-driver.log." + std::to_string(number);
            if (std::filesystem::exists(g_run->dir->path() / name)) ++generations;
        }
        state.counters["generations"] = generations;
        {
            std::lock_guard lock(g_run->stall_mutex);
            g_run->stall_released = true;
        }
        g_run->stall_changed.notify_all();
        g_run->log.reset();
        delete g_run;
        g_run = nullptr;
    }
}

void BM_ServiceLogWriteWhileRotating(benchmark::State& state) { write_from_threads(state, false); }
void BM_ServiceLogWriteWhileWriterStalled(benchmark::State& state) { write_from_threads(state, true); }

BENCHMARK(BM_ServiceLogWriteWhileRotating)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ServiceLogWriteWhileWriterStalled)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

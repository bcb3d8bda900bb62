// The checkpoint service: what a save request costs before the job is
// stopped (all checks that need no machine answer, on a 1,000,000-line job;
// the gateway runs them off the service loop), the part of it left on the
// loop once they were made, and one tick while the machine drains, with a
// full buffer of 64 status reports in the channel snapshot.
// Goals: save request under 2 s; its part on the loop under 1 ms; a tick
// under 50 us.
#include "checkpoint/checkpoint_file_store.hpp"
#include "checkpoint/checkpoint_service.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

constexpr std::size_t kLines = 1'000'000;

struct Job {
    palvorin::test::TempDir dir{"checkpoint-service-bench"};
    std::filesystem::path file = dir / "job.gcode";
    std::vector<std::string> lines;

    Job() {
        std::string text = "G21\nG90\nM3 S12000\n";
        lines = {"G21", "G90", "M3 S12000"};
        text.reserve(kLines * 32);
        while (lines.size() < kLines) {
            const std::size_t i = lines.size();
            lines.push_back("G1 X" + std::to_string(i % 500) + ".125 Y" + std::to_string(i % 300) + ".5 Z-1.25 F1200");
            text += lines.back() + '\n';
        }
        palvorin::test::write_file(file, text);
    }
};

const Job& job() {
    static const Job instance;
    return instance;
}

CheckpointChannel draining_channel() {
    CheckpointChannel channel;
    channel.active = true;
    channel.connected = true;
    channel.sent_lines = 500'008;
    channel.processed_lines = 500'000;
    channel.total_lines = static_cast<int>(kLines);
    for (std::uint64_t i = 1; i <= CheckpointChannel::kMaxFrames; ++i) {
        channel.frames.push_back({i, "<Run|MPos:-280.125,-190.500,-51.250|Bf:3,20|FS:1200,12000|WCO:-300.000,-200.000,-50.000>"});
    }
    channel.status_sequence = CheckpointChannel::kMaxFrames;
    channel.last_status = channel.frames.back().text;
    return channel;
}

palvorin::driver::CheckpointIo bench_io(const CheckpointChannel& channel) {
    palvorin::driver::CheckpointIo io;
    io.begin = [](bool) { return true; };
    io.channel = [&channel] { return channel; };
    io.send = [](const std::string&) { return true; };
    io.poll = [] {};
    io.end = [] {};
    io.queue = [](std::size_t first, std::size_t count) {
        const std::vector<std::string>& lines = job().lines;
        const std::size_t begin = std::min(first, lines.size());
        const std::size_t end = begin + std::min(count, lines.size() - begin);
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                        lines.begin() + static_cast<std::ptrdiff_t>(end));
    };
    return io;
}

void BM_SaveRequest(benchmark::State& state) {
    const CheckpointChannel channel = draining_channel();
    const palvorin::test::TempDir store("checkpoint-service-bench-store");
    palvorin::driver::CheckpointFileOptions options;
    options.task_folder = job().dir.path();
    const auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        palvorin::driver::CheckpointService service(bench_io(channel), store / "checkpoint-current.json",
                                                    [](const std::string&, const nlohmann::json&) {}, options);
        service.save(job().file, nlohmann::json::object(), nlohmann::json::object(), now);
        benchmark::DoNotOptimize(service.active());
    }
    state.counters["lines"] = static_cast<double>(kLines);
}
BENCHMARK(BM_SaveRequest)->Unit(benchmark::kMillisecond);

// The part of a save request left on the loop once its checks were prepared
// off it (the gateway's way).
void BM_SaveStartOnTheLoop(benchmark::State& state) {
    const CheckpointChannel channel = draining_channel();
    const palvorin::test::TempDir store("checkpoint-service-bench-store");
    palvorin::driver::CheckpointFileOptions options;
    options.task_folder = job().dir.path();
    const palvorin::driver::CheckpointFileStore files(store / "checkpoint-current.json", options);
    const auto prepared = palvorin::driver::CheckpointService::prepare_save(
        files, job().file, nlohmann::json::object(), nlohmann::json::object(), bench_io(channel).queue);
    const auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        palvorin::driver::CheckpointService service(bench_io(channel), store / "checkpoint-current.json",
                                                    [](const std::string&, const nlohmann::json&) {}, options);
        service.save_prepared(prepared, now);
        benchmark::DoNotOptimize(service.active());
    }
}
BENCHMARK(BM_SaveStartOnTheLoop)->Unit(benchmark::kMicrosecond);

void BM_TickWhileDraining(benchmark::State& state) {
    CheckpointChannel channel = draining_channel();
    const palvorin::test::TempDir store("checkpoint-service-bench-store");
    palvorin::driver::CheckpointFileOptions options;
    options.task_folder = job().dir.path();
    palvorin::driver::CheckpointService service(bench_io(channel), store / "checkpoint-current.json",
                                                [](const std::string&, const nlohmann::json&) {}, options);
    auto now = std::chrono::steady_clock::now();
    service.save(job().file, nlohmann::json::object(), nlohmann::json::object(), now);
    for (auto _ : state) {
        now += std::chrono::milliseconds(5);
        ++channel.status_sequence;  // the machine keeps reporting
        service.tick(now);
    }
    if (!service.active()) state.SkipWithError("the save ended");
}
// 100,000 ticks of 5 ms stay inside the drain limit of 600 s.
BENCHMARK(BM_TickWhileDraining)->Unit(benchmark::kMicrosecond)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();

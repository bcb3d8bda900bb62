// "mergeGcodeBatch" of 64 files, 100 MiB in all, through the gateway (merge,
// 256 MiB check, prepared lines, the merged task file, the reply), beside
// batch::merge plus normalize_gcode of the same batch called directly.
#include "gateway_rig.hpp"

#include "gcode/batch_analysis.hpp"
#include "gcode/batch_merge.hpp"
#include "gcode/program_normalization.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace palvorin;
using nlohmann::json;

namespace {

constexpr int kFiles = 64;
// 100 MiB is 104,857,600 bytes; split over 64 files that is 1,638,400 bytes each, with no
// remainder.
constexpr std::size_t kFileBytes = (std::size_t{100} << 20) / kFiles;
const json kRequest = {{"batchId", "bench-batch"}, {"mode", "KEEP_ORIGINAL_COORDS"}};

std::string program(int seed) {
    std::string text = "G21\nG90\nG0 Z5\n";
    // The loop stops at the first line that reaches kFileBytes, so it overshoots by less than one
    // line of at most 27 characters. The 64 spare bytes keep the appends from reallocating.
    text.reserve(kFileBytes + 64);
    char line[64];
    for (int i = 0; text.size() < kFileBytes; ++i) {
        // The seed shifts X alone, so the files differ in X while their Y values repeat. For seed
        // 3, i = 10 gives "G1 X13.010 Y70.130 F1200".
        const int n = std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200\n", (i + seed) % 300, i % 1000,
                                    (i * 7) % 200, (i * 13) % 1000);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text + "G0 Z5\n";
}

const std::vector<std::string>& programs() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> made;
        for (int i = 0; i < kFiles; ++i) made.push_back(program(i));
        return made;
    }();
    return all;
}

void BM_MergeAction(benchmark::State& state) {
    bench::GatewayRig rig;
    rig.login(1, "bench-token-batch");
    // The uploads come before the timed loop, under ids f0 to f63 and the batch id that the
    // request names.
    for (int i = 0; i < kFiles; ++i) {
        rig.event(driver::WebSocketEvent::Kind::binary, 1,
                  bench::upload_frame(6, json{{"batchId", "bench-batch"}, {"fileId", std::string("f").append(std::to_string(i))}},
                                      programs()[static_cast<std::size_t>(i)]));
    }
    const std::string request = json{{"action", "mergeGcodeBatch"}, {"data", kRequest}}.dump();
    for (auto _ : state) {
        // A reply has to raise this count before event() returns. The check accepts any text as a
        // reply, whatever it says.
        const std::uint64_t texts = rig.texts;
        rig.event(driver::WebSocketEvent::Kind::text, 1, request);
        if (rig.texts == texts) state.SkipWithError("no reply");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_MergeAction)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MergeDirect(benchmark::State& state) {
    driver::batch::Project project;
    // Analysis stays outside the timed loop. Ids and texts match the uploads of BM_MergeAction, so
    // both benchmarks work on the same batch.
    for (int i = 0; i < kFiles; ++i) {
        project.files.push_back(driver::batch::analyze(std::string("f").append(std::to_string(i)), "f.gcode",
                                                       programs()[static_cast<std::size_t>(i)]));
    }
    for (auto _ : state) {
        driver::batch::Result result = driver::batch::merge(project, "bench-batch", kRequest);
        if (!result.errors.empty()) state.SkipWithError("merge found errors");
        benchmark::DoNotOptimize(driver::normalize_gcode(result.text, 127));
    }
    // Counts the nominal file size, as BM_MergeAction does, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}
BENCHMARK(BM_MergeDirect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

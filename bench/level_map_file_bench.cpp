// decode_level_map of a 1000 x 1000 map (1,000,000 heights written with 17
// significant digits, about 23 MB), beside encode_level_map of the same map.
#include "gcode/level_map_file.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using palvorin::driver::LevelMap;

// Times decoding and encoding of one level map. The map is built once from a constant seed and
// shared by both benchmarks. The decoder's input comes from the encoder, so the two must agree on
// the format for the decode figure to mean anything.
const LevelMap& measured() {
    static const LevelMap map = [] {
        std::vector<double> heights(1000 * 1000);
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> h(-1.5, 1.5);
        for (auto& v : heights) v = h(rng);
        return LevelMap(1000, 1000, -12.5, 3.25, 0.5, 0.5, std::move(heights));
    }();
    return map;
}

void BM_DecodeLevelMap(benchmark::State& state) {
    // Encoded once ahead of the loop, so only decoding is timed.
    const std::string text = palvorin::driver::encode_level_map(measured());
    for (auto _ : state) {
        const LevelMap map = palvorin::driver::decode_level_map(text);
        benchmark::DoNotOptimize(map.heights().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_DecodeLevelMap)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EncodeLevelMap(benchmark::State& state) {
    const LevelMap& map = measured();
    // The returned string is a temporary that lives until the end of the full expression, so the
    // pointer stays valid during the call, and freeing the string counts towards each iteration.
    for (auto _ : state) benchmark::DoNotOptimize(palvorin::driver::encode_level_map(map).data());
}
BENCHMARK(BM_EncodeLevelMap)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

// compensate_linear_gcode on 200,000 cutting moves over a 1000 x 1000 map
// (1 mm grid). The moves are a random walk of steps up to 2 mm below the
// travel height, so most moves cross one or two grid lines. Counter: moves/s.
#include "gcode/level_compensation.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using palvorin::driver::LevelMap;

// Times compensate_linear_gcode on a random program and height map. Both are built once from
// constant seeds and fetched before the timed loop, so every iteration processes the same input.
// The walk that makes the program stays inside the map, and the options start the compensation at
// the walk's own X and Y.
constexpr std::uint64_t kGridLines = 1000;
constexpr int kMoves = 200'000;

const LevelMap& surface() {
    static const LevelMap map = [] {
        std::vector<double> heights(kGridLines * kGridLines);
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> h(-0.2, 0.2);
        for (auto& v : heights) v = h(rng);
        return LevelMap(kGridLines, kGridLines, 0, 0, 1, 1, std::move(heights));
    }();
    return map;
}

const std::vector<std::string>& program() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out{"G21", "G90", "G1 F800"};
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> step(-2, 2);
        double x = 500, y = 500;
        char text[96];
        for (int i = 0; i < kMoves; ++i) {
            // The grid lines run from 0 to 999, so clamping to 1..998 keeps each target inside the
            // map: 997.5 plus a step of 1.8 gives 999.3, which becomes 998.
            x = std::min(998.0, std::max(1.0, x + step(rng)));
            y = std::min(998.0, std::max(1.0, y + step(rng)));
            std::snprintf(text, sizeof text, "G1 X%.3f Y%.3f Z-0.5", x, y);
            out.emplace_back(text);
        }
        return out;
    }();
    return lines;
}

void BM_CompensateMoves(benchmark::State& state) {
    const auto& map = surface();
    const auto& lines = program();
    palvorin::driver::LevelingOptions options;
    // Must match the starting x and y in program(), or the first move would become longer than a
    // normal step.
    options.initial_x = 500;
    options.initial_y = 500;
    options.initial_z = 5;
    std::size_t out_lines = 0;
    for (auto _ : state) {
        auto result = palvorin::driver::compensate_linear_gcode(lines, map, options);
        out_lines = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    // Counts input moves, not output lines or the three set-up lines: ten iterations in 2 s would
    // show 1,000,000 moves/s.
    state.counters["moves/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kMoves, benchmark::Counter::kIsRate);
    state.counters["output_lines"] = static_cast<double>(out_lines);
}
BENCHMARK(BM_CompensateMoves)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

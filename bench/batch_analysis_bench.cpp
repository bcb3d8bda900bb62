// batch::analyze on a file of 1,000,000 lines (linear moves with feed words,
// a comment every 50 lines, CR LF line ends). Counter: bytes_per_second.
#include "gcode/batch_analysis.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr int kLines = 1'000'000;

const std::string& program() {
    static const std::string text = [] {
        std::string out = "; Bounds: 0 0 300 200\r\nG21\r\nG90\r\n";
        std::mt19937 rng(9);
        char line[96];
        for (int i = 3; i < kLines; ++i) {
            if (i % 50 == 0) {
                out += "(contour " + std::to_string(i / 50) + ")\r\n";
                continue;
            }
            // X stays within 0 to 299.999 and Y within 0 to 199.999, inside the bounds named in
            // the first line; F is 600, 700, 800 or 900. The longest line has 34 characters, so
            // the buffer holds it.
            std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z-%.2f F%d\r\n", (rng() % 300000) / 1000.0,
                          (rng() % 200000) / 1000.0, (rng() % 300) / 100.0, 600 + static_cast<int>(rng() % 4) * 100);
            out += line;
        }
        return out;
    }();
    return text;
}

void BM_AnalyzeBatchFile(benchmark::State& state) {
    // Fetched before the timed loop, so the one-time building of the text is not measured.
    const std::string& text = program();
    for (auto _ : state) {
        auto file = palvorin::driver::batch::analyze("bench", "bench.gcode", text);
        benchmark::DoNotOptimize(file.rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_AnalyzeBatchFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// The motion interpreter over a generated program of 1,000,000 lines: short
// G1 moves with a G2/G3 quarter arc every 20th line, expanded at 0.1 mm as
// the controller does for its run-time estimate.
// Counters: lines_per_second; peak_bytes_per_command, the highest heap use
// during the interpretation above what was in use before it (the program
// text itself not counted), per program line; freeing the segments is not
// timed; retained_bytes_per_command,
// what the segments keep afterwards; segments.
#include "controller/motion_interpreter.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Heap accounting through the global allocation functions: bytes as the
// allocator hands them out (usable size plus the chunk header).
std::atomic<long long> g_in_use{0};
std::atomic<long long> g_peak{0};
constexpr long long kChunkHeader = sizeof(std::size_t);

void* Allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const long long now = g_in_use.fetch_add(static_cast<long long>(malloc_usable_size(p)) + kChunkHeader) +
                          static_cast<long long>(malloc_usable_size(p)) + kChunkHeader;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void Release(void* p) {
    if (p == nullptr) return;
    g_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)) + kChunkHeader);
    std::free(p);
}

constexpr int kLines = 1000000;
constexpr int kArcEvery = 20;

std::string Number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.3f", v);
    return buffer;
}

std::vector<std::string> MakeProgram() {
    std::vector<std::string> lines;
    lines.reserve(kLines);
    lines.push_back("G21 G90 G17 G1 F1500 S12000");
    double x = 0.0, y = 0.0;
    int turn = 0;
    while (static_cast<int>(lines.size()) < kLines) {
        const int n = static_cast<int>(lines.size());
        if (n % kArcEvery == 0) {
            // Quarter arc of radius 1 around (x - 1, y): to (x - 1, y + 1) ccw, or back cw.
            if (turn++ % 2 == 0) {
                lines.push_back("G3 X" + Number(x - 1.0) + " Y" + Number(y + 1.0) + " I-1.000 J0.000");
                x -= 1.0;
                y += 1.0;
            } else {
                lines.push_back("G2 X" + Number(x + 1.0) + " Y" + Number(y - 1.0) + " I0.000 J-1.000");
                x += 1.0;
                y -= 1.0;
            }
        } else {
            x += (n % 7) * 0.1 - 0.3;
            y += (n % 5) * 0.1 - 0.2;
            lines.push_back("G1 X" + Number(x) + " Y" + Number(y) + " Z" + Number(-0.5 - (n % 3) * 0.1));
        }
    }
    return lines;
}

void BM_MotionInterpreter(benchmark::State& state) {
    const std::vector<std::string> program = MakeProgram();
    long long peak = 0;
    long long retained = 0;
    std::size_t segments = 0;
    preview::MotionInterpreter parser;
    for (auto _ : state) {
        const long long before = g_in_use.load();
        g_peak.store(before);
        parser.reset();
        parser.update_from_commands(program, 0.1, false);
        benchmark::DoNotOptimize(parser.segments.data());
        state.PauseTiming();
        peak = g_peak.load() - before;
        retained = g_in_use.load() - before;
        segments = parser.segments.size();
        if (parser.refused_line_count != 0) state.SkipWithError("lines refused");
        parser.reset();  // freeing the segments is not timed
        state.ResumeTiming();
    }
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(program.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_bytes_per_command"] = static_cast<double>(peak) / static_cast<double>(program.size());
    state.counters["retained_bytes_per_command"] = static_cast<double>(retained) / static_cast<double>(program.size());
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_MotionInterpreter)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

BENCHMARK_MAIN();

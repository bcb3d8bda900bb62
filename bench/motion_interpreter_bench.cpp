// The motion interpreter over a generated program of 1,000,000 lines: short
// G1 moves with a G2/G3 quarter arc every 20th line, expanded at 0.1 mm as
// the controller does for its run-time estimate.
// Counters: lines_per_second; peak_bytes_per_command, the highest heap use
// during the interpretation above what was in use before it (the program
// text itself not counted), per program line; freeing the segments is not
// timed; retained_bytes_per_command, what the segments keep afterwards;
// segments; estimate_seconds, the run-time estimate summed over the segments
// as the controller sums it (the same in every row).
//
// References of the same run: BM_MotionInterpreterSegmentPerObject keeps
// every segment as its own heap object in a vector of pointers;
// BM_MotionInterpreterStreamed keeps none (the controller's estimate).
#include "controller/job_estimate.hpp"
#include "controller/motion_interpreter.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string_view>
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

// The run-time estimate of a segment list, as the controller sums it.
class EstimateSum final : public preview::SegmentSink {
public:
    void take(const preview::LineSegment& segment) override { add(segment); }
    void add(const preview::LineSegment& segment) {
        seconds += SegmentSeconds(segment);
        ++count;
    }
    double seconds = 0.0;
    std::size_t count = 0;
};

// The reference storage: every segment its own heap object in a vector of
// pointers reserved for one segment per line.
class SegmentPerObject final : public preview::SegmentSink {
public:
    void take(const preview::LineSegment& segment) override {
        segments.push_back(std::make_unique<preview::LineSegment>(segment));
    }
    std::vector<std::unique_ptr<preview::LineSegment>> segments;
};

const std::vector<std::string>& Program() {
    static const std::vector<std::string> program = MakeProgram();
    return program;
}

// Times `interpret` (interpreter -> estimate of what it produced) once per
// iteration with heap accounting; what it keeps is freed untimed by `release`.
template <typename InterpretFn, typename ReleaseFn>
void MeasureInterpretation(benchmark::State& state, InterpretFn interpret, ReleaseFn release) {
    const std::vector<std::string>& program = Program();
    long long peak = 0;
    long long retained = 0;
    EstimateSum estimate;
    preview::MotionInterpreter parser;
    for (auto _ : state) {
        const long long before = g_in_use.load();
        g_peak.store(before);
        parser.reset();
        interpret(parser, program);
        state.PauseTiming();
        peak = g_peak.load() - before;
        retained = g_in_use.load() - before;
        estimate = EstimateSum();
        release(parser, estimate);
        if (parser.refused_line_count != 0) state.SkipWithError("lines refused");
        parser.reset();
        state.ResumeTiming();
    }
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(program.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_bytes_per_command"] = static_cast<double>(peak) / static_cast<double>(program.size());
    state.counters["retained_bytes_per_command"] = static_cast<double>(retained) / static_cast<double>(program.size());
    state.counters["segments"] = static_cast<double>(estimate.count);
    state.counters["estimate_seconds"] = estimate.seconds;
}

// The estimate of the streamed expansion, computed once untimed.
const EstimateSum& StreamedEstimate() {
    static const EstimateSum sum = [] {
        EstimateSum streamed;
        preview::MotionInterpreter parser;
        const std::vector<std::string>& program = Program();
        parser.stream_commands(
            program.size(), [&program](std::size_t i) { return std::string_view(program[i]); }, 0.1, false,
            streamed);
        return streamed;
    }();
    return sum;
}

// The interpreter's own list: segments stored by value. Its estimate must
// equal the streamed one to the last bit.
void BM_MotionInterpreter(benchmark::State& state) {
    bool same = true;
    MeasureInterpretation(
        state,
        [](preview::MotionInterpreter& parser, const std::vector<std::string>& program) {
            parser.update_from_commands(program, 0.1, false);
            benchmark::DoNotOptimize(parser.segments.data());
        },
        [&same](preview::MotionInterpreter& parser, EstimateSum& estimate) {
            for (const preview::LineSegment& segment : parser.segments) estimate.add(segment);
            same = same && estimate.seconds == StreamedEstimate().seconds && estimate.count == StreamedEstimate().count;
        });
    if (!same) state.SkipWithError("the kept segments give another estimate than the streamed expansion");
}
BENCHMARK(BM_MotionInterpreter)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: the same interpretation with one heap object per segment.
void BM_MotionInterpreterSegmentPerObject(benchmark::State& state) {
    SegmentPerObject* kept = nullptr;
    MeasureInterpretation(
        state,
        [&kept](preview::MotionInterpreter& parser, const std::vector<std::string>& program) {
            kept = new SegmentPerObject;
            kept->segments.reserve(program.size());
            parser.stream_commands(
                program.size(), [&program](std::size_t i) { return std::string_view(program[i]); }, 0.1, false,
                *kept);
            benchmark::DoNotOptimize(kept->segments.data());
        },
        [&kept](preview::MotionInterpreter&, EstimateSum& estimate) {
            for (const auto& segment : kept->segments) estimate.add(*segment);
            delete kept;
            kept = nullptr;
        });
}
BENCHMARK(BM_MotionInterpreterSegmentPerObject)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: the controller's estimate, which keeps no segments at all.
void BM_MotionInterpreterStreamed(benchmark::State& state) {
    EstimateSum streamed;
    MeasureInterpretation(
        state,
        [&streamed](preview::MotionInterpreter& parser, const std::vector<std::string>& program) {
            streamed = EstimateSum();
            parser.stream_commands(
                program.size(), [&program](std::size_t i) { return std::string_view(program[i]); }, 0.1, false,
                streamed);
        },
        [&streamed](preview::MotionInterpreter&, EstimateSum& estimate) { estimate = streamed; });
}
BENCHMARK(BM_MotionInterpreterStreamed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

BENCHMARK_MAIN();

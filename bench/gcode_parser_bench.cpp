// GCodeParser::Parse over a generated 1,000,000-line program of short G1
// moves with a G2/G3 arc every 25 lines, as the controller loads it
// (skip_empty and prepare on). Counters: items_per_second = lines per second;
// peak_bytes_per_command = the heap's high-water mark during one parse above
// what was allocated before it, divided by the commands returned (the
// program text itself is allocated before and not counted);
// kept_bytes_per_command = what the result holds afterwards, per command.
//
// BM_GCodeParseRecordPerLine is the reference of the same run: the same
// reading (ParseEach), with each kept line made its own string and then its
// own GCodeCommand record, as a vector of records would need.
#include "controller/gcode_parser.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::atomic<long long> g_heap_bytes{0};
std::atomic<long long> g_heap_peak{0};

void Track(void* p) {
    if (p == nullptr) return;
    const long long now = g_heap_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void Untrack(void* p) {
    if (p != nullptr) g_heap_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

constexpr int kLines = 1000000;
constexpr int kArcEvery = 25;

const std::string& Program() {
    static const std::string text = [] {
        std::string program = "G21\nG90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F600\n";
        char line[96];
        float x = 0.0f;
        float y = 0.0f;
        for (int i = 5; i < kLines - 1; ++i) {
            if (i % kArcEvery == 0) {
                const bool clockwise = (i / kArcEvery) % 2 == 0;
                std::snprintf(line, sizeof line, "%s X%.3f Y%.3f I1.000 J0.000\n", clockwise ? "G2" : "G3",
                              x + 2.0f, y);
                x += 2.0f;
            } else {
                x += 0.125f * static_cast<float>(i % 7) - 0.375f;
                y += 0.1f * static_cast<float>(i % 5) - 0.2f;
                std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", x, y);
            }
            program += line;
        }
        program += "M30\n";
        return program;
    }();
    return text;
}

// Times `parse` (istream -> a result with a size()) once per iteration;
// building the input and freeing the result are not timed. `bytes_kept`
// tells what the result holds on to.
template <typename ParseFn, typename KeptFn>
void MeasureParse(benchmark::State& state, ParseFn parse, KeptFn bytes_kept) {
    const std::string& program = Program();
    std::size_t commands = 0;
    std::size_t kept = 0;
    double peak_per_command = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        std::istringstream input(program);
        const long long baseline = g_heap_bytes.load();
        g_heap_peak.store(baseline);
        state.ResumeTiming();

        auto result = parse(input);

        state.PauseTiming();
        commands = result.size();
        kept = bytes_kept(result);
        peak_per_command = static_cast<double>(g_heap_peak.load() - baseline) / static_cast<double>(commands);
        benchmark::DoNotOptimize(result);
        { auto discard = std::move(result); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLines);
    state.counters["commands"] = static_cast<double>(commands);
    state.counters["peak_bytes_per_command"] = peak_per_command;
    state.counters["kept_bytes_per_command"] = static_cast<double>(kept) / static_cast<double>(commands == 0 ? 1 : commands);
}

void BM_GCodeParse(benchmark::State& state) {
    MeasureParse(
        state, [](std::istream& input) { return GCodeParser::Parse(input, true, true).commands; },
        [](const JobLines& lines) { return lines.ReservedBytes(); });
}
BENCHMARK(BM_GCodeParse)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_GCodeParseRecordPerLine(benchmark::State& state) {
    MeasureParse(
        state,
        [](std::istream& input) {
            std::deque<std::string> texts;
            GCodeParser::ParseEach(input, true, true, [&texts](std::string_view line) { texts.emplace_back(line); });
            std::vector<GCodeCommand> records;
            records.reserve(texts.size());
            int number = 1;
            while (!texts.empty()) {
                GCodeCommand command;
                command.number = number++;
                command.text = std::move(texts.front());
                records.push_back(std::move(command));
                texts.pop_front();
            }
            return records;
        },
        [](const std::vector<GCodeCommand>& records) {
            std::size_t bytes = records.capacity() * sizeof(GCodeCommand);
            for (const GCodeCommand& record : records) {
                if (record.text.capacity() > 15) bytes += record.text.capacity() + 1;
            }
            return bytes;
        });
}
BENCHMARK(BM_GCodeParseRecordPerLine)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see
// that the replaced new and delete pair up through malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    Track(p);
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    Untrack(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();

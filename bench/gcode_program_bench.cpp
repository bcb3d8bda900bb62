// Program preparation on large inputs:
// - normalize_gcode over a generated 1,000,000-line program (about 30 MB)
//   with comments, blank lines and arcs; MB_per_s is decimal megabytes of
//   program text per second.
// - estimate_gcode_time over 500,000 normalized commands (its limit): lines
//   in all three axes and 100,000 small arcs (1,600,000 arc segments).
// peak_over_input: the process's peak resident memory during one untimed
// run above its resident memory before it (after returning free heap to the
// system and resetting the peak through /proc/self/clear_refs), divided by
// the input's size: the text's bytes for normalization, the commands' bytes
// (text plus string records) for the estimate.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gcode/gcode_time_estimate.hpp"
#include "gcode/program_normalization.hpp"

namespace {

using palvorin::driver::estimate_gcode_time;
using palvorin::driver::normalize_gcode;

constexpr int kProgramLines = 1000000;
constexpr std::size_t kEstimateCommands = 500000;
constexpr std::size_t kWindow = 127;

const std::string& ProgramText() {
    static const std::string text = [] {
        std::string program = "%\n; generated carving job\nG21 G90 G17\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F600\n";
        char line[128];
        double x = 0.0;
        double y = 0.0;
        for (int i = 6; i < kProgramLines - 1; ++i) {
            if (i % 50 == 0) {
                program += "(pass " + std::to_string(i / 50) + ")\n";
            } else if (i % 97 == 0) {
                program += "\n";
            } else if (i % 10 == 0) {
                std::snprintf(line, sizeof line, "G%d X%.3f Y%.3f I0.500 J0.000 F900\r\n", i % 20 == 0 ? 2 : 3,
                              x + 1.0, y);
                x += 1.0;
                program += line;
            } else {
                x += 0.125 * (i % 7) - 0.375;
                y += 0.1 * (i % 5) - 0.2;
                std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z-%.3f%s\n", x, y, 1.0 + 0.001 * (i % 9),
                              i % 25 == 1 ? " ; plunge" : "");
                program += line;
            }
        }
        program += "M30\n";
        return program;
    }();
    return text;
}

const std::vector<std::string>& EstimateCommands() {
    static const std::vector<std::string> commands = [] {
        std::vector<std::string> list = {"G21", "G90", "G0 Z5", "G1 Z-1 F600"};
        char line[128];
        double x = 0.0;
        double y = 0.0;
        while (list.size() < kEstimateCommands) {
            const std::size_t i = list.size();
            if (i % 5 == 0) {
                // Half circle of radius 0.5: 16 segments.
                std::snprintf(line, sizeof line, "G%d X%.3f Y%.3f I0.5 J0", i % 10 == 0 ? 2 : 3, x + 1.0, y);
                x += 1.0;
            } else {
                x += 0.125 * static_cast<double>(i % 7) - 0.375;
                y += 0.1 * static_cast<double>(i % 5) - 0.2;
                std::snprintf(line, sizeof line, "G1 X%.4f Y%.4f Z-%.3f F%d", x, y,
                              1.0 + 0.001 * static_cast<double>(i % 9), 800 + static_cast<int>(i % 400));
            }
            list.emplace_back(line);
        }
        return list;
    }();
    return commands;
}

long ReadStatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = -1;
    while (status >> name) {
        if (name == field) {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

// Peak resident bytes that `run` adds above the memory in use before it.
double PeakAddedBytes(const std::function<void()>& run) {
    malloc_trim(0);
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long before = ReadStatusKib("VmRSS:");
    run();
    const long peak = ReadStatusKib("VmHWM:");
    if (before < 0 || peak < 0) return -1.0;
    return static_cast<double>(peak - before) * 1024.0;
}

void BM_NormalizeGcode(benchmark::State& state) {
    const std::string& text = ProgramText();
    std::size_t commands = 0;
    for (auto _ : state) {
        std::vector<std::string> result = normalize_gcode(text, kWindow);
        commands = result.size();
        benchmark::DoNotOptimize(result);
    }
    const double bytes = static_cast<double>(text.size());
    state.counters["input_MB"] = bytes / 1e6;
    state.counters["commands"] = static_cast<double>(commands);
    state.counters["MB_per_s"] =
        benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_over_input"] =
        PeakAddedBytes([&] { benchmark::DoNotOptimize(normalize_gcode(text, kWindow)); }) / bytes;
}
BENCHMARK(BM_NormalizeGcode)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_EstimateGcodeTime(benchmark::State& state) {
    const std::vector<std::string>& commands = EstimateCommands();
    const std::function<bool()> cancelled = [] { return false; };
    double total = 0.0;
    for (auto _ : state) {
        const auto estimate = estimate_gcode_time(commands, cancelled);
        total = estimate.cumulative_seconds.back();
        benchmark::DoNotOptimize(estimate);
    }
    double input = 0.0;
    for (const std::string& command : commands) input += static_cast<double>(command.size() + sizeof(std::string));
    state.counters["commands"] = static_cast<double>(commands.size());
    state.counters["total_s"] = total;
    state.counters["peak_over_input"] =
        PeakAddedBytes([&] { benchmark::DoNotOptimize(estimate_gcode_time(commands, cancelled)); }) / input;
}
BENCHMARK(BM_EstimateGcodeTime)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Loading a 1,000,000-line program into a connected CncController while its
// I/O thread polls the simulated board. Counters:
//   lines, file_MB            the program
//   load_s                    time of LoadGCode (read, parse, estimate, install)
//   peak_rss_MB               the process's peak resident memory after the load
//   rss_growth_per_file_byte  (peak after the load - resident memory before it) / file size
//   max_status_gap_ms         longest time between two status reports handled by
//                             the controller during the load (goal: under 250;
//                             a report is asked for every 201 ms)
//   reports_during_load
// PALVORIN_LOAD_BENCH_LINES sets the program length (default 1000000).
#include "controller/cnc_controller.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int ProgramLines() {
    const char* text = std::getenv("PALVORIN_LOAD_BENCH_LINES");
    const int lines = text != nullptr ? std::atoi(text) : 0;
    return lines > 1 ? lines : 1000000;
}

// A carving program: feed moves with three axes, an arc every 50 lines.
void WriteProgram(const std::string& path, int lines) {
    std::ofstream out(path, std::ios::binary);
    out << "G21 G90\nG0 Z5\nG1 F1500\n";
    char text[96];
    for (int i = 3; i < lines; ++i) {
        if (i % 50 == 0) {
            std::snprintf(text, sizeof text, "G2 X%.3f Y%.3f I1.000 J0.000", (i % 1000) * 0.1 + 2.0, (i % 700) * 0.1);
        } else {
            std::snprintf(text, sizeof text, "G1 X%.3f Y%.3f Z%.3f", (i % 1000) * 0.1, (i % 700) * 0.1,
                          -0.1 * (i % 20));
        }
        out << text << '\n';
    }
}

double PeakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double CurrentRssMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BM_LoadMillionLines(benchmark::State& state) {
    const int lines = ProgramLines();
    palvorin::test::TempDir dir("palvorin-load-bench");
    const std::string path = (dir / "large.gcode").string();
    WriteProgram(path, lines);
    const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);

    palvorin::test::SimulatedGrbl board;
    CncController controller;
    if (!controller.Connect(board.device_path(), 115200) ||
        !WaitFor([&] { return controller.CanJog(); }, std::chrono::seconds(10))) {
        state.SkipWithError("controller did not connect");
        return;
    }

    double load_seconds = 0.0;
    double max_gap_ms = 0.0;
    double reports = 0.0;
    const double rss_before = CurrentRssMb();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<double> longest{0.0};
        std::atomic<int> seen{0};
        // Watches the status sequence the I/O thread advances with every report.
        std::thread watcher([&] {
            std::uint64_t sequence = controller.GetCheckpointChannel().status_sequence;
            auto last = Clock::now();
            while (!done) {
                const std::uint64_t now_sequence = controller.GetCheckpointChannel().status_sequence;
                const auto now = Clock::now();
                if (now_sequence != sequence) {
                    sequence = now_sequence;
                    longest = std::max(longest.load(), std::chrono::duration<double, std::milli>(now - last).count());
                    last = now;
                    ++seen;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            longest = std::max(longest.load(), std::chrono::duration<double, std::milli>(Clock::now() - last).count());
        });
        const auto start = Clock::now();
        controller.LoadGCode(path);
        load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done = true;
        watcher.join();
        max_gap_ms = longest;
        reports = seen;
        state.SetIterationTime(load_seconds);
    }
    if (!controller.CanStartJob()) state.SkipWithError("program not loaded");
    const double peak = PeakRssMb();
    state.counters["lines"] = lines;
    state.counters["file_MB"] = file_mb;
    state.counters["load_s"] = load_seconds;
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_growth_per_file_byte"] = (peak - rss_before) / file_mb;
    state.counters["max_status_gap_ms"] = max_gap_ms;
    state.counters["reports_during_load"] = reports;
    state.counters["estimate_s"] = controller.GetEstimatedRemainingSeconds();
}
BENCHMARK(BM_LoadMillionLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

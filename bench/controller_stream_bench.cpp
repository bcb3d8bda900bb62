// Streaming efficiency of CncController against the simulated GRBL board on a
// link paced at 115200 baud (11520 bytes/s each way, 8N1), the machine moving
// fast enough that only the link limits the stream. A program of short moves
// is streamed to completion; counters:
//   link_Bps       what the link carries
//   delivered_Bps  job bytes (lines and their "\n") over the streaming time,
//                  from the start to the acknowledgement of the last line
//   efficiency     delivered_Bps / link_Bps (goal: at least 0.97)
//   to_completion  the same ratio up to the reported completion, which also
//                  waits for the machine to stop and the next status report
//   overrun        bytes the board dropped for a full receive buffer (must be 0)
// PALVORIN_STREAM_BENCH_LINES sets the program length (default 100000).
#include "controller/cnc_controller.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace {

using palvorin::test::SimulatedGrbl;
using palvorin::test::SimulatedGrblOptions;

int ProgramLines() {
    const char* text = std::getenv("PALVORIN_STREAM_BENCH_LINES");
    const int lines = text != nullptr ? std::atoi(text) : 0;
    return lines > 1 ? lines : 100000;
}

// Short moves of a 2 mm square, with varied text lengths. Returns the bytes
// the job puts on the link.
std::size_t WriteProgram(const std::string& path, int lines) {
    std::ofstream out(path, std::ios::binary);
    std::size_t bytes = 0;
    const auto put = [&](const std::string& line) {
        out << line << '\n';
        bytes += line.size() + 1;
    };
    put("G21 G90 G1 F6000");
    for (int i = 1; i < lines; ++i) {
        const int step = i % 400;
        const double x = step < 200 ? step * 0.01 : (400 - step) * 0.01;
        const double y = (i % 7) * 0.05;
        char text[64];
        std::snprintf(text, sizeof text, (i % 3 == 0) ? "X%.3f Y%.2f" : "G1 X%.2f Y%.3f", x, y);
        put(text);
    }
    return bytes;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BM_StreamAt115200Baud(benchmark::State& state) {
    const int lines = ProgramLines();
    palvorin::test::TempDir dir("palvorin-stream-bench");
    const std::string path = (dir / "job.gcode").string();
    const std::size_t job_bytes = WriteProgram(path, lines);

    SimulatedGrblOptions options;
    options.time_scale = 0.001;
    options.link_bytes_per_second = palvorin::test::kLinkBytesPerSecond115200;
    SimulatedGrbl board(options);
    CncController controller;
    if (!controller.Connect(board.device_path(), 115200) ||
        !WaitFor([&] { return controller.CanStartJob() || controller.CanJog(); }, std::chrono::seconds(10))) {
        state.SkipWithError("controller did not connect");
        return;
    }
    controller.LoadGCode(path);
    if (!WaitFor([&] { return controller.CanStartJob(); }, std::chrono::seconds(10))) {
        state.SkipWithError("program not startable");
        return;
    }

    double seconds = 0.0;
    double completed_seconds = 0.0;
    const auto limit = std::chrono::seconds(static_cast<long long>(job_bytes / 5000 + 60));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        controller.StartJob();
        if (!WaitFor([&] { return controller.GetProcessedLines() == lines; }, limit)) {
            state.SkipWithError("job lines were not all acknowledged");
            return;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double completion = 0.0;
        if (!WaitFor([&] { return controller.ConsumeJobCompletion(completion); }, std::chrono::seconds(10))) {
            state.SkipWithError("job did not complete");
            return;
        }
        completed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    const double delivered = static_cast<double>(job_bytes) / seconds;
    state.counters["to_completion"] =
        static_cast<double>(job_bytes) / completed_seconds / palvorin::test::kLinkBytesPerSecond115200;
    state.counters["lines"] = lines;
    state.counters["job_bytes"] = static_cast<double>(job_bytes);
    state.counters["link_Bps"] = palvorin::test::kLinkBytesPerSecond115200;
    state.counters["delivered_Bps"] = delivered;
    state.counters["efficiency"] = delivered / palvorin::test::kLinkBytesPerSecond115200;
    state.counters["overrun"] = static_cast<double>(board.snapshot().overrun_bytes);
    state.counters["max_rx_fill"] = static_cast<double>(board.snapshot().max_rx_fill);
}
BENCHMARK(BM_StreamAt115200Baud)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

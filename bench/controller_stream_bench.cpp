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
//
// BM_HomingLineInAJob: what a "$H" costs a job. A "$H" goes to the board
// alone, once the lines before it are answered and a status report asked for
// since shows the machine standing; the same job of short move pairs is run
// with and without a "$H" after each pair, on the board's 1 ms homing cycle:
//   homing_line_ms  the time a "$H" adds, its cycle left out (about one
//                   status poll interval, 201 ms, is expected)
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

// A board on a link paced at 115200 baud whose machine moves a thousand
// times faster than real time.
SimulatedGrblOptions FastMachineOn115200() {
    SimulatedGrblOptions options;
    options.time_scale = 0.001;
    options.link_bytes_per_second = palvorin::test::kLinkBytesPerSecond115200;
    return options;
}

// Connects `controller` to `board`; false (with the benchmark's error) when
// it does not get ready.
bool Connected(CncController& controller, SimulatedGrbl& board, benchmark::State& state) {
    if (controller.Connect(board.device_path(), 115200) &&
        WaitFor([&] { return controller.CanStartJob() || controller.CanJog(); }, std::chrono::seconds(10))) {
        return true;
    }
    state.SkipWithError("controller did not connect");
    return false;
}

void BM_StreamAt115200Baud(benchmark::State& state) {
    const int lines = ProgramLines();
    palvorin::test::TempDir dir("palvorin-stream-bench");
    const std::string path = (dir / "job.gcode").string();
    const std::size_t job_bytes = WriteProgram(path, lines);

    SimulatedGrbl board(FastMachineOn115200());
    CncController controller;
    if (!Connected(controller, board, state)) return;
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

// Runs `lines` lines of `program` to their completion; the seconds taken, or
// a negative value when the job did not complete.
double RunToCompletion(CncController& controller, const std::string& program, int lines) {
    controller.LoadGCode(program);
    if (!WaitFor([&] { return controller.CanStartJob(); }, std::chrono::seconds(10))) return -1.0;
    const auto start = std::chrono::steady_clock::now();
    controller.StartJob();
    double completion = 0.0;
    if (!WaitFor([&] { return controller.ConsumeJobCompletion(completion); }, std::chrono::seconds(lines + 60))) {
        return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HomingLineInAJob(benchmark::State& state) {
    constexpr int kHomings = 20;
    palvorin::test::TempDir dir("palvorin-homing-bench");
    std::string with_homing = "G21 G90 G1 F6000\n";
    std::string without_homing = with_homing;
    for (int i = 0; i < kHomings; ++i) {
        const std::string moves = "X2 Y1\nX0 Y0\n";
        with_homing += moves + "$H\n";
        without_homing += moves;
    }
    const std::string with_path = (dir / "with.gcode").string();
    const std::string without_path = (dir / "without.gcode").string();
    std::ofstream(with_path, std::ios::binary) << with_homing;
    std::ofstream(without_path, std::ios::binary) << without_homing;

    SimulatedGrblOptions options = FastMachineOn115200();
    options.homing_seconds = 1.0;  // 1 ms here
    SimulatedGrbl board(options);
    CncController controller;
    if (!Connected(controller, board, state)) return;
    double added = 0.0;
    for (auto _ : state) {
        const double plain = RunToCompletion(controller, without_path, 1 + 2 * kHomings);
        const double homed = RunToCompletion(controller, with_path, 1 + 3 * kHomings);
        if (plain < 0.0 || homed < 0.0) {
            state.SkipWithError("job did not complete");
            return;
        }
        added = homed - plain;
        state.SetIterationTime(homed);
    }
    state.counters["homings"] = kHomings;
    state.counters["homing_line_ms"] = added * 1000.0 / kHomings - options.homing_seconds * options.time_scale * 1000.0;
}
BENCHMARK(BM_HomingLineInAJob)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

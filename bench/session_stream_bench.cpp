// Link utilization of the session's own stream engine (transport mode)
// against bridge mode (the controller core), one after the other on the same
// simulated board in the same run. The link is paced at 115200 baud (11520
// bytes/s each way, 8N1) and the machine takes no time (time_scale 0), so the
// link is the limit. A 4,000-line job is streamed to completion in each mode:
//   utilization   program bytes / (job time x link rate), job time from the
//                 start to the reported completion
//   vs_bridge     transport-mode utilization / bridge-mode utilization
//                 (goal: at least 0.98)
//   overrun       bytes the board dropped for a full receive buffer (must be 0)
// PALVORIN_SESSION_BENCH_LINES sets the program length (default 4000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream_program.hpp"

#include "controller/cnc_controller.hpp"
#include "session/machine_controller.hpp"
#include "support/pty_transport.hpp"
#include "support/simulated_grbl.hpp"

namespace {

using palvorin::driver::JobState;
using palvorin::driver::MachineController;
using palvorin::test::SimulatedGrbl;
using Clock = std::chrono::steady_clock;

std::size_t program_lines() {
    const char* text = std::getenv("PALVORIN_SESSION_BENCH_LINES");
    const long lines = text != nullptr ? std::atol(text) : 0;
    return lines > 1 ? static_cast<std::size_t>(lines) : 4000;
}

std::vector<std::string> make_program(std::size_t lines, std::size_t& bytes) {
    std::vector<std::string> program = palvorin::bench::stream_program(lines);
    bytes = 0;
    for (const std::string& line : program) bytes += line.size() + 1;
    return program;
}

// Seconds from the start to the reported completion; negative on failure.
double run_bridge(SimulatedGrbl& board, const std::vector<std::string>& program) {
    MachineController controller;
    if (!controller.native()->Connect(board.device_path(), 115200)) return -1.0;
    const auto ready_by = Clock::now() + std::chrono::seconds(10);
    while (!controller.native()->CanJog()) {
        if (Clock::now() > ready_by) return -1.0;
        controller.tick(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto start = Clock::now();
    controller.execute(program, start);
    const auto limit = start + std::chrono::seconds(120);
    while (controller.snapshot().job != JobState::Complete) {
        if (Clock::now() > limit || controller.snapshot().job == JobState::Failed) return -1.0;
        controller.tick(Clock::now());
        controller.drain_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    controller.native()->Disconnect();
    return seconds;
}

double run_transport(SimulatedGrbl& board, const std::vector<std::string>& program) {
    palvorin::test::PtyTransport transport(board.device_path());
    MachineController controller(transport, palvorin::driver::ControllerPolicy{}, Clock::now());
    const auto step = [&] {
        const std::string bytes = transport.read_available(std::chrono::milliseconds(1));
        if (!bytes.empty()) controller.receive(bytes, Clock::now());
        controller.tick(Clock::now());
        controller.drain_events();
    };
    controller.begin_session(Clock::now());
    const auto ready_by = Clock::now() + std::chrono::seconds(10);
    while (!(controller.fresh_status(Clock::now()) && !controller.has_manual_operation() &&
             controller.snapshot().status && controller.snapshot().status->state == "Idle")) {
        if (Clock::now() > ready_by) return -1.0;
        step();
    }
    const auto start = Clock::now();
    controller.execute(program, start);
    const auto limit = start + std::chrono::seconds(120);
    while (controller.snapshot().job != JobState::Complete) {
        if (Clock::now() > limit || controller.snapshot().job == JobState::Failed) return -1.0;
        step();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TransportVersusBridgeAt115200Baud(benchmark::State& state) {
    std::size_t job_bytes = 0;
    const std::vector<std::string> program = make_program(program_lines(), job_bytes);
    palvorin::test::SimulatedGrblOptions options;
    options.time_scale = 0.0;
    options.link_bytes_per_second = palvorin::test::kLinkBytesPerSecond115200;
    SimulatedGrbl board(options);
    const double rate = palvorin::test::kLinkBytesPerSecond115200;
    double bridge = 0.0;
    double transport = 0.0;
    for (auto _ : state) {
        bridge = run_bridge(board, program);
        transport = run_transport(board, program);
        if (bridge <= 0.0 || transport <= 0.0) {
            state.SkipWithError("a job did not complete");
            return;
        }
        state.SetIterationTime(transport);
    }
    const double bridge_utilization = static_cast<double>(job_bytes) / (bridge * rate);
    const double transport_utilization = static_cast<double>(job_bytes) / (transport * rate);
    state.counters["lines"] = static_cast<double>(program.size());
    state.counters["job_bytes"] = static_cast<double>(job_bytes);
    state.counters["bridge_utilization"] = bridge_utilization;
    state.counters["transport_utilization"] = transport_utilization;
    state.counters["vs_bridge"] = transport_utilization / bridge_utilization;
    state.counters["overrun"] = static_cast<double>(board.snapshot().overrun_bytes);
}
BENCHMARK(BM_TransportVersusBridgeAt115200Baud)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

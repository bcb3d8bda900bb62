// Storing a toolpath result of two 100 MiB outputs (validation, job header,
// prepared lines, two task files, two binary messages to one browser): from
// the gateway tick that receives it, through the work off the loop, to the
// second program handed to the browser, beside normalize_gcode of the same
// two bodies. Counter: the longest service-loop pass on the way.
#include "cutting_program.hpp"
#include "gateway_rig.hpp"

#include "gcode/program_normalization.hpp"
#include "gcode/job_info_header.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace palvorin;
using nlohmann::json;

namespace {

constexpr std::size_t kBodyBytes = std::size_t{100} << 20;

std::string body(int seed) { return bench::cutting_program(kBodyBytes, seed); }

const std::string& rough() {
    static const std::string text = body(1);
    return text;
}

const std::string& finish() {
    static const std::string text = body(2);
    return text;
}

void BM_StoreTwoOutputResult(benchmark::State& state) {
    bench::GatewayRig rig;
    rig.login(1, "bench-token-result");
    double longest = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const json config = {{"fileId", "result-" + std::to_string(++round)},
                             {"firstToolDiameter", 3.175},
                             {"secondToolDiameter", 1}};
        rig.event(driver::WebSocketEvent::Kind::binary, 1, bench::upload_frame(0, config, "<svg/>"));
        if (rig.cloud.accepted.empty()) state.SkipWithError("generation did not start");
        driver::ToolpathEvent event;
        event.id = rig.cloud.accepted.back().id;
        event.kind = driver::kToolpathSucceeded;
        event.progress = 100;
        event.outputs.push_back(driver::ToolpathOutput{1, "roughing", rough(), ""});
        event.outputs.push_back(driver::ToolpathOutput{2, "finishing", finish(), ""});
        rig.cloud.events.push_back(std::move(event));
        const std::uint64_t delivered = rig.binary_bytes;
        state.ResumeTiming();
        // Loop passes, as the service runs them, until the result is stored
        // (off the loop) and both programs are delivered.
        const auto started = std::chrono::steady_clock::now();
        while (rig.binary_bytes - delivered < 2 * kBodyBytes) {
            const auto pass = std::chrono::steady_clock::now();
            rig.pass();
            longest = std::max(longest,
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass).count());
            if (std::chrono::steady_clock::now() - started > std::chrono::minutes(5)) {
                state.SkipWithError("result was not delivered");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBodyBytes));
    state.counters["longest_pass_ms"] = longest;
}
BENCHMARK(BM_StoreTwoOutputResult)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NormalizeTwoBodies(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(driver::normalize_gcode(rough(), 127));
        benchmark::DoNotOptimize(driver::normalize_gcode(finish(), 127));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kBodyBytes));
}
BENCHMARK(BM_NormalizeTwoBodies)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The "; JOB:" header of one body, a part of storing the result.
void BM_JobHeaderOfOneBody(benchmark::State& state) {
    const json config = {{"firstToolDiameter", 3.175}};
    for (auto _ : state) benchmark::DoNotOptimize(driver::build_job_info_header(rough(), config, 1, nullptr));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_JobHeaderOfOneBody)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

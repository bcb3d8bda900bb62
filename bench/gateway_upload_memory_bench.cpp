// A 100 MiB "gcode" task upload (binary frame of kind 1) through the browser
// gateway: the time to store it, and the gateway's resident growth.
// Counters (multiples of the program's size):
//   peak_x    highest resident size while the upload is handled, above the
//             resident size before the frame was built (the frame itself
//             counts once);
//   steady_x  resident size after the upload, the frame released, above the
//             same base: what the gateway keeps for the stored task file.
#include "gateway_rig.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace palvorin;

namespace {

constexpr std::size_t kProgramBytes = std::size_t{100} << 20;

void BM_GcodeUploadMemory(benchmark::State& state) {
    bench::GatewayRig rig;
    rig.login(1, "bench-token-upload");
    rig.event(driver::WebSocketEvent::Kind::text, 1,
              nlohmann::json{{"action", "registerUserInfo"}, {"userId", "bench-user"}}.dump());
    double peak = 0;
    double steady = 0;
    double seconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint64_t base = bench::status_bytes("VmRSS");
        std::string frame(1, '\x01');
        frame.reserve(kProgramBytes + 64);
        char line[64];
        for (int i = 0; frame.size() < kProgramBytes; ++i) {
            const int n = std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200\n", i % 300, i % 1000,
                                        (i * 7) % 200, (i * 13) % 1000);
            frame.append(line, static_cast<std::size_t>(n));
        }
        bytes = frame.size() - 1;
        bench::reset_peak_memory();
        const std::uint64_t texts = rig.texts;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        rig.event(driver::WebSocketEvent::Kind::binary, 1, std::move(frame));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (rig.texts == texts) state.SkipWithError("no reply");
        bool stored = false;
        for (const auto& entry : std::filesystem::directory_iterator(rig.tasks.path())) {
            stored = stored || entry.path().extension() == ".gc";
        }
        if (!stored) state.SkipWithError("the upload was not stored");
        const auto growth = [&](const char* field) {
            const std::uint64_t now = bench::status_bytes(field);
            return now > base ? static_cast<double>(now - base) / static_cast<double>(bytes) : 0.0;
        };
        peak = growth("VmHWM");
        steady = growth("VmRSS");
    }
    state.counters["program_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_x"] = peak;
    state.counters["steady_x"] = steady;
    state.counters["store_s"] = seconds;
}
BENCHMARK(BM_GcodeUploadMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// 100 MiB "gcode" task uploads (binary frames of kind 1, ending in a line
// feed, so the bytes as sent differ from the stored text) through the
// browser gateway, from one login or from two, each storing its own task:
// the time to store one, beside checking, normalizing and writing the same
// bytes in-process, and the gateway's resident growth.
// Counters (growth as multiples of the program's size, and in MiB):
//   peak_x       highest resident size while the uploads are handled, above
//                the resident size before the frames were built (a frame
//                itself counts once);
//   steady_x, steady_MiB
//                resident size after the uploads, the frames released, above
//                the same base: what the gateway keeps for the stored tasks
//                (goal: within 10 MiB);
//   store_s      one upload, from the event to the reply applied (the work
//                runs on the gateway's background worker);
//   direct_s     the same check, normalization and files done in-process.
#include "direct_upload_store.hpp"
#include "gateway_rig.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace palvorin;

namespace {

constexpr std::size_t kProgramBytes = std::size_t{100} << 20;

std::string upload_frame() {
    std::string frame(1, '\x01');
    frame.reserve(kProgramBytes + 64);
    char line[64];
    for (int i = 0; frame.size() < kProgramBytes; ++i) {
        const int n = std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200\n", i % 300, i % 1000,
                                    (i * 7) % 200, (i * 13) % 1000);
        frame.append(line, static_cast<std::size_t>(n));
    }
    return frame;
}

void BM_GcodeUploadMemory(benchmark::State& state) {
    const auto logins = static_cast<std::uint64_t>(state.range(0));
    bench::GatewayRig rig;
    // The in-process reference writes beside, not among the gateway's tasks.
    const test::TempDir direct_folder("palvorin-gateway-bench-direct");
    for (std::uint64_t login = 1; login <= logins; ++login) {
        rig.login(login, "bench-token-upload-" + std::to_string(login));
        rig.event(driver::WebSocketEvent::Kind::text, login,
                  nlohmann::json{{"action", "registerUserInfo"}, {"userId", "bench-user-" + std::to_string(login)}}
                      .dump());
    }
    double peak = 0;
    double steady = 0;
    double seconds = 0;
    double direct = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint64_t base = bench::status_bytes("VmRSS");
        bench::reset_peak_memory();
        state.ResumeTiming();
        for (std::uint64_t login = 1; login <= logins; ++login) {
            std::string frame = upload_frame();
            bytes = frame.size() - 1;
            const std::uint64_t texts = rig.texts;
            const auto started = std::chrono::steady_clock::now();
            rig.event(driver::WebSocketEvent::Kind::binary, login, std::move(frame));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (rig.texts == texts) state.SkipWithError("no reply");
        }
        std::size_t stored = 0;
        for (const auto& entry : std::filesystem::directory_iterator(rig.tasks.path())) {
            stored += entry.path().extension() == ".gc";
        }
        if (stored != logins) state.SkipWithError("the uploads were not stored");
        peak = bench::bytes_above(bench::status_bytes("VmHWM"), base) / static_cast<double>(bytes);
        steady = bench::bytes_above(bench::status_bytes("VmRSS"), base);
        state.PauseTiming();
        direct = bench::direct_store_seconds(upload_frame().substr(1), direct_folder.path());
        state.ResumeTiming();
    }
    state.counters["logins"] = static_cast<double>(logins);
    state.counters["program_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_x"] = peak;
    state.counters["steady_x"] = steady / static_cast<double>(bytes);
    state.counters["steady_MiB"] = steady / bench::kMiB;
    state.counters["store_s"] = seconds;
    state.counters["direct_s"] = direct;
    state.counters["vs_direct"] = direct > 0 ? seconds / direct : 0;
}
BENCHMARK(BM_GcodeUploadMemory)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

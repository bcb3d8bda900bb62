// 16 MiB to a machine's touch screen: through the whole service (the real
// palvorin-driver binary, "carve" on a "7150 Vane" machine, from the
// browser's request to the browser hearing that the screen saved the file)
// beside transfer_screen_task alone, against the same simulated board with
// its screen, in the same run. Prints the service's share of the direct
// throughput (goal: at least 0.95).
// Logins go to a local HTTPS stub whose throwaway authority the program adds
// to libcurl's default store in a private mount namespace (root needed).
#include "screen/screen_transfer.hpp"

#include "support/poll_until.hpp"
#include "support/browser_pool.hpp"
#include "support/driver_service.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_validator.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kFileBytes = std::size_t{16} << 20;

// G-code lines up to 16 MiB, every line different.
std::string program() {
    std::string text;
    // The loop stops after the line that reaches 16 MiB. A line has at most 21 bytes ("G1 X996.9
    // Y612 F1200" and its line feed), so 64 spare bytes hold the overshoot without another
    // allocation.
    text.reserve(kFileBytes + 64);
    for (unsigned i = 0; text.size() < kFileBytes; ++i) {
        // The three remainders come round together after 997 * 10 * 613 = 6,111,610 lines. At 17
        // bytes or more a line, 16 MiB holds fewer than a million, so none repeats.
        text += "G1 X" + std::to_string(i % 997) + "." + std::to_string(i % 10) + " Y" + std::to_string(i % 613) +
                " F1200\n";
    }
    // Cuts the overshoot and leaves room for the closing line feed, so the text is exactly
    // kFileBytes long, as the throughput figures assume. The last line may be cut short.
    text.resize(kFileBytes - 1);
    text += "\n";
    return text;
}

// What both benchmarks share. Members are destroyed in reverse order, so keep the order: the
// browser goes before the service, the service before the board and the validator it talks to, and
// the folder they use goes last.
struct Rig {
    TempDir dir{"screen-service-bench"};
    std::unique_ptr<TrustedValidator> validator;
    SimulatedGrbl board{[] {
        SimulatedGrblOptions options;
        options.create_device_link = true;
        options.time_scale = 0.01;
        options.touch_screen = ScreenPeerOptions{};
        return options;
    }()};
    std::shared_ptr<const std::string> text = std::make_shared<const std::string>(program());
    std::unique_ptr<DriverService> service;
    std::unique_ptr<BrowserPool> browser;
    // Sums over the iterations, which main turns into a mean per run for the comparison.
    double direct_seconds = 0;
    double service_seconds = 0;
    int direct_runs = 0;
    int service_runs = 0;
};

// Points at the Rig in main, which sets it before the benchmarks run. The functions below use it
// without a null check.
Rig* rig = nullptr;

// The browser says something every few seconds: a silent one is closed by
// the service's heartbeat while a transfer of minutes runs.
void keep_alive() {
    // Holds the time of the last ping across calls, so the waiting loops can call this on every
    // pass and still send at most one ping in 5 s.
    static std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < 5s) return;
    last = now;
    rig->browser->send(0, std::string("ping"));
}

// Messages of one type that browser 0 has received, narrowed to one code unless `code` is empty.
// Earlier messages stay in the result, so callers count before a request and wait for the count to
// grow.
std::vector<json> of(const std::string& type, const std::string& code = {}) {
    std::vector<json> found;
    for (const json& m : rig->browser->of_type(0, type)) {
        if (code.empty() || m.value("code", "") == code) found.push_back(m);
    }
    return found;
}

bool connected_ready() {
    // Counted before the request goes out: a quick answer would otherwise be part of the baseline,
    // and the wait would run into its 60 s limit.
    const std::size_t before = of("DEVICE_STATUS_CHANGE", "21000005").size();
    rig->browser->send(0, json{{"action", "connect"}, {"port", rig->board.device_path()}, {"modelName", "7150 Vane"}});
    return poll_until([&] {
        keep_alive();
        return of("DEVICE_STATUS_CHANGE", "21000005").size() > before;
    }, 60s);
}

void BM_DirectTransfer(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The transfer blocks, so it runs on a thread of its own while this one keeps the
        // browser's connection alive. wait_for returns as soon as the result is there, so the 100
        // ms step does not round the measured time up.
        auto transfer = std::async(std::launch::async, [] {
            return transfer_screen_task(rig->board.device_path(), rig->dir / "bench-direct.gc", rig->text, false, {});
        });
        while (transfer.wait_for(100ms) != std::future_status::ready) keep_alive();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string name;
        try {
            // Rethrows here whatever the transfer threw on its thread.
            name = transfer.get();
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            break;
        }
        if (name.empty()) state.SkipWithError("no name");
        state.SetIterationTime(seconds);
        rig->direct_seconds += seconds;
        ++rig->direct_runs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

void BM_ServiceTransfer(benchmark::State& state) {
    BrowserPool& browser = *rig->browser;
    for (auto _ : state) {
        state.PauseTiming();
        if (!connected_ready()) {
            for (const json& m : of("DEVICE_CONNECT")) std::fprintf(stderr, "%s\n", m.dump().c_str());
            state.SkipWithError("the machine did not connect");
            break;
        }
        // Messages from earlier iterations are still listed, so the end of this transfer shows as
        // a count above this one.
        const std::size_t saved_before = of("CARVE_ERROR", "23330007").size();
        std::optional<std::chrono::steady_clock::time_point> start;
        // A machine that has just connected may not report a fresh Idle yet.
        const bool started = poll_until([&] {
            // Both counts are taken afresh for each attempt, so an earlier refusal does not end
            // the wait for this one. New progress means the carve was accepted; a refusal or 10 s
            // of silence leads to another attempt, for up to 60 s.
            const std::size_t refusals = of("DEVICE_CONTROL_CARVE", "23330001").size();
            const std::size_t progress = of("CARVE_PROGRESS").size();
            // Set again before each request. If two requests are refused and the third is
            // accepted, the time runs from the third.
            start = std::chrono::steady_clock::now();
            browser.send(0, json{{"action", "carve"}, {"data", {{"screenCompression", "none"}}}});
            poll_until([&] {
                keep_alive();
                return of("CARVE_PROGRESS").size() > progress ||
                       of("DEVICE_CONTROL_CARVE", "23330001").size() > refusals;
            }, 10s);
            return of("CARVE_PROGRESS").size() > progress;
        }, 60s);
        if (!started ||
            !poll_until([&] {
                keep_alive();
                return of("CARVE_ERROR", "23330007").size() > saved_before;
            }, 300s)) {
            state.SkipWithError("the transfer did not end");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
        // The awaited message tells that the transfer ended, and its phase tells how. The newest
        // one belongs to this run; a phase other than screenFileSaved fails the benchmark.
        if (of("CARVE_ERROR", "23330007").back()["data"]["phase"] != "screenFileSaved") {
            state.SkipWithError("the screen did not save the file");
            break;
        }
        state.SetIterationTime(seconds);
        rig->service_seconds += seconds;
        ++rig->service_runs;
        // The port goes back to the machine; let it go for the next run.
        const std::size_t released = of("DEVICE_STATUS_CHANGE", "21000006").size();
        // Sends the disconnect again every 2 s until the release is reported. The baseline count
        // stays outside the loop, so a late answer to an earlier request also ends the wait.
        poll_until([&] {
            browser.send(0, json{{"action", "disconnect"}});
            return poll_until([&] { return of("DEVICE_STATUS_CHANGE", "21000006").size() > released; }, 2s);
        }, 60s);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

// Registered first, so in the default order the direct transfer opens the board's port before the
// service has been asked to connect to it.
BENCHMARK(BM_DirectTransfer)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceTransfer)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Rig made;
    rig = &made;
    made.validator = TrustedValidator::start(made.dir.path(), StubRoute("/validate", 200, kAcceptingValidation));
    if (!made.validator) return 1;
    // Made before the service starts, because its HOME and TMPDIR point at them.
    std::filesystem::create_directories(made.dir / "home");
    std::filesystem::create_directories(made.dir / "tmp");
    made.service = std::make_unique<DriverService>(
        made.dir.path(), std::map<std::string, std::string>{{"DRIVER_AUTH_URL", made.validator->url()},
                                                            {"HOME", (made.dir / "home").string()},
                                                            {"TMPDIR", (made.dir / "tmp").string()},
                                                            {"DRIVER_SERIAL_DIAGNOSTICS", "false"}});
    if (!made.service->wait_listening()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", made.service->output().c_str());
        return 1;
    }
    made.browser = std::make_unique<BrowserPool>(made.dir / "browsers", made.service->url(), 1);
    if (!made.browser->wait_connected() || !made.browser->login(0, "token-screen-bench-9e41", "bench")) {
        std::fprintf(stderr, "the browser did not log in:\n%s\n", made.browser->output().c_str());
        return 1;
    }
    // The program follows a leading 0x01 byte. It is uploaded once, before the benchmarks; the
    // carve requests carry no program text of their own.
    made.browser->send_binary(0, "\x01" + *made.text);
    if (!made.browser->wait_for(0, "GCODE_FILE_SAVED", "23000001", 120s)) {
        std::fprintf(stderr, "the upload failed:\n%s\n", made.browser->output().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both must have completed a run, or a mean would divide by zero, for instance when a filter
    // selects one benchmark.
    if (made.direct_runs > 0 && made.service_runs > 0) {
        const double direct = made.direct_seconds / made.direct_runs;
        const double service = made.service_seconds / made.service_runs;
        const double mib = static_cast<double>(kFileBytes) / 1048576.0;
        // Both move the same bytes, so the throughput ratio is the inverse of the time ratio: 8 s
        // direct and 8.4 s through the service give 2.0 and 1.9 MiB/s and a share of 0.952. The
        // goal is printed but does not affect the exit code.
        std::printf("direct %.1f MiB/s, service %.1f MiB/s, service/direct throughput %.3f (goal >= 0.95)\n",
                    mib / direct, mib / service, direct / service);
    }
    return 0;
}

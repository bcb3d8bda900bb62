// Touch-screen download throughput against the simulated screen on a
// simulated 1,500,000-baud line (10 bits a byte: 150,000 bytes a second).
// A 16 MiB G-code file goes out plain and raw-deflated. The line clock also
// counts the real time the driver (and the in-process screen) spend working,
// so compression and framing costs are included.
// Counters: payload_ratio = block data bytes per second / 150,000 (how full
// the protocol keeps the line); file_ratio = file bytes per second / 150,000
// (above 1 when compression pays); line_seconds = simulated transfer time.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "screen/screen_download.hpp"
#include "support/screen_content.hpp"
#include "support/screen_peer.hpp"
#include "support/screen_peer_line.hpp"

namespace {

using palvorin::test::ScreenLineOptions;
using palvorin::test::ScreenPeer;
using palvorin::test::ScreenPeerLine;

constexpr std::size_t kFileBytes = std::size_t{16} << 20;
constexpr double kLineBytesPerSecond = 1500000.0 / 10.0;

const std::string& file() {
    static const std::string content = palvorin::test::screen_gcode(kFileBytes);
    return content;
}

void BM_ScreenDownload(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    double seconds = 0;
    double payload = 0;
    for (auto _ : state) {
        ScreenPeer peer;
        ScreenLineOptions options;
        options.count_real_time = true;
        ScreenPeerLine line(peer, options);
        const std::string saved =
            palvorin::driver::download_screen_file(line.port(), "bench.nc", file(), compress, {}, line.clock());
        const double elapsed = std::chrono::duration<double>(line.elapsed()).count();
        state.SetIterationTime(elapsed);
        if (saved != "bench.nc" || !peer.saved() || peer.content() != file()) {
            state.SkipWithError("file did not arrive intact");
            return;
        }
        seconds += elapsed;
        payload += static_cast<double>(peer.stats().payload_bytes);
    }
    const double files = static_cast<double>(state.iterations()) * static_cast<double>(kFileBytes);
    state.counters["payload_ratio"] = payload / seconds / kLineBytesPerSecond;
    state.counters["file_ratio"] = files / seconds / kLineBytesPerSecond;
    state.counters["line_seconds"] = seconds / static_cast<double>(state.iterations());
    state.SetLabel(compress ? "deflate" : "plain");
}

BENCHMARK(BM_ScreenDownload)->ArgName("deflate")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

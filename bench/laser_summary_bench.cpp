// summarize_laser_svg on a 50 MB drawing of 100,000 shapes (paths with long
// outlines and ten distinct parameter sets). Counter: bytes_per_second.
#include "gcode/laser_summary.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// Times summarize_laser_svg on one generated SVG held in memory. The drawing is built once, on
// first use, and fetched before the timed loop, so its construction stays out of the figures.
constexpr int kShapes = 100'000;
constexpr std::size_t kDrawingBytes = 50'000'000;

const std::string& drawing() {
    static const std::string svg = [] {
        std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"500\" height=\"500\">\n";
        // Each shape gets 50,000,000 / 100,000 = 500 bytes, of which 105 are set aside for the
        // markup around the outline, leaving 395. The loop below stops at the first length of 395
        // or more, so the total only approximates the target.
        const std::size_t outline_bytes = kDrawingBytes / kShapes - 105;
        std::string outline = "M0 0";
        for (int i = 1; outline.size() < outline_bytes; ++i) outline += " L" + std::to_string(i % 500) + " " + std::to_string(i * 7 % 500);
        for (int i = 0; i < kShapes; ++i) {
            // Parity picks the cut type and i % 5 the feed, so the pair repeats every ten shapes:
            // i = 7 gives Fill at 1200.
            text += "<path d=\"" + outline + "\"><desc>{\"cutType\":\"" + (i % 2 ? "Fill" : "Line") +
                    "\",\"feedRate\":" + std::to_string(1000 + i % 5 * 100) +
                    ",\"laserPower\":40,\"passes\":1,\"interval\":0.1}</desc></path>\n";
        }
        return text + "</svg>\n";
    }();
    return svg;
}

void BM_SummarizeLaserSvg(benchmark::State& state) {
    const std::string& svg = drawing();
    std::size_t operations = 0;
    for (auto _ : state) {
        const auto summary = palvorin::driver::summarize_laser_svg(svg);
        operations = summary["operations"].size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * svg.size()));
    state.counters["drawing_MB"] = static_cast<double>(svg.size()) / 1e6;
    state.counters["operations"] = static_cast<double>(operations);
}
BENCHMARK(BM_SummarizeLaserSvg)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

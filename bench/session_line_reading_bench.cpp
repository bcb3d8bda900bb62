// Reading the controller's replies in the session's own stream engine: the
// LineFramer cutting lines and parse_status_report reading every status
// report strictly, beside the controller core's SerialLineSplitter and
// lenient GrblStatusParser on the same bytes in the same run.
//
// The input is recorded from the simulated board (status reports answering
// '?' polls while a program streams, and its "ok" lines), then repeated to
// 20 MB; both readers take it in 4 KiB reads as from a serial port. Counter
// bytes_per_second is the reading rate; the goal is for the session's
// reader to reach at least 0.8 of the core's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "controller/grbl_state.hpp"
#include "controller/grbl_status_parser.hpp"
#include "controller/serial_line_splitter.hpp"
#include "session/line_framer.hpp"
#include "session/realtime_command.hpp"
#include "session/status_report_parser.hpp"
#include "session/stream_window.hpp"
#include "support/pty_transport.hpp"
#include "support/simulated_grbl.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kStreamBytes = 20u * 1024u * 1024u;
constexpr std::size_t kReadBytes = 4096;
constexpr std::size_t kEngineLineLimit = 4096;

// Status reports and "ok" lines as the board sent them, "\r\n" included.
std::string record_board_replies() {
    palvorin::test::SimulatedGrblOptions options;
    options.time_scale = 0.02;
    options.wco_refresh_busy = 5;
    options.ov_refresh_busy = 7;
    palvorin::test::SimulatedGrbl board(options);
    palvorin::test::PtyTransport transport(board.device_path());
    palvorin::driver::StreamWindow window(transport, 127);
    palvorin::driver::LineFramer framer(kEngineLineLimit);
    std::string recorded;
    std::size_t sent = 0;
    std::size_t answered = 0;
    constexpr std::size_t kLines = 400;
    const auto deadline = Clock::now() + 60s;
    while (answered < kLines && Clock::now() < deadline) {
        while (sent < kLines) {
            const std::string move = "G1 X" + std::to_string(sent % 50) + " Y" + std::to_string((sent * 3) % 40) +
                                     " Z-" + std::to_string(sent % 3) + ".25 F3000";
            if (!window.try_send(move)) break;
            ++sent;
        }
        window.send_realtime(palvorin::driver::realtime_command::StatusQuery);
        for (const std::string& line : framer.feed(transport.read_available(5ms)).lines) {
            if (line == "ok") {
                window.acknowledge();
                ++answered;
            }
            if (line == "ok" || line.front() == '<') recorded += line + "\r\n";
        }
    }
    return recorded;
}

const std::string& recorded_stream() {
    static const std::string stream = [] {
        const std::string sample = record_board_replies();
        std::string tiled;
        tiled.reserve(kStreamBytes + sample.size());
        while (tiled.size() < kStreamBytes) tiled += sample;
        return tiled;
    }();
    return stream;
}

void BM_SessionFramerStrictParser(benchmark::State& state) {
    const std::string& stream = recorded_stream();
    std::size_t reports = 0;
    for (auto _ : state) {
        palvorin::driver::LineFramer framer(kEngineLineLimit);
        for (std::size_t at = 0; at < stream.size(); at += kReadBytes) {
            for (const std::string& line : framer.feed(std::string_view(stream).substr(at, kReadBytes)).lines) {
                if (line.front() != '<') continue;
                const std::optional<palvorin::driver::StatusReport> report = palvorin::driver::parse_status_report(line);
                reports += report.has_value() ? 1u : 0u;
                benchmark::DoNotOptimize(report);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    state.counters["reports"] = static_cast<double>(reports) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SessionFramerStrictParser)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CoreSplitterLenientParser(benchmark::State& state) {
    const std::string& stream = recorded_stream();
    std::size_t reports = 0;
    for (auto _ : state) {
        SerialLineSplitter splitter(64 * 1024);
        GrblState grbl;
        std::string line;
        bool stale = false;
        for (std::size_t at = 0; at < stream.size(); at += kReadBytes) {
            splitter.Append(std::string_view(stream).substr(at, kReadBytes));
            while (splitter.Next(line, stale)) {
                if (!GrblStatusParser::IsStatusReport(line)) continue;
                reports += GrblStatusParser::Apply(line, grbl) ? 1u : 0u;
                benchmark::DoNotOptimize(grbl);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    state.counters["reports"] = static_cast<double>(reports) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CoreSplitterLenientParser)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

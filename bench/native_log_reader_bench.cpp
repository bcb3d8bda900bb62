// Cost of one read of the controller core's operation log by the session
// bridge: a full log of 1000 rows (the core's limit) of streamed job lines and
// their acknowledgements, all new, turned into session events. The service
// reads the log at most every 50 ms. Counters: rows per second.
#include "session/native_log_reader.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t kRows = 1000;
// Job lines written ahead of their acknowledgements (a full receive window).
constexpr int kLinesInFlight = 6;

std::vector<ControllerLogEntry> full_log() {
    std::vector<ControllerLogEntry> rows;
    std::uint64_t sequence = 0;
    int written = 0;
    int answered = 0;
    while (rows.size() < kRows) {
        if (written - answered < kLinesInFlight) {
            rows.push_back({++sequence, "[09:05:07] >> G1 X" + std::to_string(written) + ".125 Y4.5 F1200", written});
            ++written;
        } else {
            rows.push_back({++sequence, "[09:05:07] << ok", answered});
            ++answered;
        }
    }
    return rows;
}

void BM_ReadFullLog(benchmark::State& state) {
    const auto rows = full_log();
    std::size_t events = 0;
    for (auto _ : state) {
        palvorin::driver::NativeLogReader reader;
        palvorin::driver::NativeSessionState session;
        session.job_active = true;
        reader.handle_rows(rows, 0, 0, false, session,
                           [&events](std::string_view, std::string_view text, int) { events += text.size() > 0; });
    }
    benchmark::DoNotOptimize(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ReadFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

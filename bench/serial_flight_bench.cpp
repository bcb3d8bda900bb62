// Cost of the diagnostics calls made on the service loop: a stage scope with
// the recorder off and on, a note, and the service pulse. With the recorder on
// the writer thread writes the records to a temporary folder meanwhile.
#include "diagnostics/serial_flight.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

namespace flight = palvorin::driver::serial_flight;
using palvorin::test::TempDir;

class Session {
public:
    explicit Session(bool on) {
        if (on) flight::initialize(dir_.path(), true);
    }
    ~Session() { flight::shutdown(); }

private:
    TempDir dir_{"palvorin-bench"};
};

void BM_ScopeRecorderOff(benchmark::State& state) {
    Session session(false);
    for (auto _ : state) {
        flight::Scope scope("bench.scope");
        benchmark::DoNotOptimize(&scope);
    }
}

void BM_ScopeRecorderOn(benchmark::State& state) {
    Session session(true);
    for (auto _ : state) {
        flight::Scope scope("bench.scope");
        benchmark::DoNotOptimize(&scope);
    }
}

void BM_NoteRecorderOn(benchmark::State& state) {
    Session session(true);
    for (auto _ : state) flight::note("request", "ws_event connection=42 kind=text bytes=120");
}

void BM_ServicePulseRecorderOn(benchmark::State& state) {
    Session session(true);
    for (auto _ : state) flight::service_pulse(3);
}

BENCHMARK(BM_ScopeRecorderOff);
BENCHMARK(BM_ScopeRecorderOn);
BENCHMARK(BM_NoteRecorderOn);
BENCHMARK(BM_ServicePulseRecorderOn);

}  // namespace

BENCHMARK_MAIN();

// GrblStatusParser::Apply throughput over real GRBL 1.1 status reports (the
// controller applies every report under its lock). Counter: items_per_second
// = reports per second.
#include "controller/grbl_status_parser.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Six reports of differing states and field sets, which both benchmarks below walk in turn, so
// that a figure is the mean over the mix and not the cost of one shape.
const std::vector<std::string> kReports = {
    "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Pn:XYZ|WCO:0.000,0.000,0.000>",
    "<Run|MPos:1.000,2.000,3.000|FS:500,0|Ov:100,100,100>",
    "<Run|MPos:125.400,-37.250,-2.000|Bf:12,96|FS:1200,8000|TC:0>",
    "<Hold:0|MPos:125.400,-37.250,-2.000|Bf:15,128|FS:0,8000|WCO:10.000,5.000,-20.000>",
    "<Idle|WPos:115.400,-42.250,18.000|Bf:15,128|FS:0,0|TC:1>",
    "<Jog|MPos:10.000,20.000,-5.000,90.000|FS:1000,0|Ov:120,50,90>",
};

void BM_StatusReportApply(benchmark::State& state) {
    // One state takes the reports of the whole run, so each is applied on top of what the one
    // before it left.
    GrblState grbl;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GrblStatusParser::Apply(kReports[i], grbl));
        // DoNotOptimize keeps only the returned value alive; the clobber makes the compiler treat
        // the writes to the state as seen.
        benchmark::ClobberMemory();
        if (++i == kReports.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StatusReportApply)->MinTime(1.0);

void BM_StatusReportShapeTest(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GrblStatusParser::IsStatusReport(kReports[i]));
        if (++i == kReports.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StatusReportShapeTest)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

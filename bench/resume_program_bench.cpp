// Checkpoint capture and resume-program building on a 1,000,000-line job (the
// job text is checked and fingerprinted on both paths), and the record codec.
#include "checkpoint/checkpoint_boundary.hpp"
#include "checkpoint/checkpoint_record.hpp"
#include "checkpoint/resume_program.hpp"
#include "base/fingerprint.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using palvorin::driver::Checkpoint;

constexpr std::size_t kLines = 1'000'000;
const std::string kReport = "[GC:G1 G54 G17 G21 G90 G94 M3 M8 T2 F1200 S12000]";

const std::vector<std::string>& job() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        out.reserve(kLines);
        for (std::size_t i = 0; i < kLines; ++i) {
            out.push_back("G1 X" + std::to_string(i % 500) + ".125 Y" + std::to_string(i % 300) + ".5 Z-1.25");
        }
        return out;
    }();
    return lines;
}

Checkpoint capture() {
    return palvorin::driver::checkpoint_from_boundary(job(), kLines / 2, "router-7", {10, 20, -1},
                                                      {-90, -80, -6}, kReport, {}, std::nullopt);
}

void BM_CheckpointFromBoundary(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(capture());
}
BENCHMARK(BM_CheckpointFromBoundary)->Unit(benchmark::kMillisecond);

void BM_MakeResumeProgram(benchmark::State& state) {
    // Captured before the loop, which also builds the job, so the loop times make_resume_program
    // alone.
    const Checkpoint c = capture();
    palvorin::driver::RestoreContext x;
    // Job, device, frame and tool are copied from the checkpoint, so the context agrees with it on
    // these by construction; just the work and machine positions are set by hand.
    x.job = c.job;
    x.device = c.device;
    x.frame = c.frame;
    x.work = {0, 0, 5};
    x.machine = {-100, -100, 0};
    x.tool = c.tool;
    x.coordinates_verified = x.operator_confirmed = x.idle_verified = true;
    for (auto _ : state) benchmark::DoNotOptimize(palvorin::driver::make_resume_program(c, job(), x, 5));
}
BENCHMARK(BM_MakeResumeProgram)->Unit(benchmark::kMillisecond);

void BM_RecordEncodeDecode(benchmark::State& state) {
    const Checkpoint c = capture();
    // One iteration is a full round trip: the encoded record goes straight into the decoder.
    for (auto _ : state) {
        benchmark::DoNotOptimize(palvorin::driver::decode_checkpoint(palvorin::driver::encode_checkpoint(c)));
    }
}
BENCHMARK(BM_RecordEncodeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

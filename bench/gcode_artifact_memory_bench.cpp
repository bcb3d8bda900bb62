// A 200 MiB task file published through GcodeArtifactPublisher with an
// upload adapter that streams the snapshot from disk in 64 KiB pieces (as
// the libcurl adapter does): the process's resident memory around it.
// Counters (MiB above the resident size before the request was submitted):
//   during_upload_MiB  resident size while the adapter uploads the snapshot;
//   peak_MiB           highest resident size while the request ran (the file
//                      is read, hashed and copied into its snapshot);
//   after_MiB          resident size once the event was polled;
//   reference_MiB      the reference of the same run: the growth when the
//                      same file is read whole into memory, which is what a
//                      publisher holding the content during the upload keeps.
#include "relay/gcode_artifact_publisher.hpp"

#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include "process_memory.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

using namespace palvorin;

namespace {

constexpr std::size_t kFileBytes = std::size_t{200} << 20;
constexpr std::size_t kPieceBytes = 65536;

const test::TempDir& Folder() {
    static const test::TempDir folder{"palvorin-artifact-bench"};
    return folder;
}

// The task file, written once: G-code lines up to 200 MiB.
std::filesystem::path TaskFile() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path file = Folder() / "big.nc";
        std::ofstream out(file, std::ios::binary);
        std::string block;
        for (int i = 0; block.size() < kPieceBytes; ++i) block += "G1 X" + std::to_string(i % 500) + ".125 Y3.5 F900\n";
        for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
        }
        return file;
    }();
    return path;
}

double AboveMiB(std::uint64_t now, std::uint64_t base) { return bench::bytes_above(now, base) / bench::kMiB; }

void BM_ArtifactUploadMemory(benchmark::State& state) {
    const std::filesystem::path file = TaskFile();
    std::atomic<std::uint64_t> during{0};
    std::atomic<std::uint64_t> streamed{0};
    const driver::GcodeUploadAdapter adapter = [&](const driver::GcodeArtifactFile& snapshot, const std::string&,
                                                   const std::function<bool()>&) -> std::string {
        std::ifstream in(snapshot.path, std::ios::binary);
        std::vector<char> piece(kPieceBytes);
        std::uint64_t sent = 0;
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
            sent += static_cast<std::uint64_t>(in.gcount());
        }
        streamed = sent;
        during = bench::status_bytes("VmRSS");
        return "https://cdn.example.test/big.nc";
    };
    driver::GcodeArtifactPublisher publisher(adapter);
    double during_mib = 0;
    double peak_mib = 0;
    double after_mib = 0;
    double reference_mib = 0;
    std::uint64_t id = 0;
    for (auto _ : state) {
        const std::uint64_t base = bench::status_bytes("VmRSS");
        bench::reset_peak_memory();
        driver::GcodeArtifactRequest request;
        request.id = ++id;
        request.token = "bench-token";
        request.deviceId = "cnc-bench";
        request.files.push_back({file, "gcode", {}});
        if (!publisher.submit(std::move(request))) state.SkipWithError("not submitted");
        std::vector<driver::GcodeArtifactEvent> events;
        test::poll_until([&] {
            for (auto& event : publisher.poll()) events.push_back(std::move(event));
            return !events.empty();
        }, std::chrono::minutes(5));
        if (events.empty() || !events[0].ok || streamed.load() != kFileBytes) state.SkipWithError("upload failed");
        state.PauseTiming();
        during_mib = AboveMiB(during.load(), base);
        peak_mib = AboveMiB(bench::status_bytes("VmHWM"), base);
        after_mib = AboveMiB(bench::status_bytes("VmRSS"), base);
        {
            const std::uint64_t before = bench::status_bytes("VmRSS");
            std::string whole(kFileBytes, '\0');
            std::ifstream(file, std::ios::binary).read(whole.data(), static_cast<std::streamsize>(whole.size()));
            benchmark::DoNotOptimize(whole.data());
            reference_mib = AboveMiB(bench::status_bytes("VmRSS"), before);
        }
        state.ResumeTiming();
    }
    state.counters["during_upload_MiB"] = during_mib;
    state.counters["peak_MiB"] = peak_mib;
    state.counters["after_MiB"] = after_mib;
    state.counters["reference_MiB"] = reference_mib;
}
BENCHMARK(BM_ArtifactUploadMemory)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

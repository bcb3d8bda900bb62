// fingerprint_job throughput on 256 MiB, beside the system's sha256sum on the
// same bytes. Counters: bytes_per_second; the sha256sum figure is printed as
// its own benchmark so both appear in one run.
#include "base/fingerprint.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr std::size_t kInputBytes = std::size_t{256} * 1024 * 1024;

const std::string& input() {
    static const std::string data = [] {
        std::string bytes(kInputBytes, '\0');
        std::mt19937_64 rng(1);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = rng();
            std::memcpy(&bytes[i], &v, 8);
        }
        return bytes;
    }();
    return data;
}

void BM_FingerprintJob(benchmark::State& state) {
    const std::string& data = input();
    for (auto _ : state) benchmark::DoNotOptimize(palvorin::driver::fingerprint_job(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FingerprintJob)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FingerprintPortable(benchmark::State& state) {
    const std::string& data = input();
    for (auto _ : state) benchmark::DoNotOptimize(palvorin::driver::detail::sha256_hex(data, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FingerprintPortable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// sha256sum reading the same bytes from a file in the page cache; the file is
// written once before timing starts.
void BM_Sha256sumTool(benchmark::State& state) {
    char path[] = "/tmp/palvorin-bench-sha-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(input().data(), static_cast<std::streamsize>(input().size()));
    }
    const std::string command = std::string("sha256sum ") + path + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
    std::remove(path);
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

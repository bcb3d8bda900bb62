#pragma once

// The main of a benchmark program whose runs need some set-up first (a
// trusted authority, a peer): `prepare` runs before the benchmarks, and an
// exception from it ends the program with its message and exit code 1.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace palvorin::bench {

inline int run_benchmarks(int argc, char** argv, const std::function<void()>& prepare) {
    try {
        prepare();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace palvorin::bench

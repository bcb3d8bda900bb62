#pragma once

#include <ostream>

#include "cli/options.hpp"
#include "base/atomic_file.hpp"

namespace palvorin::driver {

// Receive window the command line prepares programs for.
inline constexpr std::size_t kCommandLineReceiveWindow = 127;
inline constexpr const char* kLeveledHeader =
    "; Locally leveled Python machining body; compose $KNIFE controls afterwards";

// The two actions that turn files into files and open no device. Each checks
// its inputs, writes the output atomically and prints one summary line on
// `out`; every failure is an exception (the output is then left untouched).
// `write` is the failure hook of the output write, for tests.

// "--prepare": a tool-magazine job from one body (or two with "--finish").
void prepare_job_file(const Options& options, std::ostream& out, const AtomicWriteOptions& write = {});

// "--compensate": a program leveled by a level-map file.
void compensate_job_file(const Options& options, std::ostream& out, const AtomicWriteOptions& write = {});

}  // namespace palvorin::driver

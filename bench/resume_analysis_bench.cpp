// Resume-file analysis of a 1,000,000-line job file (read, fingerprint,
// line checks) and the modal state after its last line. Goal: under 1 s each.
#include "checkpoint/resume_analysis.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

constexpr std::size_t kLines = 1'000'000;

// A program as toolpath output looks: a header, feed moves with a comment
// now and then, and a footer.
std::string program_text() {
    std::string text = "(job header)\nG21\nG90\nG54\nG17\nM3 S12000\nM8\n";
    text.reserve(kLines * 36);
    for (std::size_t i = 7; i < kLines - 2; ++i) {
        text += "G1 X" + std::to_string(i % 500) + ".125 Y" + std::to_string(i % 300) + ".5 Z-1.25 F1200";
        if (i % 100 == 0) text += " (pass " + std::to_string(i / 100) + ")";
        text += '\n';
    }
    text += "M5\nM9\n";
    return text;
}

const std::filesystem::path& program_file() {
    static const palvorin::test::TempDir dir("resume-analysis-bench");
    static const std::filesystem::path file = [] {
        const std::filesystem::path path = dir / "job.gcode";
        palvorin::test::write_file(path, program_text());
        return path;
    }();
    return file;
}

void BM_AnalyzeResumeFile(benchmark::State& state) {
    const std::filesystem::path& file = program_file();
    std::size_t lines = 0;
    for (auto _ : state) {
        const auto analysis = palvorin::driver::analyze_resume_file(file);
        lines = analysis.lines.size();
        benchmark::DoNotOptimize(analysis.fileHash.data());
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_AnalyzeResumeFile)->Unit(benchmark::kMillisecond);

void BM_ResumeModalAllLines(benchmark::State& state) {
    const auto analysis = palvorin::driver::analyze_resume_file(program_file());
    std::array<double, 3> position{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(palvorin::driver::resume_modal(analysis.lines, analysis.lines.size(), &position));
    }
}
BENCHMARK(BM_ResumeModalAllLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

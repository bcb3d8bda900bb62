// Memory and time of loading large programs. Each case runs in a child
// process of its own, so that its peak resident size (VmHWM) is its own:
//   Load/<program>  CncController::LoadGCode of the file (read, parse,
//                   estimate, install) on a controller without a port.
//                   Counters: file_MB, lines, peak_x and steady_x (VmHWM and
//                   VmRSS after the load, as multiples of the file size; the
//                   whole process, its start-up memory included), base_MB
//                   (VmRSS before the load), load_s, normalize_s
//                   (normalize_gcode of the same text, read into memory after
//                   the measurements) and load_vs_normalize.
//   Run/<program>   the command line's road: the text read (read_file),
//                   handed to VeskMachineControls::load_program, the job
//                   started on the simulated board at 115200 baud and
//                   streamed for a few seconds with the session ticking.
//                   Counters: peak_x (VmHWM at the end), steady_x (highest
//                   VmRSS while streaming), sent_lines, load_s.
// Goals: peak_x at most 4, steady_x at most 3, load_vs_normalize at most 3.
// Programs: "5M" is 5,000,000 short G1 lines (about 85 MB); "256MiB" fills
// the command line's 256 MiB limit with the same lines.
// PALVORIN_MEMORY_BENCH_DIR names the folder for the program files (default:
// the system's temporary folder); they are written once per run.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line_files.hpp"
#include "controller/cnc_controller.hpp"
#include "gcode/program_normalization.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Counters = std::map<std::string, double>;

constexpr std::uintmax_t kFiveMillionLines = 5000000;
constexpr std::uintmax_t kLimitBytes = 256ull * 1024 * 1024;
constexpr auto kStreamFor = std::chrono::seconds(4);

struct Program {
    std::filesystem::path path;
    std::uintmax_t bytes = 0;
    std::uintmax_t lines = 0;
};

// Short carving moves; every line holds 18 bytes with its line feed.
std::string MoveLine(std::uintmax_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "G1 X%06.3f Y%05.2f\n", static_cast<double>(i % 10000) * 0.009,
                  static_cast<double>(i % 900) * 0.1);
    return text;
}

// Writes lines until `lines` are written or the next one would pass `bytes`.
Program WriteProgram(const std::filesystem::path& path, std::uintmax_t lines, std::uintmax_t bytes) {
    Program program{path, 0, 0};
    std::ofstream out(path, std::ios::binary);
    const std::string head = "G21 G90 G1 F3000\n";
    out << head;
    program.bytes = head.size();
    program.lines = 1;
    std::string block;
    while (program.lines < lines) {
        const std::string line = MoveLine(program.lines);
        if (program.bytes + line.size() > bytes) break;
        block += line;
        program.bytes += line.size();
        ++program.lines;
        if (block.size() > (1 << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
    return program;
}

double StatusMb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length + 1) / 1024.0;
    }
    return 0.0;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs `work` in a child process and returns the counters it reports.
Counters InChild(const std::function<Counters()>& work) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {{"failed", 1}};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::ostringstream report;
        try {
            for (const auto& [name, value] : work()) report << name << ' ' << value << '\n';
        } catch (const std::exception& error) {
            report << "failed 1\n";
            std::fprintf(stderr, "%s\n", error.what());
        }
        const std::string text = report.str();
        const ssize_t written = ::write(pipe_ends[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Counters counters;
    std::istringstream lines(text);
    std::string name;
    double value = 0.0;
    while (lines >> name >> value) counters[name] = value;
    if (counters.empty()) counters["failed"] = 1;
    return counters;
}

Counters MeasureLoad(const Program& program) {
    const double file_mb = static_cast<double>(program.bytes) / (1024.0 * 1024.0);
    Counters counters;
    counters["base_MB"] = StatusMb("VmRSS:");
    CncController controller;
    const auto start = Clock::now();
    controller.LoadGCode(program.path.string());
    const double load_s = Seconds(start);
    counters["peak_x"] = StatusMb("VmHWM:") / file_mb;
    counters["steady_x"] = StatusMb("VmRSS:") / file_mb;
    counters["lines"] = static_cast<double>(controller.GetJobLineCount());
    counters["estimate_s"] = controller.GetEstimatedRemainingSeconds();
    counters["load_s"] = load_s;
    {
        const std::string text = palvorin::driver::read_file(program.path);
        const auto begin = Clock::now();
        const std::vector<std::string> commands = palvorin::driver::normalize_gcode(text, 127);
        counters["normalize_s"] = Seconds(begin);
        if (commands.size() != controller.GetJobLineCount()) counters["failed"] = 1;
    }
    counters["load_vs_normalize"] = load_s / counters["normalize_s"];
    counters["file_MB"] = file_mb;
    return counters;
}

Counters MeasureRun(const Program& program) {
    using palvorin::driver::MachineController;
    using palvorin::driver::VeskMachineControls;
    const double file_mb = static_cast<double>(program.bytes) / (1024.0 * 1024.0);
    palvorin::test::SimulatedGrblOptions options;
    options.time_scale = 0.0;
    options.link_bytes_per_second = palvorin::test::kLinkBytesPerSecond115200;
    palvorin::test::SimulatedGrbl board(options);
    MachineController controller;
    VeskMachineControls controls(controller);
    CncController& core = *controller.native();

    Counters counters;
    const auto start = Clock::now();
    std::string text = palvorin::driver::read_file(program.path);
    if (!controls.load_program(std::make_shared<const std::vector<std::string>>(), std::move(text))) {
        return {{"failed", 1}};
    }
    counters["load_s"] = Seconds(start);
    if (!core.Connect(board.device_path(), 115200)) return {{"failed", 1}};
    const auto ready_by = Clock::now() + std::chrono::seconds(10);
    while (!core.CanStartJob()) {
        if (Clock::now() > ready_by) return {{"failed", 1}};
        controller.tick(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!controls.start(Clock::now())) return {{"failed", 1}};
    double steady = 0.0;
    const auto until = Clock::now() + kStreamFor;
    while (Clock::now() < until) {
        controller.tick(Clock::now());
        controller.drain_events();
        steady = std::max(steady, StatusMb("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    counters["sent_lines"] = core.GetSentLines();
    counters["steady_x"] = steady / file_mb;
    counters["peak_x"] = StatusMb("VmHWM:") / file_mb;
    counters["file_MB"] = file_mb;
    core.StopJob();
    core.Disconnect();
    return counters;
}

struct Programs {
    std::unique_ptr<palvorin::test::TempDir> dir;
    Program five_million;
    Program limit;
};

Programs& Files() {
    static Programs programs = [] {
        Programs made;
        const char* folder = std::getenv("PALVORIN_MEMORY_BENCH_DIR");
        std::filesystem::path root;
        if (folder != nullptr && *folder != '\0') {
            root = folder;
        } else {
            made.dir = std::make_unique<palvorin::test::TempDir>("palvorin-memory-bench");
            root = made.dir->path();
        }
        made.five_million = WriteProgram(root / "five-million.gcode", kFiveMillionLines, kLimitBytes);
        made.limit = WriteProgram(root / "limit.gcode", UINTMAX_MAX, kLimitBytes);
        return made;
    }();
    return programs;
}

void Report(benchmark::State& state, const Counters& counters, const char* time_counter) {
    for (auto _ : state) {
        const auto found = counters.find(time_counter);
        state.SetIterationTime(found != counters.end() ? found->second : 0.0);
    }
    if (counters.count("failed") != 0) state.SkipWithError("the case failed");
    for (const auto& [name, value] : counters) state.counters[name] = value;
}

void BM_Load(benchmark::State& state, bool limit) {
    const Program& program = limit ? Files().limit : Files().five_million;
    Report(state, InChild([&] { return MeasureLoad(program); }), "load_s");
}

void BM_Run(benchmark::State& state, bool limit) {
    const Program& program = limit ? Files().limit : Files().five_million;
    Report(state, InChild([&] { return MeasureRun(program); }), "load_s");
}

BENCHMARK_CAPTURE(BM_Load, 5M, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Load, 256MiB, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Run, 5M, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Run, 256MiB, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// What the serial diagnostics recorder writes while the real palvorin-driver
// runs a command-line machine action against the simulated board over a
// 115200-baud link: "--run" of a job of short moves that keeps the machine
// busy for about 20 s, and "--status". Each reports the recorder's record
// bytes per action and per minute of the action beside the reference, the
// bytes that crossed the serial line in both directions in the same time
// (the archived copy of the job is not counted); three runs each.
#include "support/child_process.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace palvorin::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;
// 1 mm at 3000 mm/min takes 20 ms: about 20 s of moves.
constexpr int kJobLines = 1000;

std::uintmax_t recorder_bytes(const fs::path& logs) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(logs, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".jsonl") bytes += it->file_size();
    }
    return bytes;
}

std::string job() {
    std::string text = "G21 G91\n";
    for (int i = 0; i < kJobLines; ++i) text += i % 2 == 0 ? "G1 X1 F3000\n" : "G1 X-1 F3000\n";
    return text + "G90\n";
}

struct Sample {
    double recorder = 0;
    double recorder_per_min = 0;
    double line_per_min = 0;
    double seconds = 0;
};

Sample run_action(const std::vector<std::string>& arguments) {
    SimulatedGrblOptions options;
    options.create_device_link = true;
    options.time_scale = 1.0;
    options.link_bytes_per_second = kLinkBytesPerSecond115200;
    SimulatedGrbl board(options);
    const TempDir dir("cli-recorder-bench");
    write_file(dir / "job.gcode", job());
    ::setenv("DRIVER_LOG_DIR", (dir / "logs").c_str(), 1);
    ::setenv("DRIVER_SERIAL_DIAGNOSTICS", "true", 1);

    std::vector<std::string> argv{PALVORIN_DRIVER_EXE, "--port", board.device_path()};
    for (const std::string& argument : arguments)
        argv.push_back(argument == "JOB" ? (dir / "job.gcode").string() : argument);
    const auto started = std::chrono::steady_clock::now();
    ChildProcess driver(argv, dir / "driver.txt");
    const std::optional<int> code = driver.wait_for(10min);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (code != 0) {
        std::fprintf(stderr, "the action failed (%d):\n%s\n", code.value_or(-1), driver.output().c_str());
        std::exit(1);
    }
    const SimulatedGrblSnapshot seen = board.snapshot();
    Sample sample;
    sample.seconds = seconds;
    sample.recorder = static_cast<double>(recorder_bytes(dir / "logs"));
    sample.recorder_per_min = sample.recorder * 60.0 / seconds;
    sample.line_per_min = static_cast<double>(seen.bytes_received + seen.bytes_sent) * 60.0 / seconds;
    return sample;
}

void report(const char* name, const std::vector<std::string>& arguments) {
    std::vector<Sample> samples;
    for (int i = 0; i < kRuns; ++i) samples.push_back(run_action(arguments));
    auto column = [&](double Sample::*field) {
        std::vector<double> values;
        for (const Sample& sample : samples) values.push_back(sample.*field);
        std::sort(values.begin(), values.end());
        return values;
    };
    const auto print = [name](const char* what, const std::vector<double>& values) {
        std::printf("%-8s %-22s min %10.0f  median %10.0f  max %10.0f\n", name, what, values.front(),
                    values[values.size() / 2], values.back());
    };
    const std::vector<double> seconds = column(&Sample::seconds);
    std::printf("%-8s action %.1f..%.1f s\n", name, seconds.front(), seconds.back());
    print("recorder bytes", column(&Sample::recorder));
    print("recorder bytes/min", column(&Sample::recorder_per_min));
    print("serial line bytes/min", column(&Sample::line_per_min));
}

}  // namespace

int main() {
    report("--run", {"--run", "JOB"});
    report("--status", {"--status"});
    return 0;
}

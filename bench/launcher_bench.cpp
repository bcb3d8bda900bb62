// The launcher's start-up with a stub driver that prints its listening line
// at once:
//  - reference: the stub started directly, until its banner has been read;
//  - launch to running: the launcher's sequence in smoke mode (folders,
//    lock, session log, child) and its event loop, until the state row says
//    "running"; the goal is the reference plus one 0.5 s refresh (+0.6 s);
//  - the whole program: `brenvia-driver --smoke-test` with a stub that
//    prints the banner and exits, until the launcher has ended.
#include "launcher/driver_child.hpp"
#include "launcher/launcher.hpp"
#include "launcher/poll_loop.hpp"

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace palvorin::driver;
using Clock = std::chrono::steady_clock;

constexpr const char* kBannerLine = "Palvorin WebSocket driver 1.18.22 listening at ws://localhost:17519/ws";

// A program folder with the stub driver, and TMPDIR for the smoke folders.
struct StubFolder {
    explicit StubFolder(const std::string& after_banner) {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "tmp");
        const fs::path stub = dir / "bin" / "palvorin-driver";
        palvorin::test::write_file(stub, "#!/bin/sh\necho '" + std::string(kBannerLine) + "'\n" + after_banner + "\n");
        ::chmod(stub.c_str(), 0755);
    }
    palvorin::test::TempDir dir{"launcher-bench"};
    palvorin::test::ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
};

void StubBannerDirect(benchmark::State& state) {
    StubFolder folder("exec sleep 60");
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const auto began = Clock::now();
        DriverCommand command;
        command.executable = folder.dir / "bin" / "palvorin-driver";
        command.working_directory = folder.dir.path();
        command.output_fd = out[1];
        {
            DriverChild child(command);
            ::close(out[1]);
            std::string seen;
            char buffer[256];
            while (seen.find('\n') == std::string::npos) {
                const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
                if (got <= 0) throw std::runtime_error("no banner");
                seen.append(buffer, static_cast<std::size_t>(got));
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        }  // the child is killed here, outside the measured time
        ::close(out[0]);
    }
}

// Records when the row turns to running, then asks the loop to quit as a
// stop signal would.
class TimingView : public LauncherView {
public:
    void show_error(const std::string&) override {}
    void present(const std::string&) override {}
    void show_state(LauncherState state, const std::string&) override {
        if (state != LauncherState::Running) return;
        running_at = Clock::now();
        ::kill(::getpid(), SIGTERM);
    }
    Clock::time_point running_at{};
};

void LaunchToRunning(benchmark::State& state) {
    StubFolder folder("exec sleep 60");
    LauncherSettings settings;
    settings.smoke = true;
    settings.version = "bench";
    settings.program_directory = folder.dir / "bin";
    settings.report = [](const std::string&) {};
    for (auto _ : state) {
        StopSignals signals;
        TimingView view;
        const auto began = Clock::now();
        Launcher launcher(settings, view);
        if (!launcher.start()) throw std::runtime_error("start failed");
        run_poll_loop(launcher, signals);
        if (view.running_at == Clock::time_point{}) throw std::runtime_error("never running");
        state.SetIterationTime(std::chrono::duration<double>(view.running_at - began).count());
    }
}

void WholeSmokeRun(benchmark::State& state) {
    StubFolder folder("exit 0");
    const fs::path launcher = folder.dir / "bin" / "brenvia-driver";
    fs::copy_file(BRENVIA_LAUNCHER_EXE, launcher);
    int runs = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        palvorin::test::ChildProcess run({launcher.string(), "--smoke-test"}, folder.dir / ("out-" + std::to_string(++runs)));
        if (run.wait_for(std::chrono::seconds(30)) != 0) throw std::runtime_error("smoke run failed: " + run.output());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

}  // namespace

BENCHMARK(StubBannerDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(LaunchToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(WholeSmokeRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();

// How long a browser tab may stop reading during a carve before the service
// closes it, through the real palvorin-driver --serve: the simulated board
// paces its link at 115200 baud and runs in real time, the program is short
// moves (the link, not the motion, sets the line rate), and the owner's tab
// stops reading as soon as the carve is accepted. The service queues for it
// everything it publishes (the command sent and its completion for every
// line, progress, status) until its socket buffers and the 256-message send
// queue are full, then ends the connection ("ws_event ... closed" in the
// service log). Counters:
//   seconds_to_close  from the carve's reply to the close (the job's length
//                     when the tab outlived it)
//   closed            1 when the tab was closed, 0 when it outlived the job
//   lines_per_s       program lines the board took per second meanwhile
// The argument is the tab's receive buffer in bytes (0: the system's): a
// browser's own buffering lies somewhere between.
// PALVORIN_BENCH_DRIVER runs another build of the driver instead (for a
// before/after figure in the same run).
#include "support/poll_until.hpp"
#include "support/service_machine.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "service_clients.hpp"
#include "trusted_service.hpp"

#include <cstdio>
#include <fstream>

using namespace palvorin::test;
using namespace palvorin::bench;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// About four minutes of lines at the link's pace: longer than any stall
// the service lets a tab have.
constexpr int kLines = 160000;
// Short moves at a feed the motion keeps up with.
std::string program() {
    std::string text = "G21\nG91\nG1 F3000\n";
    char line[32];
    for (int i = 0; i < kLines; ++i) {
        std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", i % 2 ? -0.1 : 0.1, i % 4 < 2 ? 0.05 : -0.05);
        text += line;
    }
    return text;
}

// Whether the service log says that connection `client` was closed.
bool closed_in_log(const std::filesystem::path& log, const std::string& client) {
    std::ifstream in(log);
    const std::string mark = "ws_event client=" + client + " closed";
    for (std::string line; std::getline(in, line);) {
        if (line.find(mark) != std::string::npos) return true;
    }
    return false;
}

// The connection id the service log gives the last "auth" request.
std::string last_login_client(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string client;
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find("ws_event client=");
        if (at == std::string::npos || line.find(" type=auth") == std::string::npos) continue;
        const std::size_t start = at + 16;
        client = line.substr(start, line.find(' ', start) - start);
    }
    return client;
}

void BM_StalledTabDuringCarve(benchmark::State& state) {
    const int receive_buffer = static_cast<int>(state.range(0));
    try {
        for (auto _ : state) {
            SimulatedGrbl board(ServiceMachine::board_options(1.0));
            const TempDir dir("stalled-tab-bench");
            const auto driver = start_trusted_driver(dir);
            const std::filesystem::path log = driver->log_folder() / "native-driver.log";

            auto owner = logged_in_client(driver->port(), "bench-stalled-tab", receive_buffer);
            std::string client;
            poll_until([&] { return !(client = last_login_client(log)).empty(); }, 30s);
            register_and_connect(*owner, board.device_path());
            send_frame(*owner, client_frame(0x2, std::string(1, '\x01') + program()));
            if (reply_of(*owner, "GCODE_FILE_SAVED")["code"] != "23000001") throw std::runtime_error("upload");

            send_text(*owner, R"({"action":"carve"})");
            if (reply_of(*owner, "DEVICE_CONTROL_CARVE")["code"] != "23300001") throw std::runtime_error("carve");
            // From here on the tab reads nothing.
            const auto stalled = Clock::now();
            const std::size_t lines_before = board.snapshot().lines_received;
            bool closed = false;
            poll_until([&] {
                closed = closed_in_log(log, client);
                return closed || board.snapshot().lines_received - lines_before >= static_cast<std::size_t>(kLines);
            }, std::chrono::minutes(10));
            const double seconds = std::chrono::duration<double>(Clock::now() - stalled).count();
            const double lines = static_cast<double>(board.snapshot().lines_received - lines_before);
            state.counters["seconds_to_close"] = seconds;
            state.counters["closed"] = closed ? 1 : 0;
            state.counters["lines_per_s"] = lines / seconds;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_StalledTabDuringCarve)->Arg(0)->Arg(4096)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return palvorin::bench::run_service_benchmarks(argc, argv); }

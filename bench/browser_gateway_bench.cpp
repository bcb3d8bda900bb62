// The browser gateway driving the simulated board (115200 baud, an accepted
// device name) through the real palvorin-driver --serve, beside the same
// work done without the service, on the same board in the same run:
//  - jog latency: from the browser's "jog" message to the "$J=" line at the
//    board (median and 99th percentile, ms), beside VeskMachineControls::jog
//    called in-process (goal: median at most 5 ms above it, p99 at most 10);
//  - link utilization of a 4,000-line carve: job bytes at the board over the
//    time from the first to the last job line there, over 11,520 B/s, with the
//    owner's browser taking every event and seven more browsers connected,
//    beside `palvorin-driver --run` of the same file (goal: at least 0.98).
// Logins go to a local HTTPS stub whose throwaway authority the program adds
// to libcurl's default store in a private mount namespace (root needed).
// PALVORIN_GATEWAY_BENCH_LINES sets the carve length (default 4000).
#include "controller/cnc_controller.hpp"
#include "session/machine_controller.hpp"
#include "session/vesk_machine_controls.hpp"

#include "support/child_process.hpp"
#include "support/driver_service.hpp"
#include "support/https_stub.hpp"
#include "support/percentile.hpp"
#include "support/poll_until.hpp"
#include "support/scoped_env.hpp"
#include "support/service_machine.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_validator.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "service_clients.hpp"
#include "trusted_service.hpp"
#include "stream_program.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace palvorin::bench;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kJogs = 200;
// Client 0 is the owner that drives the machine; clients 1 to 7 are the visitors.
constexpr int kBrowsers = 8;

// Asks the service anew on each call and blocks until the reply comes. A flag absent from the
// reply counts as not allowed.
bool controls_allow(RawClient& owner, const std::string& flag) {
    send_text(owner, R"({"action":"machineControlResult"})");
    return reply_of(owner, "MACHINE_CONTROL_RESULT")["data"]["controls"].value(flag, false);
}

// ---- Jog latency ------------------------------------------------------------------

// Waits until the board has received more than `lines` non-empty lines.
bool board_took_line(SimulatedGrbl& board, std::size_t lines) {
    // The comparison is strict, so callers must read the baseline count before they send the jog.
    // After 10 s without a new line the result is false.
    return board.wait_until([&] { return board.snapshot().lines_received > lines; }, 10s);
}

// Plays the service's part in-process: a second thread ticks the machine every 5 ms while this one
// issues jogs. Both go through `lock`, because they share `machine` and `controls`.
std::vector<double> facade_jogs(SimulatedGrbl& board) {
    MachineController machine;
    VeskMachineControls controls(machine);
    // Runs before the ticking thread exists, so it needs no lock.
    if (!machine.native()->Connect(board.device_path(), 115200)) throw std::runtime_error("facade connect");
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::thread loop([&] {
        while (!stop) {
            {
                // The inner block ends before the sleep, which frees the lock for the jogging
                // thread between two ticks.
                const std::lock_guard guard(lock);
                machine.tick(Clock::now());
                machine.drain_events();
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<double> millis;
    for (int i = 0; i < kJogs; ++i) {
        if (!poll_until([&] {
                const std::lock_guard guard(lock);
                // Both views have to agree: the controls offer a jog again and the board itself
                // has finished the previous move. Otherwise the next sample would include time
                // left over from the last jog.
                return controls.availability().jog && board.state() == "Idle";
            }, 10s)) {
            throw std::runtime_error("the machine did not come back to Idle");
        }
        const std::size_t before = board.snapshot().lines_received;
        // The clock starts before the lock is taken, so waiting for a tick in progress counts as
        // latency.
        const auto start = Clock::now();
        bool accepted = false;
        {
            const std::lock_guard guard(lock);
            // Even jogs go +0.01 and odd ones -0.01, so the 200 jogs cancel out and the position
            // does not drift.
            accepted = controls.jog(i % 2 ? -0.01f : 0.01f, 0.0f, 0.0f, 3000, Clock::now());
        }
        if (!accepted) throw std::runtime_error("facade jog refused");
        if (!board_took_line(board, before)) throw std::runtime_error("facade jog never reached the board");
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Order matters: the ticking thread must be joined before the disconnect, which is made
    // without the lock.
    stop = true;
    loop.join();
    machine.native()->Disconnect();
    return millis;
}

// The same measurement as facade_jogs, with the jog sent as a browser message to a freshly started
// driver. Login, registration and connection are finished before the first sample.
std::vector<double> service_jogs(SimulatedGrbl& board) {
    const TempDir dir("gateway-bench-jog");
    const auto driver = start_trusted_driver(dir);
    auto clients = logged_in(driver->port(), 1);
    RawClient& owner = *clients[0];
    register_and_connect(owner, board.device_path());
    std::vector<double> millis;
    for (int i = 0; i < kJogs; ++i) {
        // The board is checked first, so the service is queried only once the board reports Idle.
        if (!poll_until([&] { return board.state() == "Idle" && controls_allow(owner, "jog"); }, 10s)) {
            throw std::runtime_error("the service did not offer the jog again");
        }
        const std::size_t before = board.snapshot().lines_received;
        // Built before the clock starts, so composing the JSON is not part of the latency.
        const std::string request =
            json{{"action", "jogXYZ"}, {"x", i % 2 ? -0.01 : 0.01}, {"feedRate", 3000}}.dump();
        const auto start = Clock::now();
        send_text(owner, request);
        if (!board_took_line(board, before)) throw std::runtime_error("service jog never reached the board");
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Read after the sample is stored, so the reply's way back is not measured. Taking it here
        // also keeps replies and jogs in step.
        if (reply_of(owner, "DEVICE_CONTROL_JOG")["status"] != "success") throw std::runtime_error("jog refused");
    }
    return millis;
}

void BM_JogLatency(benchmark::State& state) {
    SimulatedGrbl board(ServiceMachine::board_options(0.001));
    std::vector<double> facade;
    std::vector<double> service;
    try {
        for (auto _ : state) {
            // The facade goes first and disconnects before it returns, which leaves the device
            // free for the driver that service_jogs starts.
            facade = facade_jogs(board);
            service = service_jogs(board);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.counters["facade_median_ms"] = percentile(facade, 0.5);
    state.counters["facade_p99_ms"] = percentile(facade, 0.99);
    state.counters["service_median_ms"] = percentile(service, 0.5);
    state.counters["service_p99_ms"] = percentile(service, 0.99);
    // This is the difference of the two medians, not the median of paired differences; jog i of
    // one run has no relation to jog i of the other.
    state.counters["median_above_ms"] = percentile(service, 0.5) - percentile(facade, 0.5);
    state.counters["p99_above_ms"] = percentile(service, 0.99) - percentile(facade, 0.99);
}
BENCHMARK(BM_JogLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Carve link utilization ----------------------------------------------------------

std::size_t carve_lines() {
    const char* text = std::getenv("PALVORIN_GATEWAY_BENCH_LINES");
    const long lines = text != nullptr ? std::atol(text) : 0;
    // Unset, non-numeric, zero, negative and 1 all fall back to 4000. The smallest length taken
    // from the environment is 2, since measuring needs a first and a different last line.
    return lines > 1 ? static_cast<std::size_t>(lines) : 4000;
}

std::string carve_program(std::size_t lines) {
    std::string program;
    // The last line gets its newline too; the search for the last line in BM_CarveLinkUtilization
    // depends on that.
    for (const std::string& line : stream_program(lines)) program += line + "\n";
    return program;
}

// When each count of non-empty lines was first seen at the board.
class LineClock {
public:
    // The thread starts inside the initializer list and uses the other members at once. They are
    // ready because thread_ is declared last.
    explicit LineClock(SimulatedGrbl& board) : board_(board), thread_([this] { run(); }) {}
    ~LineClock() {
        // The flag must be set before the join, or run() would never return. The board has to
        // outlive this object, since the thread reads it until then.
        stop_ = true;
        thread_.join();
    }
    // The first time the board held at least `lines` lines.
    Clock::time_point when(std::size_t lines) const {
        const std::lock_guard guard(mutex_);
        // Counts are stored in the order seen, and one sample can cover several lines. With
        // samples of 3 and then 7 lines, when(5) gives the time of the second sample.
        for (const auto& [at, count] : samples_) {
            if (count >= lines) return at;
        }
        // No sample reached the count: the result is the clock's epoch, not a real arrival time.
        // Callers should ask only for counts that were sampled.
        return {};
    }

private:
    void run() {
        std::size_t last = 0;
        while (!stop_) {
            // The condition does the sampling as a side effect: each time it is evaluated it
            // records a changed count. It turns true only on stop, and the 100 ms limit makes the
            // outer loop look at stop_ as well.
            board_.wait_until(
                [&] {
                    const std::size_t count = board_.snapshot().lines_received;
                    if (count != last) {
                        // Only the stored samples are shared with when(); `last` belongs to this
                        // thread and needs no lock.
                        const std::lock_guard guard(mutex_);
                        samples_.emplace_back(Clock::now(), count);
                        last = count;
                    }
                    return stop_.load();
                },
                100ms);
        }
    }

    SimulatedGrbl& board_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::size_t>> samples_;
    std::atomic<bool> stop_{false};
    // Keep this member last, so that everything run() touches is constructed before the thread
    // starts.
    std::thread thread_;
};

struct JobAtBoard {
    double seconds = 0.0;
    std::size_t bytes = 0;
    // 1.0 means the line was never idle: 115,200 bytes in 10 s at 11,520 bytes per second.
    // `seconds` must not be zero.
    double utilization() const { return static_cast<double>(bytes) / (seconds * kLinkBytesPerSecond115200); }
};

// The job's lines at the board: from the first line of `program` received
// after `received_before` lines to the last one; their bytes after the first
// line over the time between the two lines' arrival.
JobAtBoard measure(const SimulatedGrbl& board, const LineClock& clock, std::size_t received_before,
                   const std::string& first_line, const std::string& last_line) {
    const std::vector<std::string> lines = board.received_lines();
    std::size_t ordinal = 0;  // non-empty lines, as the board counts them
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Skipping empty lines keeps `ordinal` equal to the board's own count, which is what
        // LineClock recorded and what received_before was read from.
        if (lines[i].empty()) continue;
        ++ordinal;
        // The same program runs twice on one board, so lines of the earlier run must be passed
        // over or its first line would match.
        if (ordinal <= received_before) continue;
        // Lines sent between the baseline and the job, such as those of the connection, are
        // ignored until this match. The first line's own bytes are left out because its arrival
        // starts the clock.
        if (first == 0 && lines[i] == first_line) {
            first = ordinal;
            continue;
        }
        if (first != 0) {
            // The extra byte is the line end, which also crosses the link. With received_before =
            // 2 and then the first line, "G1 X5" and the last line "G1 X6", first is 3, last is 5
            // and bytes is 12.
            bytes += lines[i].size() + 1;
            // Overwritten at each match, so a last line whose text also occurs earlier in the job
            // still resolves to its final occurrence.
            if (lines[i] == last_line) last = ordinal;
        }
    }
    // Ordinals start at 1, so 0 can stand for not found.
    if (first == 0 || last == 0) throw std::runtime_error("the job's lines were not all seen at the board");
    JobAtBoard job;
    job.seconds = std::chrono::duration<double>(clock.when(last) - clock.when(first)).count();
    job.bytes = bytes;
    return job;
}

JobAtBoard run_from_command_line(SimulatedGrbl& board, const LineClock& clock, const std::filesystem::path& file,
                                 const std::string& first, const std::string& last) {
    const TempDir dir("gateway-bench-run");
    // The run's diagnostics go to its own folder, not the working directory.
    const ScopedEnv logs("DRIVER_LOG_DIR", (dir / "logs").string());
    // Taken before the child starts, so whatever the child sends ahead of the job comes after this
    // mark; measure() then looks for the job's first line.
    const std::size_t before = board.snapshot().lines_received;
    ChildProcess run({PALVORIN_DRIVER_EXE, "--run", file.string(), "--port", board.device_path(), "--baud", "115200"},
                     dir / "run.txt");
    const auto code = run.wait_for(300s);
    // An empty result, when no exit code came within the limit, also compares unequal to 0 and
    // ends up here.
    if (code != 0) throw std::runtime_error("--run failed: " + run.output());
    return measure(board, clock, before, first, last);
}

JobAtBoard run_through_service(SimulatedGrbl& board, const LineClock& clock, const std::string& program,
                               const std::string& first, const std::string& last, std::size_t& events) {
    const TempDir dir("gateway-bench-carve");
    const auto driver = start_trusted_driver(dir);
    auto clients = logged_in(driver->port(), kBrowsers);
    RawClient& owner = *clients[0];
    for (int i = 1; i < kBrowsers; ++i) {
        send_text(*clients[static_cast<std::size_t>(i)],
                  json{{"action", "registerUserInfo"}, {"userId", "bench-visitor-" + std::to_string(i)}}.dump());
    }
    register_and_connect(owner, board.device_path());
    // 0x2 is the WebSocket opcode for a binary frame. The payload is one byte of value 1 followed
    // by the program text.
    send_frame(owner, client_frame(0x2, "\x01" + program));
    // Waits for either of two message types, so a refusal ends the wait as well; anything but this
    // one code is treated as refused.
    if (until_message(owner, [](const json& m) { return m.value("type", "") == "GCODE_FILE_SAVED" ||
                                                         m.value("type", "") == "DEVICE_CONTROL_HANDLE_BINARY_FRAME"; })
            ["code"] != "23000001") {
        throw std::runtime_error("upload refused");
    }
    // The visitors take their events on a thread of their own.
    std::atomic<bool> stop{false};
    std::thread visitors([&] {
        while (!stop) {
            // Starts at 1: the owner's client is read by the main thread alone, so no client is
            // used by two threads.
            for (int i = 1; i < kBrowsers; ++i) {
                RawClient& visitor = *clients[static_cast<std::size_t>(i)];
                visitor.read_available();
                while (visitor.take_frame()) {
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // Read after connecting and uploading, so lines the board received during those steps stay out
    // of the measurement.
    const std::size_t before = board.snapshot().lines_received;
    send_text(owner, R"({"action":"carve"})");
    events = 0;
    json end;
    try {
        end = until_message(
            owner,
            [&](const json& m) {
                // Counts every message examined while waiting, including the one that ends the
                // wait. A carve can end in success, in an error, or in a refusal of the request
                // itself.
                ++events;
                const std::string type = m.value("type", "");
                return type == "CARVE_SUCCESS" || type == "CARVE_ERROR" ||
                       (type == "DEVICE_CONTROL_CARVE" && m["status"] == "error");
            },
            600s);
    } catch (...) {
        // The thread must be joined before the exception leaves, because destroying a std::thread
        // that is still joinable terminates the program.
        stop = true;
        visitors.join();
        throw;
    }
    stop = true;
    visitors.join();
    if (end["type"] != "CARVE_SUCCESS") throw std::runtime_error("carve failed: " + end.dump());
    return measure(board, clock, before, first, last);
}

void BM_CarveLinkUtilization(benchmark::State& state) {
    SimulatedGrbl board(ServiceMachine::board_options(0.0));
    // One clock spans both runs, as the board's line count carries on from one to the next.
    // Declared after the board, it is destroyed first.
    const LineClock clock(board);
    const TempDir dir("gateway-bench-file");
    const std::string program = carve_program(carve_lines());
    const auto file = dir / "carve.nc";
    write_file(file, program);
    // Must match the first line of stream_program character for character, or measure() throws.
    const std::string first = "G21 G90 G1 F6000";
    // Finds the newline before the last line by searching from just ahead of the final one. For
    // "A\nG1 X2\n", 8 characters long, rfind gives 1, so 5 characters from index 2 are taken: "G1
    // X2".
    const std::string last = program.substr(program.rfind('\n', program.size() - 2) + 1,
                                            program.size() - program.rfind('\n', program.size() - 2) - 2);
    JobAtBoard command_line;
    JobAtBoard service;
    std::size_t events = 0;
    try {
        for (auto _ : state) {
            // The command-line run has ended before the service starts, so the two never hold the
            // device at the same time.
            command_line = run_from_command_line(board, clock, file, first, last);
            service = run_through_service(board, clock, program, first, last, events);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.counters["lines"] = static_cast<double>(carve_lines());
    state.counters["job_bytes"] = static_cast<double>(service.bytes);
    state.counters["run_seconds"] = command_line.seconds;
    state.counters["service_seconds"] = service.seconds;
    state.counters["run_utilization"] = command_line.utilization();
    state.counters["service_utilization"] = service.utilization();
    // 1.0 means the service fills the link as well as the plain run does; below that, the service
    // costs throughput.
    state.counters["vs_run"] = service.utilization() / command_line.utilization();
    state.counters["owner_events"] = static_cast<double>(events);
    state.counters["overrun"] = static_cast<double>(board.snapshot().overrun_bytes);
}
// One iteration holds both runs with their set-up, so the reported time is not a carve time; the
// counters carry the results.
BENCHMARK(BM_CarveLinkUtilization)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return palvorin::bench::run_service_benchmarks(argc, argv); }

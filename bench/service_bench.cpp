// The browser service as a whole, the real palvorin-driver binary:
//  - round trip of "checkDriverVersion" and "serials" over 8 logged-in
//    connections (median and 99th percentile in microseconds), beside the
//    bare echo of WebSocketServer on a thread of its own, pausing 5 ms after
//    every pass (sleeping, as the loop did, or waiting in wait(), as it does);
//  - a 100 MiB G-code upload by one of 8 logged-in browsers: seconds until
//    its last byte went into the connection (the service has taken all of
//    it but what the sockets buffer) and until "GCODE_FILE_SAVED", beside
//    checking, normalizing and writing the same bytes in-process (goal: saved
//    within 2x of that);
//  - CPU time of the idle service over 30 s with 0 and 8 idle logged-in
//    connections, recorder on and off, beside a loop that only sleeps 5 ms,
//    as a percentage of one core; and the recorder's bytes per idle minute.
// Logins go to a local HTTPS stub whose throwaway authority the program adds
// to libcurl's default store in a private mount namespace (root needed).
// PALVORIN_BENCH_DRIVER names another palvorin-driver to measure (an earlier
// build, for a comparison in the same run of the same benchmarks).
#include "link/websocket_server.hpp"

#include "support/https_stub.hpp"
#include "support/percentile.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "support/websocket_harness.hpp"

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "direct_upload_store.hpp"
#include "service_clients.hpp"
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace palvorin::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kConnections = 8;
constexpr auto kLoopPause = 5ms;
constexpr auto kIdleWindow = 30s;
constexpr std::size_t kUploadBytes = std::size_t{100} << 20;

struct Peer {
    TempDir dir{"service-bench"};
    TestCertificates certificates = make_test_certificates(dir.path());
    HttpsStub stub{dir / "stub", {StubRoute("/validate", 200, R"({"code":200,"data":true})")}, StubMode::Tls,
                   certificates.loopback};
};

Peer& peer() {
    static Peer instance;
    return instance;
}

// The driver started with posix_spawn, so that its process id is known.
class Driver {
public:
    Driver(const std::filesystem::path& folder, bool recorder) : logs_(folder / "logs"), port_(free_port()) {
        const std::filesystem::path output = folder / "driver.txt";
        ::setenv("DRIVER_LOG_DIR", logs_.c_str(), 1);
        ::setenv("DRIVER_WS_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("DRIVER_AUTH_URL", (peer().stub.origin() + "/validate").c_str(), 1);
        ::setenv("DRIVER_SERIAL_DIAGNOSTICS", recorder ? "true" : "false", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* other = std::getenv("PALVORIN_BENCH_DRIVER");
        std::string exe = other != nullptr && *other != '\0' ? other : PALVORIN_DRIVER_EXE;
        std::string serve = "--serve";
        char* argv[] = {exe.data(), serve.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        if (!poll_until([&] { return read_file(output).find("listening at") != std::string::npos; }, 60s)) {
            throw std::runtime_error("the driver did not start: " + read_file(output));
        }
    }
    ~Driver() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& logs() const { return logs_; }

private:
    std::filesystem::path logs_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

void round_trips(benchmark::State& state, std::vector<std::unique_ptr<RawClient>>& clients,
                 const std::string& request, const std::string& expected_part) {
    std::vector<double> micros;
    std::size_t turn = 0;
    std::string reply;
    for (auto _ : state) {
        RawClient& client = *clients[turn++ % clients.size()];
        const auto start = std::chrono::steady_clock::now();
        send_text(client, request);
        reply = next_text(client).value_or("");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (reply.find(expected_part) == std::string::npos) state.SkipWithError(("wrong reply: " + reply).c_str());
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

void BM_ServiceRoundTrip(benchmark::State& state) {
    const TempDir dir("service-bench-rt");
    const Driver driver(dir.path(), true);
    auto clients = logged_in(driver.port(), kConnections);
    if (state.range(0) == 0) {
        round_trips(state, clients, R"({"action":"checkDriverVersion"})", R"("version":")");
    } else {
        round_trips(state, clients, R"({"action":"serials"})", R"("ports":)");
    }
}
BENCHMARK(BM_ServiceRoundTrip)->Arg(0)->Arg(1)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bare server: echo every text, on its own thread, pausing after every
// pass: range(0) 0 sleeps 5 ms, 1 waits at most 5 ms in wait().
void BM_BareEchoRoundTrip(benchmark::State& state) {
    WebSocketServer server;
    const std::uint16_t port = start_on_free_port(server);
    std::atomic<bool> stop{false};
    const bool waits = state.range(0) == 1;
    std::thread loop([&] {
        while (!stop) {
            for (const WebSocketEvent& event : server.poll()) {
                if (event.kind == WebSocketEvent::Kind::text) server.send_text(event.client, event.payload);
            }
            if (waits) {
                server.wait(kLoopPause);
            } else {
                std::this_thread::sleep_for(kLoopPause);
            }
        }
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(connect_client(port));
    round_trips(state, clients, R"({"action":"checkDriverVersion"})", "checkDriverVersion");
    stop = true;
    loop.join();
}
BENCHMARK(BM_BareEchoRoundTrip)->Arg(0)->Arg(1)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A G-code program of about `bytes` bytes, in lines the driver accepts.
std::string upload_program(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    text += "G21\nG90\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += "G1 X" + std::to_string(i % 200) + "." + std::to_string(i % 1000) + " Y" + std::to_string(i % 150) +
                " F1200\n";
    }
    return text;
}

void BM_ServiceUpload(benchmark::State& state) {
    const TempDir dir("service-bench-upload");
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    const Driver driver(dir.path(), false);
    auto clients = logged_in(driver.port(), kConnections);
    RawClient& uploader = *clients[0];
    send_text(uploader, R"({"action":"registerUserInfo","userId":"bench-uploader"})");
    if (next_text(uploader).value_or("").find("DEVICE_REGISTER_USER_INFO") == std::string::npos) {
        state.SkipWithError("registration failed");
        return;
    }
    const std::string program = upload_program(kUploadBytes);
    const std::string frame = client_frame(0x2, std::string(1, '\x01').append(program));
    std::vector<double> sent_seconds;
    std::vector<double> saved_seconds;
    std::vector<double> direct_seconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        send_frame(uploader, frame);
        sent_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::optional<std::string> reply;
        while ((reply = next_text(uploader, 120s)) && reply->find("GCODE_FILE_SAVED") == std::string::npos &&
               reply->find("DEVICE_CONTROL_HANDLE_BINARY_FRAME") == std::string::npos) {
        }
        if (!reply || reply->find("GCODE_FILE_SAVED") == std::string::npos) {
            state.SkipWithError(("upload not saved: " + reply.value_or("nothing")).c_str());
            return;
        }
        saved_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        direct_seconds.push_back(direct_store_seconds(program, dir / "direct"));
    }
    for (const auto& [name, seconds] : {std::pair{"sent", &sent_seconds}, std::pair{"saved", &saved_seconds},
                                        std::pair{"direct", &direct_seconds}}) {
        state.counters[std::string(name) + "_min_s"] = percentile(*seconds, 0.0);
        state.counters[std::string(name) + "_median_s"] = percentile(*seconds, 0.5);
        state.counters[std::string(name) + "_max_s"] = percentile(*seconds, 1.0);
    }
}
BENCHMARK(BM_ServiceUpload)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uintmax_t recorder_bytes(const std::filesystem::path& logs) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
        if (entry.is_regular_file() && entry.path().filename() != "native-driver.log") bytes += entry.file_size();
    }
    return bytes;
}

// Arguments: idle connections, recorder on (1) or off (0).
void BM_ServiceIdle(benchmark::State& state) {
    const TempDir dir("service-bench-idle");
    const Driver driver(dir.path(), state.range(1) == 1);
    auto clients = logged_in(driver.port(), static_cast<int>(state.range(0)));
    std::this_thread::sleep_for(1s);  // let start-up and logins settle
    double percent = 0;
    std::uintmax_t recorded = 0;
    for (auto _ : state) {
        const double cpu = cpu_seconds(driver.pid());
        const std::uintmax_t bytes = recorder_bytes(driver.logs());
        std::this_thread::sleep_for(kIdleWindow);
        percent = 100.0 * (cpu_seconds(driver.pid()) - cpu) / std::chrono::duration<double>(kIdleWindow).count();
        recorded = recorder_bytes(driver.logs()) - bytes;
    }
    state.counters["cpu_percent"] = percent;
    state.counters["recorder_bytes_per_min"] =
        static_cast<double>(recorded) * 60.0 / std::chrono::duration<double>(kIdleWindow).count();
}
BENCHMARK(BM_ServiceIdle)->Args({0, 1})->Args({8, 1})->Args({0, 0})->Args({8, 0})->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

// A thread that only sleeps 5 ms, measured the same way.
void BM_SleepLoopIdle(benchmark::State& state) {
    std::atomic<bool> stop{false};
    double percent = 0;
    for (auto _ : state) {
        rusage before{};
        std::thread loop([&] {
            while (!stop) std::this_thread::sleep_for(kLoopPause);
        });
        ::getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(kIdleWindow);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        stop = true;
        loop.join();
        const auto seconds = [](const rusage& usage) {
            return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        };
        percent = 100.0 * (seconds(after) - seconds(before)) / std::chrono::duration<double>(kIdleWindow).count();
    }
    state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_SleepLoopIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return palvorin::bench::run_benchmarks(
        argc, argv, [] { trust_in_default_bundle(peer().certificates.ca_file, peer().dir.path()); });
}

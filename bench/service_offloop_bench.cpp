// Heavy work of one browser tab against everybody else's, through the real
// palvorin-driver --serve (each figure beside its reference in the same run):
//  - BM_PingDuringUpload: tab 0 (Python websockets) uploads 100 MiB of G-code
//    while tab 1 sends "ping" after "ping": the round trips while the upload
//    is received, checked and written (median, 99th percentile, worst, ms),
//    beside the same tab's round trips with the service idle; the time from
//    the upload's first byte to "GCODE_FILE_SAVED" beside normalizing,
//    checking and writing the same bytes in-process; the service's resident
//    memory before and after the upload. Goals: p99 <= 50 ms, worst <= 250
//    ms, saved within 2x the direct time, resident within 10 MiB of before.
//  - BM_PingDuringResultStore: a toolpath result of two 100 MiB outputs
//    (scripted cloud on loopback) is downloaded, checked, written and sent to
//    tab 0 while tab 1 pings; same figures and goals for the pings.
//  - BM_CancelDuringBatchAnalysis: the owner's "cancel" of a running carve,
//    from its message to the stop's first real-time byte at the simulated
//    board, while another tab's 100 MiB batch file is analysed, beside the
//    same cancel with the service idle. Goal: within 100 ms.
//  - BM_PingDuringCheckpoint: a 100 MiB job on the simulated board is saved
//    ("saveCheckpoint": its checks, the job read again, the checkpoint and
//    the copy written), recovered and entered again (its "carve": the files
//    checked, the tool brought back, the rest loaded and started) while
//    another tab pings: the round trips during the save ("busy_") and
//    during the entry ("entry_"), beside the idle ones. Argument 0: the job's 100 MiB are mostly
//    one comment (what is measured is the reading and hashing); 1: they are
//    all program lines (the rest is loaded into the controller as a carve
//    loads it). Goal: worst <= 250 ms while the files are read and hashed.
//  - BM_PingDuringCarveLoad: the owner carves a 100 MiB program (5 million
//    lines) on the simulated board while another tab pings: the round trips
//    from the carve request to its reply (the program read, checked and
//    estimated, then installed and started), beside the idle ones, and the
//    time to that reply. Goal: worst <= 250 ms.
//  - BM_PingDuringCheckpointClear: "clearCheckpoint" of a checkpoint of about
//    15 MiB in its earlier form, which names two programs of 50 MiB without
//    their hashes (loading it reads and hashes both), while another tab
//    pings: the round trips until the reply ("busy_"), beside the idle ones,
//    and the time to the reply. Goal: worst <= 250 ms.
// Logins go to a local HTTPS stub whose throwaway authority the program adds
// to libcurl's default store in a private mount namespace (root needed).
#include "base/fingerprint.hpp"

#include "support/browser_pool.hpp"
#include "support/percentile.hpp"
#include "support/poll_until.hpp"
#include "support/service_machine.hpp"
#include "support/simulated_grbl.hpp"
#include "support/temp_dir.hpp"
#include "support/toolpath_cloud.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "cutting_program.hpp"
#include "direct_upload_store.hpp"
#include "process_memory.hpp"
#include "service_clients.hpp"
#include "trusted_service.hpp"
#include "upload_frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

using namespace palvorin::driver;
using namespace palvorin::test;
using namespace palvorin::bench;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kProgramBytes = std::size_t{100} << 20;
constexpr int kIdlePings = 200;
constexpr auto kPingGap = 2ms;
constexpr int kCancelRounds = 3;

double resident_mib(pid_t pid) { return static_cast<double>(status_bytes("VmRSS", pid)) / kMiB; }

// One "ping" to "pong" round trip in milliseconds; other texts are skipped.
double ping(RawClient& client) {
    const auto start = Clock::now();
    send_text(client, "ping");
    for (;;) {
        const std::optional<std::string> text = next_text(client, 30s);
        if (!text) throw std::runtime_error("no pong within 30 s");
        if (*text == "pong") return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
}

std::vector<double> pings_while(RawClient& client, const std::function<bool()>& busy) {
    std::vector<double> millis;
    while (busy()) {
        millis.push_back(ping(client));
        std::this_thread::sleep_for(kPingGap);
    }
    return millis;
}

std::vector<double> idle_pings(RawClient& client) {
    int left = kIdlePings;
    return pings_while(client, [&] { return left-- > 0; });
}

// A tab that works (Python websockets, logged in and registered as `user`)
// and a raw tab that pings, with the pinging tab's round trips while the
// service is idle and the service's resident memory then.
struct Tabs {
    Tabs(DriverService& driver, const std::filesystem::path& folder, const std::string& user)
        : pool(folder, driver.url(), 1) {
        if (!pool.wait_connected() || !pool.login(0, user + "-token", user)) {
            throw std::runtime_error("the working tab did not log in: " + pool.output());
        }
        pinger = std::move(logged_in(driver.port(), 1)[0]);
        idle = idle_pings(*pinger);
        resident_before = resident_mib(driver.process().pid());
    }

    BrowserPool pool;
    std::unique_ptr<RawClient> pinger;
    std::vector<double> idle;
    double resident_before = 0;
};

void ping_counters(benchmark::State& state, const std::vector<double>& idle, const std::vector<double>& busy) {
    if (idle.empty() || busy.empty()) {
        state.SkipWithError("no round trips");
        return;
    }
    state.counters["idle_p50_ms"] = percentile(idle, 0.5);
    state.counters["idle_p99_ms"] = percentile(idle, 0.99);
    state.counters["busy_pings"] = static_cast<double>(busy.size());
    state.counters["busy_p50_ms"] = percentile(busy, 0.5);
    state.counters["busy_p99_ms"] = percentile(busy, 0.99);
    state.counters["busy_max_ms"] = *std::max_element(busy.begin(), busy.end());
}

// The time `client` of the pool received its first message after `skip`
// that satisfies `match`; waits for it.
std::optional<Clock::time_point> received_at(const BrowserPool& pool, int client, std::size_t skip,
                                             const std::function<bool(const json&)>& match,
                                             std::chrono::milliseconds timeout = 300s) {
    std::optional<Clock::time_point> at;
    poll_until([&] {
        const std::vector<BrowserMessage> messages = pool.received(client);
        for (std::size_t i = skip; i < messages.size(); ++i) {
            if (messages[i].message.is_object() && match(messages[i].message)) {
                at = messages[i].at;
                return true;
            }
        }
        return pool.close_of(client).has_value();
    }, timeout);
    return at;
}

bool of_type(const json& message, const std::string& type) { return message.value("type", "") == type; }

// ---- Upload ---------------------------------------------------------------------------

void BM_PingDuringUpload(benchmark::State& state) {
    try {
        for (auto _ : state) {
            const TempDir dir("offloop-bench-upload");
            const auto driver = start_trusted_driver(dir);
            Tabs tabs(*driver, dir / "pool", "bench-uploader");
            BrowserPool& pool = tabs.pool;

            const std::string program = cutting_program(kProgramBytes, 1);
            const std::size_t skip = pool.count(0);
            std::atomic<bool> saved{false};
            std::optional<Clock::time_point> saved_at;
            const auto sent_at = Clock::now();
            pool.send_binary(0, "\x01" + program);
            json reply;
            std::thread watcher([&] {
                saved_at = received_at(pool, 0, skip, [&](const json& m) {
                    if (!of_type(m, "GCODE_FILE_SAVED") && !of_type(m, "DEVICE_CONTROL_HANDLE_BINARY_FRAME")) {
                        return false;
                    }
                    reply = m;
                    return true;
                });
                saved = true;
            });
            const std::vector<double> busy = pings_while(*tabs.pinger, [&] { return !saved.load(); });
            watcher.join();
            if (!saved_at || reply["code"] != "23000001") throw std::runtime_error("upload: " + reply.dump());
            // A few more round trips, then the memory the stored upload costs.
            for (int i = 0; i < 20; ++i) ping(*tabs.pinger);
            const double resident_after = resident_mib(driver->process().pid());
            const double direct = direct_store_seconds(program, dir / "direct");

            ping_counters(state, tabs.idle, busy);
            const double saved_s = std::chrono::duration<double>(*saved_at - sent_at).count();
            state.counters["saved_s"] = saved_s;
            state.counters["direct_s"] = direct;
            state.counters["vs_direct"] = saved_s / direct;
            state.counters["rss_before_MiB"] = tabs.resident_before;
            state.counters["rss_after_MiB"] = resident_after;
            state.counters["rss_growth_MiB"] = resident_after - tabs.resident_before;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PingDuringUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Toolpath result -------------------------------------------------------------------

std::string job_path(const std::string& job) { return "/v1/jobs/" + job; }

json cloud_output(int tool, const std::string& type, const std::string& job, const std::string& content) {
    return json{{"toolId", tool},
                {"fileType", type},
                {"url", job_path(job) + "/files/" + std::to_string(tool)},
                {"bytes", content.size()},
                {"sha256", fingerprint_job(content)}};
}

std::vector<CloudRoute> result_job(const std::string& job, const std::filesystem::path& rough_file,
                                   const std::string& rough, const std::filesystem::path& finish_file,
                                   const std::string& finish) {
    const json outputs = json::array({cloud_output(1, "roughing", job, rough), cloud_output(2, "finishing", job, finish)});
    return {
        {"POST", "/v1/jobs/reserve",
         {cloud_json(202, {{"jobId", job}, {"state", "queued"}, {"progress", 0}, {"uploadRequired", true},
                           {"uploadReady", true}, {"uploadUrl", job_path(job) + "/input"}})}},
        {"PUT", job_path(job) + "/input", {cloud_json(202, {{"jobId", job}, {"state", "queued"}, {"progress", 5}})}},
        {"GET", job_path(job),
         {cloud_json(200, {{"jobId", job}, {"state", "running"}, {"progress", 40}, {"retryAfterMs", 50}}),
          cloud_json(200, {{"jobId", job}, {"state", "succeeded"}, {"progress", 100}, {"outputs", outputs}})}},
        {"GET", job_path(job) + "/files/1", {cloud_file(200, rough_file)}},
        {"GET", job_path(job) + "/files/2", {cloud_file(200, finish_file)}},
        {"DELETE", job_path(job), {cloud_text(404, "")}},
    };
}

void BM_PingDuringResultStore(benchmark::State& state) {
    try {
        for (auto _ : state) {
            const TempDir dir("offloop-bench-result");
            const std::string rough = cutting_program(kProgramBytes, 1);
            const std::string finish = cutting_program(kProgramBytes, 2);
            write_file(dir / "rough.nc", rough);
            write_file(dir / "finish.nc", finish);
            ToolpathCloud cloud(dir / "cloud", result_job("bench-job", dir / "rough.nc", rough, dir / "finish.nc", finish));
            const auto driver = start_trusted_driver(dir, {{"DRIVER_TOOLPATH_URL", cloud.origin()}});
            Tabs tabs(*driver, dir / "pool", "bench-maker");
            BrowserPool& pool = tabs.pool;

            const std::size_t skip = pool.count(0);
            std::atomic<bool> stored{false};
            std::optional<Clock::time_point> stored_at;
            const auto sent_at = Clock::now();
            pool.send_binary(0, upload_frame(0, {{"fileId", "bench-part"}, {"firstToolDiameter", 3.175},
                                             {"secondToolDiameter", 1}}, "<svg/>"));
            std::thread watcher([&] {
                int saved = 0;
                stored_at = received_at(pool, 0, skip, [&](const json& m) {
                    if (m.value("status", "") == "error") return true;
                    return of_type(m, "GCODE_FILE_SAVED") && ++saved == 2;
                });
                poll_until([&] { return pool.binaries(0).size() >= 2; }, 300s);
                stored = true;
            });
            const std::vector<double> busy = pings_while(*tabs.pinger, [&] { return !stored.load(); });
            watcher.join();
            if (!stored_at || pool.binaries(0).size() < 2) throw std::runtime_error("result: " + pool.output());
            for (const json& message : pool.of_type(0, "DEVICE_CONTROL_HANDLE_SVG")) {
                throw std::runtime_error("generation failed: " + message.dump());
            }

            for (int i = 0; i < 20; ++i) ping(*tabs.pinger);
            ping_counters(state, tabs.idle, busy);
            state.counters["rss_growth_MiB"] = resident_mib(driver->process().pid()) - tabs.resident_before;
            state.counters["stored_s"] = std::chrono::duration<double>(*stored_at - sent_at).count();
            state.counters["binary_MB"] = static_cast<double>(pool.binaries(0)[0] + pool.binaries(0)[1]) / 1e6;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PingDuringResultStore)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Cancel ------------------------------------------------------------------------------

// Whether the board received the stop's feed hold or reset after the first `seen` real-time bytes.
bool stop_arrived(const SimulatedGrbl& board, std::size_t seen) {
    const std::vector<std::uint8_t> bytes = board.realtime_bytes();
    return std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(seen, bytes.size())), bytes.end(),
                       [](std::uint8_t byte) { return byte == '!' || byte == 0x18; });
}

// Batch frames (kind 6) the service log names so far.
std::size_t batch_frames_logged(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::size_t frames = 0;
    for (std::string line; std::getline(in, line);) frames += line.find(" binary bytes=") != std::string::npos &&
                                                              line.ends_with(" opcode=6");
    return frames;
}

// Starts the carve, cancels it (while the batch tab's upload is analysed
// when `loaded`) and returns the milliseconds from the cancel to the stop
// at the board; `overlapped` tells whether the analysis was still running.
double cancel_round(SimulatedGrbl& board, RawClient& owner, BrowserPool* batch, const std::filesystem::path& log,
                    const std::string& batch_bytes, bool& overlapped) {
    // The machine takes a program once its session has settled after the
    // connect or the last stop.
    json carve;
    poll_until([&] {
        send_text(owner, R"({"action":"carve"})");
        carve = reply_of(owner, "DEVICE_CONTROL_CARVE");
        return carve["code"] == "23300001";
    }, 30s);
    if (carve["code"] != "23300001") throw std::runtime_error("carve: " + carve.dump());
    if (!board.wait_until([&] { return board.state() == "Run"; }, 30s)) throw std::runtime_error("the job did not run");
    std::size_t skip = 0;
    if (batch) {
        // The frame is complete once the service logs it; its analysis follows.
        const std::size_t before = batch_frames_logged(log);
        skip = batch->count(0);
        batch->send_binary(0, batch_bytes);
        if (!poll_until([&] { return batch_frames_logged(log) > before; }, 120s)) {
            throw std::runtime_error("the batch file never arrived");
        }
    }
    const std::size_t seen = board.realtime_bytes().size();
    const auto start = Clock::now();
    send_text(owner, R"({"action":"cancel"})");
    if (!board.wait_until([&] { return stop_arrived(board, seen); }, 30s)) throw std::runtime_error("no stop");
    const auto stopped = Clock::now();
    const double millis = std::chrono::duration<double, std::milli>(stopped - start).count();
    const json done = until_message(owner, [](const json& m) {
        return of_type(m, "DEVICE_CONTROL_CARVE_CANCEL") && m["data"].value("terminal", false);
    });
    if (done["data"]["machineState"] == "ALARM") {
        send_text(owner, R"({"action":"unlock"})");
        until_message(owner, [](const json& m) {
            return of_type(m, "DEVICE_CONTROL_UNLOCK") && m["data"].value("terminal", false);
        });
    }
    if (batch) {
        json reply;
        const auto saved = received_at(*batch, 0, skip, [&](const json& m) {
            reply = m;
            return of_type(m, "GCODE_BATCH_FILE_SAVED") || of_type(m, "GCODE_BATCH_ERROR");
        });
        if (!saved || reply["code"] != "23500002") throw std::runtime_error("batch file: " + reply.dump());
        // The stop reached the board while the file was still being analysed.
        overlapped = *saved > stopped;
    }
    // Ready for the next carve.
    if (!board.wait_until([&] { return board.state() == "Idle"; }, 30s)) throw std::runtime_error("not idle");
    return millis;
}

void BM_CancelDuringBatchAnalysis(benchmark::State& state) {
    try {
        for (auto _ : state) {
            SimulatedGrbl board(ServiceMachine::board_options(0.1));
            const TempDir dir("offloop-bench-cancel");
            const auto driver = start_trusted_driver(dir);
            auto owner = std::move(logged_in(driver->port(), 1)[0]);
            register_and_connect(*owner, board.device_path());
            send_frame(*owner, client_frame(0x2, "\x01G21\nG90\nG1 X200 Y150 F100\nG1 X0 Y0 F100\n"));
            if (reply_of(*owner, "GCODE_FILE_SAVED")["code"] != "23000001") throw std::runtime_error("upload");

            BrowserPool batch(dir / "pool", driver->url(), 1);
            if (!batch.wait_connected() || !batch.login(0, "bench-batch-token", "bench-batch")) {
                throw std::runtime_error("the batch tab did not log in: " + batch.output());
            }
            const std::string frame =
                upload_frame(6, {{"batchId", "bench-batch"}, {"fileId", "bench-file"}}, cutting_program(kProgramBytes, 3));
            const std::filesystem::path log = driver->log_folder() / "native-driver.log";
            std::vector<double> idle;
            std::vector<double> loaded;
            int overlapped = 0;
            for (int round = 0; round < kCancelRounds; ++round) {
                // The batch tab says it is alive (the service closes silent ones).
                batch.send(0, std::string("ping"));
                bool unused = false;
                idle.push_back(cancel_round(board, *owner, nullptr, log, frame, unused));
                bool during = false;
                batch.send(0, std::string("ping"));
                loaded.push_back(cancel_round(board, *owner, &batch, log, frame, during));
                overlapped += during ? 1 : 0;
            }
            state.counters["idle_median_ms"] = percentile(idle, 0.5);
            state.counters["idle_max_ms"] = *std::max_element(idle.begin(), idle.end());
            state.counters["loaded_min_ms"] = *std::min_element(loaded.begin(), loaded.end());
            state.counters["loaded_median_ms"] = percentile(loaded, 0.5);
            state.counters["loaded_max_ms"] = *std::max_element(loaded.begin(), loaded.end());
            state.counters["overlapped"] = overlapped;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_CancelDuringBatchAnalysis)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Checkpoint --------------------------------------------------------------------------

// A job of about `bytes` that runs for minutes on the board: strokes at
// 60 mm/min, then either one long comment or a cutting program.
std::string checkpoint_job(std::size_t bytes, bool code) {
    std::string text = "G21\nG90\nG0 Z5\nG0 X0 Y0\nM3 S10000\nG1 Z-1 F300\n";
    for (int i = 1; i <= 2400; ++i) {
        text += "G1 X" + std::to_string(i / 2) + (i % 2 == 0 ? ".0" : ".5") + " Y" + (i % 2 == 0 ? "0" : "0.4") +
                " F60\n";
    }
    if (code) return text + cutting_program(bytes - text.size(), 4);
    const std::string comment = "; " + std::string(1022, '-') + "\n";
    text.reserve(bytes + comment.size());
    while (text.size() < bytes) text += comment;
    return text;
}

bool final_reply_of(const json& message, const std::string& type) {
    return of_type(message, type) && message.value("status", "") != "event";
}

// Sends `request` from `owner` and pings on `pinger` until the owner's final
// reply of `type`; the round trips, and that reply in `reply`.
std::vector<double> pings_until_reply(RawClient& owner, RawClient& pinger, const json& request,
                                      const std::string& type, json& reply) {
    send_text(owner, request.dump());
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread watcher([&] {
        try {
            reply = until_message(owner, [&](const json& m) { return final_reply_of(m, type); }, 300s);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    std::vector<double> busy;
    try {
        busy = pings_while(pinger, [&] { return !done.load(); });
    } catch (...) {
        watcher.join();
        throw;
    }
    watcher.join();
    if (failure) std::rethrow_exception(failure);
    return busy;
}

// The simulated board connected by an owner's tab whose task file is
// `program` (sent as one frame), and another tab that pings, with its round
// trips before the upload.
struct BoardTabs {
    BoardTabs(const char* folder, const std::string& program)
        : board(ServiceMachine::board_options(0.05)),
          dir(folder),
          driver(start_trusted_driver(dir)),
          clients(logged_in(driver->port(), 2)),
          owner(*clients[0]),
          pinger(*clients[1]) {
        register_and_connect(owner, board.device_path());
        idle = idle_pings(pinger);
        std::string frame(1, '\x01');
        frame += program;
        send_frame(owner, client_frame(0x2, frame));
        std::string().swap(frame);
        const json stored = until_message(owner, [](const json& m) {
            return of_type(m, "GCODE_FILE_SAVED") || of_type(m, "DEVICE_CONTROL_HANDLE_BINARY_FRAME");
        }, 300s);
        if (stored["code"] != "23000001") throw std::runtime_error("upload: " + stored.dump());
    }

    SimulatedGrbl board;
    TempDir dir;
    std::unique_ptr<DriverService> driver;
    std::vector<std::unique_ptr<RawClient>> clients;
    RawClient& owner;
    RawClient& pinger;
    std::vector<double> idle;
};

void BM_PingDuringCheckpoint(benchmark::State& state) {
    const bool code = state.range(0) != 0;
    try {
        for (auto _ : state) {
            BoardTabs tabs("offloop-bench-checkpoint", checkpoint_job(kProgramBytes, code));
            SimulatedGrbl& board = tabs.board;
            RawClient& owner = tabs.owner;
            RawClient& pinger = tabs.pinger;
            send_text(owner, R"({"action":"carve"})");
            const json carve =
                until_message(owner, [](const json& m) { return final_reply_of(m, "DEVICE_CONTROL_CARVE"); }, 300s);
            if (carve["code"] != "23300001") throw std::runtime_error("carve: " + carve.dump());
            if (!board.wait_until([&] { return board.snapshot().completed_moves > 20; }, 60s)) {
                throw std::runtime_error("the job did not run");
            }

            json reply;
            const std::vector<double> saving = pings_until_reply(owner, pinger, {{"action", "saveCheckpoint"}},
                                                                 "DEVICE_CONTROL_SAVE_CHECKPOINT", reply);
            if (reply["code"] != "23300010") throw std::runtime_error("save: " + reply.dump());
            send_text(owner, R"({"action":"recoverCheckpoint"})");
            reply = until_message(
                owner, [](const json& m) { return final_reply_of(m, "DEVICE_CONTROL_RECOVER_CHECKPOINT"); }, 300s);
            if (reply["code"] != "23300009") throw std::runtime_error("recover: " + reply.dump());
            const std::vector<double> entering =
                pings_until_reply(owner, pinger, {{"action", "carve"}}, "DEVICE_CONTROL_CARVE", reply);
            if (reply["code"] != "23300001") throw std::runtime_error("entry: " + reply.dump());
            send_text(owner, R"({"action":"cancel"})");
            until_message(owner, [](const json& m) {
                return of_type(m, "DEVICE_CONTROL_CARVE_CANCEL") && m["data"].value("terminal", false);
            }, 60s);

            ping_counters(state, tabs.idle, saving);
            state.counters["entry_pings"] = static_cast<double>(entering.size());
            state.counters["entry_p50_ms"] = percentile(entering, 0.5);
            state.counters["entry_p99_ms"] = percentile(entering, 0.99);
            state.counters["entry_max_ms"] = *std::max_element(entering.begin(), entering.end());
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PingDuringCheckpoint)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The service's checkpoint under the home of `dir`: about 15 MiB of JSON in
// the earlier form, saved by "bench-owner", naming two programs of 50 MiB.
std::filesystem::path large_earlier_checkpoint(const TempDir& dir) {
    const std::filesystem::path folder = dir / "home" / ".Corvatile-Driver";
    std::filesystem::create_directories(folder);
    const std::filesystem::path rough = folder / "rough.nc";
    const std::filesystem::path finish = folder / "finish.nc";
    write_file(rough, cutting_program(kProgramBytes / 2, 5));
    write_file(finish, cutting_program(kProgramBytes / 2, 6));
    json remarks = json::array();
    const std::string remark = "[G54:0.000,0.000,0.000]";
    for (std::size_t bytes = 0; bytes < 15'000'000; bytes += remark.size() + 3) remarks.push_back(remark);
    const json document{{"version", 1},
                        {"originalFileName", rough.string()},
                        {"fileHash", "0"},
                        {"fileSize", 0},
                        {"sessionMetadata", {{"activeFileType", "roughing"},
                                             {"savedByUserId", "bench-owner"},
                                             {"roughingGcodeFile", rough.string()},
                                             {"finishingGcodeFile", finish.string()}}},
                        {"remarks", std::move(remarks)}};
    const std::filesystem::path file = folder / "checkpoint-current.json";
    write_file(file, document.dump());
    return file;
}

void BM_PingDuringCheckpointClear(benchmark::State& state) {
    try {
        for (auto _ : state) {
            const TempDir dir("offloop-bench-clear");
            const auto driver = start_trusted_driver(dir);
            auto clients = logged_in(driver->port(), 2);
            RawClient& owner = *clients[0];
            RawClient& pinger = *clients[1];
            send_text(owner, R"({"action":"registerUserInfo","userId":"bench-owner"})");
            if (reply_of(owner, "DEVICE_REGISTER_USER_INFO")["status"] != "success") {
                throw std::runtime_error("registration");
            }
            const std::vector<double> idle = idle_pings(pinger);
            const std::filesystem::path file = large_earlier_checkpoint(dir);

            json reply;
            const auto sent_at = Clock::now();
            const std::vector<double> clearing = pings_until_reply(owner, pinger, {{"action", "clearCheckpoint"}},
                                                                   "DEVICE_CONTROL_CLEAR_CHECKPOINT", reply);
            const double cleared_s = std::chrono::duration<double>(Clock::now() - sent_at).count();
            if (reply["code"] != "23300011") throw std::runtime_error("clear: " + reply.dump());
            if (std::filesystem::exists(file)) throw std::runtime_error("the checkpoint was not deleted");

            ping_counters(state, idle, clearing);
            state.counters["cleared_s"] = cleared_s;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PingDuringCheckpointClear)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- Carve ------------------------------------------------------------------------------

void BM_PingDuringCarveLoad(benchmark::State& state) {
    try {
        for (auto _ : state) {
            BoardTabs tabs("offloop-bench-carve", cutting_program(kProgramBytes, 5));
            RawClient& owner = tabs.owner;
            json reply;
            const auto sent_at = Clock::now();
            const std::vector<double> loading =
                pings_until_reply(owner, tabs.pinger, {{"action", "carve"}}, "DEVICE_CONTROL_CARVE", reply);
            const double started_s = std::chrono::duration<double>(Clock::now() - sent_at).count();
            if (reply["code"] != "23300001") throw std::runtime_error("carve: " + reply.dump());
            send_text(owner, R"({"action":"cancel"})");
            until_message(owner, [](const json& m) {
                return of_type(m, "DEVICE_CONTROL_CARVE_CANCEL") && m["data"].value("terminal", false);
            }, 60s);

            ping_counters(state, tabs.idle, loading);
            state.counters["started_s"] = started_s;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PingDuringCarveLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return palvorin::bench::run_service_benchmarks(argc, argv); }

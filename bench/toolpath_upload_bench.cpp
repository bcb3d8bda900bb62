// A 100 MiB STL from a loopback WebSocket client to the request the toolpath
// service accepts: in 256 chunk messages, and as one whole message, through
// the server's poll and the gateway as the service loop runs them (back to
// back, without the loop's 5 ms pause). Counters: the peak growth of the
// process's resident memory over the input size.
#include "gateway_rig.hpp"

#include "support/websocket_harness.hpp"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

using namespace palvorin;
using nlohmann::json;

namespace {

// The size of the model that goes through the whole path: model() makes it, the benchmark frames
// it as one or several messages, a writer thread sends them over the Browser's socket, and the
// main thread runs the rig's passes until the cloud side holds an accepted request.
constexpr std::size_t kInputBytes = std::size_t{100} << 20;
constexpr std::size_t kChunks = 256;

const std::string& model() {
    // Made once, on first use, from a fixed seed, so both message layouts carry the same bytes.
    static const std::string bytes = [] {
        std::string data(kInputBytes, '\0');
        std::mt19937_64 rng(11);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const auto v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        return data;
    }();
    return bytes;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A logged-in browser on loopback whose replies a thread reads and drops.
class Browser {
public:
    // Must run on the thread that drives the rig: after sending the upgrade and the login it runs
    // passes itself until the success code has come back, since the server answers only while it
    // is polled.
    Browser(bench::GatewayRig& rig, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = test::loopback_address(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Started before the first request, so replies are drained from the start and cannot fill
        // the socket buffers and hold up the server.
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                const std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                // Above 65,536 bytes just the last 1024 are kept, so this text adds next to
                // nothing to the measured memory.
                if (seen_.size() > 1 << 16) seen_.erase(0, seen_.size() - 1024);
            }
        });
        write_all(fd_, test::upgrade_request());
        write_all(fd_, test::client_frame(0x1, json{{"type", "auth"}, {"token", "bench-token-5c1"}}.dump()));
        while (!saw(R"("code":"20000001")")) rig.pass();
    }
    ~Browser() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown ends the reader's recv. Joining before the close keeps the descriptor
        // number from being reused under a thread still reading it.
        reader_.join();
        ::close(fd_);
    }
    bool saw(const std::string& text) {
        const std::lock_guard lock(mutex_);
        return seen_.find(text) != std::string::npos;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
};

// range(0): 1 whole message, 256 chunk messages.
void BM_StlToAcceptedRequest(benchmark::State& state) {
    const auto chunks = static_cast<std::size_t>(state.range(0));
    const std::string& input = model();
    const json config = {{"fileId", "bench-model"}, {"firstToolDiameter", 3.175}};
    std::vector<std::string> messages;
    if (chunks == 1) {
        messages.push_back(test::client_frame(0x2, bench::upload_frame(3, config, input)));
    } else {
        // 104,857,600 / 256 = 409,600 bytes a chunk with nothing left over. A count that does not
        // divide the size would lose the tail, and the size check below would report it.
        const std::size_t size = input.size() / chunks;
        for (std::size_t i = 0; i < chunks; ++i) {
            const json meta = {{"chunkIndex", i}, {"totalChunks", chunks}, {"toolConfig", config}};
            messages.push_back(
                test::client_frame(0x2, bench::upload_frame(3, meta, std::string_view(input).substr(i * size, size))));
        }
    }
    driver::WebSocketServer server;
    const std::uint16_t port = test::start_on_free_port(server);
    bench::GatewayRig rig(&server);
    Browser browser(rig, port);
    double growth = 0;
    for (auto _ : state) {
        // Lets go of the last round's request before the baseline is read; kept, it would hide
        // growth, and the wait loop below would end at once.
        rig.cloud.accepted.clear();
        rig.cloud.accepted.shrink_to_fit();
        const std::uint64_t before = bench::status_bytes("VmRSS");
        // Resets the peak mark, so that VmHWM covers this round and not the building of the
        // messages.
        bench::reset_peak_memory();
        // A thread of its own, because the socket buffers cannot hold 100 MiB: sending from the
        // polling thread would block with nobody left to read.
        std::thread writer([&] {
            for (const std::string& message : messages) write_all(browser.fd(), message);
        });
        while (rig.cloud.accepted.empty()) rig.pass();
        writer.join();
        // The worst round counts, not the mean.
        growth = std::max(growth, bench::bytes_above(bench::status_bytes("VmHWM"), before));
        if (rig.cloud.accepted[0].input.size() != input.size()) state.SkipWithError("wrong input size");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["peak_growth_over_input"] = growth / static_cast<double>(input.size());
}
BENCHMARK(BM_StlToAcceptedRequest)->Arg(1)->Arg(256)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// WebSocketServer on loopback:
//  - a 100 MiB binary message from a client thread, received through poll()
//    with the server's own budgets (2 ms of I/O, 4 MiB per connection per
//    poll), polled back to back, as the service loop did (a 5 ms sleep after
//    every pass) and as it does (wait() of at most 5 ms after every pass);
//    beside it a plain TCP copy of the same bytes on loopback;
//  - the round trip of a small text message through poll()/send_text with 8
//    connections open, in the same three ways: median and 99th percentile in
//    microseconds.
#include "link/websocket_server.hpp"

#include "support/percentile.hpp"
#include "support/websocket_harness.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using palvorin::driver::WebSocketEvent;
using palvorin::driver::WebSocketServer;
using palvorin::test::percentile;

namespace {

constexpr std::size_t kUploadBytes = std::size_t{100} << 20;
constexpr auto kServiceLoopSleep = std::chrono::milliseconds(5);
constexpr int kRoundTripConnections = 8;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = palvorin::test::loopback_address(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void read_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) throw std::runtime_error("recv failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

const std::string& upload_payload() {
    static const std::string bytes = [] {
        std::string data(kUploadBytes, '\0');
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const auto v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        return data;
    }();
    return bytes;
}

// Connects and upgrades a client; polls until the server reports it open.
int open_client(WebSocketServer& server, std::uint16_t port) {
    const int fd = connect_to(port);
    const std::string request = palvorin::test::upgrade_request();
    write_all(fd, request.data(), request.size());
    bool opened = false;
    while (!opened)
        for (const auto& event : server.poll()) opened |= event.kind == WebSocketEvent::Kind::open;
    // The 101 reply leaves in the next poll.
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n")) {
        server.poll();
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) reply.push_back(c);
    }
    return fd;
}

// Between passes: 0 nothing, 1 a 5 ms sleep, 2 wait() of at most 5 ms.
void between_passes(WebSocketServer& server, std::int64_t mode) {
    if (mode == 1) std::this_thread::sleep_for(kServiceLoopSleep);
    if (mode == 2) server.wait(kServiceLoopSleep);
}

// range(0): what happens between passes (between_passes).
void BM_UploadThroughPoll(benchmark::State& state) {
    const std::string frame = palvorin::test::client_frame(0x2, upload_payload());
    WebSocketServer server;
    const std::uint16_t port = palvorin::test::start_on_free_port(server);
    const int client = open_client(server, port);
    std::uint64_t polls = 0;
    for (auto _ : state) {
        std::thread writer([&] { write_all(client, frame.data(), frame.size()); });
        bool done = false;
        while (!done) {
            for (auto& event : server.poll())
                if (event.kind == WebSocketEvent::Kind::binary) {
                    if (event.payload.size() != kUploadBytes) state.SkipWithError("wrong message size");
                    done = true;
                }
            ++polls;
            if (!done) between_passes(server, state.range(0));
        }
        writer.join();
    }
    ::close(client);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
    state.counters["polls_per_message"] = static_cast<double>(polls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UploadThroughPoll)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same 100 MiB through a plain loopback TCP connection into one buffer.
void BM_PlainTcpCopy(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = palvorin::test::loopback_address(0);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const int writer_fd = connect_to(ntohs(address.sin_port));
    const int reader_fd = ::accept(listener, nullptr, nullptr);
    const std::string& payload = upload_payload();
    std::string received(payload.size(), '\0');
    for (auto _ : state) {
        std::thread writer([&] { write_all(writer_fd, payload.data(), payload.size()); });
        read_exactly(reader_fd, received.data(), received.size());
        writer.join();
    }
    if (received != payload) state.SkipWithError("bytes differ");
    ::close(writer_fd);
    ::close(reader_fd);
    ::close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// range(0): what happens between passes (between_passes).
void BM_SmallTextRoundTrip(benchmark::State& state) {
    WebSocketServer server;
    const std::uint16_t port = palvorin::test::start_on_free_port(server);
    std::vector<int> clients;
    for (int i = 0; i < kRoundTripConnections; ++i) clients.push_back(open_client(server, port));
    const std::string message = R"({"action":"getStatus","seq":1})";
    const std::string frame = palvorin::test::client_frame(0x1, message);
    const std::size_t reply_size = 2 + message.size();
    std::string reply(reply_size, '\0');
    std::vector<double> micros;
    std::size_t turn = 0;
    for (auto _ : state) {
        const int client = clients[turn++ % clients.size()];
        const auto start = std::chrono::steady_clock::now();
        write_all(client, frame.data(), frame.size());
        bool answered = false;
        while (true) {
            for (const auto& event : server.poll())
                if (event.kind == WebSocketEvent::Kind::text) {
                    server.send_text(event.client, event.payload);
                    answered = true;
                }
            // The reply leaves in the poll after the one that queued it.
            if (answered && ::recv(client, reply.data(), reply.size(), MSG_PEEK | MSG_DONTWAIT) ==
                                static_cast<ssize_t>(reply_size))
                break;
            between_passes(server, state.range(0));
        }
        read_exactly(client, reply.data(), reply.size());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (reply.substr(2) != message) state.SkipWithError("wrong reply");
    for (const int fd : clients) ::close(fd);
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_SmallTextRoundTrip)->Arg(0)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallTextRoundTrip)->Arg(1)->Iterations(400)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallTextRoundTrip)->Arg(2)->Iterations(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

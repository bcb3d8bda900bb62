// The WebSocket server's listener, connections, handshake over real sockets
// and the connection time-outs.
#include "link/websocket_server.hpp"

#include "support/thrown_message.hpp"
#include "support/websocket_harness.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;
using namespace std::chrono_literals;

namespace {

// A listening socket held by the test, bound like the server binds.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in address = loopback_address(port);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Whether a socket on the loopback with local port `port` is in TIME_WAIT.
bool time_wait_on(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "06") return true;
    }
    return false;
}

TEST(WebSocketListener, ValidatesRangeAndNeedsStart) {
    WebSocketServer server;
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(thrown_message<std::exception>([&] { server.poll(); }), "WebSocket server is not started");
    EXPECT_THROW(server.poll(), std::logic_error);
    EXPECT_EQ(thrown_message<std::exception>([&] { server.start(0, 5); }), "Invalid WebSocket port range");
    EXPECT_EQ(thrown_message<std::exception>([&] { server.start(7504, 7500); }), "Invalid WebSocket port range");
    EXPECT_THROW(server.start(0, 5), std::invalid_argument);

    const std::uint16_t port = start_on_free_port(server);
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(server.start(1, 1), port);  // already listening: nothing else happens
    EXPECT_TRUE(server.poll().empty());
    EXPECT_FALSE(server.io_active());
}

TEST(WebSocketListener, TakesTheFirstFreePortOfItsRange) {
    // Ports P and P+1 both free; the test holds P, so the server must take P+1.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t first = free_port();
        if (first == 65535) continue;
        PortHolder held(first);
        if (!held.bound()) continue;
        if (!PortHolder(static_cast<std::uint16_t>(first + 1)).bound()) continue;
        WebSocketServer server;
        std::uint16_t port = 0;
        try {
            port = server.start(first, static_cast<std::uint16_t>(first + 1));
        } catch (const std::runtime_error&) {
            continue;  // another process took P+1 in between
        }
        EXPECT_EQ(port, first + 1);
        return;
    }
    FAIL() << "no pair of free ports found";
}

TEST(WebSocketListener, DefaultRangeGivesItsFirstFreePort) {
    // Other programs (or other tests) may hold ports of the range and change
    // them at any time: what is free is probed just before the start, and the
    // check is repeated when the two disagree.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint16_t expected = 0;
        for (std::uint16_t p = kWebSocketFirstPort; p <= kWebSocketLastPort && expected == 0; ++p)
            if (PortHolder(p).bound()) expected = p;
        if (expected == 0) GTEST_SKIP() << "every default port is taken on this machine";
        WebSocketServer server;
        std::uint16_t port = 0;
        try {
            port = server.start();
        } catch (const std::runtime_error&) {
            continue;
        }
        EXPECT_GE(port, kWebSocketFirstPort);
        EXPECT_LE(port, kWebSocketLastPort);
        if (port == expected) return;
    }
    FAIL() << "the server never took the first free default port";
}

TEST(WebSocketListener, RefusesAPortAnotherServerListensOn) {
    WebSocketServer first;
    const std::uint16_t port = start_on_free_port(first);
    WebSocketServer second;
    const std::string p = std::to_string(port);
    EXPECT_EQ(thrown_message<std::exception>([&] { second.start(port, port); }),
              "No WebSocket port available on 127.0.0.1:" + p + ".." + p + " (socket error 98)");
    EXPECT_EQ(second.port(), 0);
}

TEST(WebSocketListener, RestartReclaimsAPortLeftInTimeWait) {
    std::uint16_t port = 0;
    {
        Harness h;
        port = h.port;
        auto [client, id] = h.open_client();
        // The peer closes; the server answers and ends the TCP connection first,
        // which leaves its side in TIME_WAIT.
        ASSERT_TRUE(h.send_all(*client, client_frame(0x8, "")));
        ASSERT_TRUE(h.wait_eof(*client));
        EXPECT_EQ(h.of(Kind::closed, id).size(), 1u);
    }
    ASSERT_TRUE(time_wait_on(port)) << "the server side did not enter TIME_WAIT";
    WebSocketServer restarted;
    EXPECT_EQ(restarted.start(port, port), port);
}

TEST(WebSocketListener, OpensAndParsesFramesSentWithTheRequest) {
    Harness h;
    RawClient client(h.port);
    // Request, then a masked text frame "hi", in one segment.
    ASSERT_TRUE(h.send_all(client, upgrade_request("Origin:  http://localhost:3000 \r\n") + client_frame(0x1, "hi")));
    std::optional<std::string> reply;
    ASSERT_TRUE(h.pump_until([&] { return (reply = client.take_http_reply()) && h.count(Kind::text) == 1; },
                             {&client}));
    EXPECT_EQ(*reply, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                          std::string(kSampleAccept) + "\r\n\r\n");
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0].kind, Kind::open);
    EXPECT_EQ(h.events[0].origin, "http://localhost:3000");
    EXPECT_TRUE(h.events[0].payload.empty());
    EXPECT_EQ(h.events[1].kind, Kind::text);
    EXPECT_EQ(h.events[1].payload, "hi");
    EXPECT_EQ(h.events[1].client, h.events[0].client);
    EXPECT_TRUE(h.server.io_active());
}

TEST(WebSocketListener, RejectsBadRequestsOverTheWire) {
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {upgrade_request({}, "/ws/"), "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET /ws HTTP/1.0\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\nContent-Length: 0\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"GET /ws HTTP/1.1\r\nX-Pad: " + std::string(16384, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
    };
    Harness h;
    for (const auto& c : cases) {
        RawClient client(h.port);
        h.send_all(client, c.request);
        ASSERT_TRUE(h.wait_eof(client)) << c.reply;
        EXPECT_EQ(client.received(), c.reply);
    }
    EXPECT_TRUE(h.events.empty());
}

TEST(WebSocketListener, EndsASilentHandshakeAfterTenSeconds) {
    TestClock clock{0.0};
    Harness h(&clock);
    RawClient client(h.port);
    ASSERT_TRUE(h.send_all(client, "GET /ws HTTP/1.1\r\n"));
    h.poll_once();
    h.poll_once();
    clock.advance(kWebSocketHandshakeTimeout - 1ms);
    h.poll_once();
    client.read_available();
    EXPECT_FALSE(client.at_eof());
    clock.advance(1ms);
    ASSERT_TRUE(h.wait_eof(client));
    EXPECT_TRUE(client.received().empty());
    EXPECT_TRUE(h.events.empty());
}

TEST(WebSocketListener, ServesEightConnectionsAndClosesTheNinth) {
    Harness h;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < kMaxWebSocketConnections; ++i) {
        auto [client, id] = h.open_client();
        clients.push_back(std::move(client));
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    RawClient ninth(h.port);
    ASSERT_TRUE(h.wait_eof(ninth));
    EXPECT_TRUE(ninth.received().empty());
    EXPECT_EQ(h.count(Kind::open), kMaxWebSocketConnections);

    // One leaves (TCP closed by the peer): exactly one closed event, and the
    // next connection gets a new id.
    clients[2].reset();
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::closed) == 1; }));
    const auto closed = h.of(Kind::closed, 3);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].payload, "TCP connection closed");
    auto [again, id] = h.open_client();
    EXPECT_EQ(id, 9u);
    for (int i = 0; i < 3; ++i) h.poll_once();
    EXPECT_EQ(h.count(Kind::closed), 1u);
}

TEST(WebSocketListener, ClosingBeforeTheUpgradeEndsWithoutEvent) {
    Harness h;
    RawClient client(h.port);
    ASSERT_TRUE(h.send_all(client, "GET /ws HTTP/1.1\r\n"));
    for (int i = 0; i < 3; ++i) h.poll_once();
    h.server.close_client(1, 1000, "bye");
    ASSERT_TRUE(h.wait_eof(client));
    EXPECT_TRUE(client.received().empty());
    EXPECT_TRUE(h.events.empty());
    h.server.close_client(1, 1000, "");  // gone: ignored
    h.server.close_client(42, 1000, "");  // never existed: ignored
}

}  // namespace

namespace {

// Lowers the soft descriptor limit for the life of the object.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// The lowest descriptor number not in use: with the soft limit set to it, no
// new descriptor can be made.
int lowest_free_descriptor() {
    const int probe = ::dup(0);
    ::close(probe);
    return probe;
}

TEST(WebSocketListener, RunningOutOfDescriptorsDefersTheConnection) {
    Harness h;
    auto [first, first_id] = h.open_client();
    RawClient waiting(h.port);
    {
        // No descriptor is left for accept(): the poll must go on without
        // throwing, and the open connection keeps working.
        DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor()));
        for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(h.poll_once());
        EXPECT_EQ(h.count(Kind::open), 1u);
        ASSERT_TRUE(h.send_all(*first, client_frame(0x1, "still here")));
        ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::text) == 1; }));
    }
    // With descriptors back, the waiting connection is taken and upgraded.
    ASSERT_TRUE(h.send_all(waiting, upgrade_request()));
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::open) == 2; }, {&waiting}));
    EXPECT_EQ(h.of(Kind::text, first_id).at(0).payload, "still here");
}

}  // namespace

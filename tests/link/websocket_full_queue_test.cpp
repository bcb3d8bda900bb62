// A send queue that is full when a message comes: the server first offers
// the queue to the socket, so a client that reads is never ended because its
// owner queued many messages between two polls, and a client that stopped
// reading is ended as soon as its socket takes nothing more.
#include "link/websocket_server.hpp"

#include "support/thrown_message.hpp"
#include "support/websocket_harness.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;

namespace {

// Messages queued in one go, without a poll: more than the queue holds, a
// few KiB beyond it, which the socket of a client that reads takes.
constexpr std::size_t kBurst = 400;

std::string numbered(std::size_t i) { return "message " + std::to_string(i) + " of the burst"; }

TEST(WebSocketFullQueue, AClientThatReadsGetsEveryMessageQueuedBetweenTwoPolls) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_client();
    // Every way of sending, in turn: text, binary, shared binary and the
    // newest-only text (each under a key of its own, so none replaces another).
    for (std::size_t i = 0; i < kBurst; ++i) {
        const std::string payload = numbered(i);
        switch (i % 4) {
        case 0:
            h.server.send_text(id, payload);
            break;
        case 1:
            h.server.send_binary(id, payload);
            break;
        case 2:
            h.server.send_binary(id, std::make_shared<const std::string>(payload));
            break;
        default:
            h.server.send_latest_text(id, "key " + std::to_string(i), payload);
            break;
        }
    }
    h.server.send_text(id, "after the burst");

    std::vector<ServerFrame> frames;
    ASSERT_TRUE(h.pump_until(
        [&] {
            while (auto frame = client->take_frame()) frames.push_back(std::move(*frame));
            return frames.size() > kBurst;
        },
        {client.get()}));
    ASSERT_EQ(frames.size(), kBurst + 1);
    for (std::size_t i = 0; i < kBurst; ++i) {
        EXPECT_EQ(frames[i].payload, numbered(i));
        EXPECT_EQ(frames[i].opcode, i % 4 == 1 || i % 4 == 2 ? 0x2 : 0x1) << i;
    }
    EXPECT_EQ(frames[kBurst].payload, "after the burst");
    EXPECT_TRUE(h.of(Kind::closed, id).empty());
}

TEST(WebSocketFullQueue, AClientThatDoesNotReadEndsWhenItsSocketTakesNothingMore) {
    // The clock stands still: no time-out has a part in this end.
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_small_client(kSmallSocketBuffer);
    const std::string padding(1000, 'p');
    // As the service does: messages, and polls between them that write what
    // the socket takes.
    std::size_t accepted = 0;
    std::string outcome;
    for (;;) {
        ASSERT_LT(accepted, 4 * kMaxWebSocketQueuedItems) << "never ended";
        outcome = thrown_message<std::runtime_error>(
            [&] { h.server.send_text(id, std::to_string(accepted) + " " + padding); });
        h.poll_once();
        if (outcome != "<no exception>") break;
        ++accepted;
    }
    const std::string& refusal = outcome;
    EXPECT_EQ(refusal, "WebSocket send queue limit exceeded");
    ASSERT_EQ(h.of(Kind::closed, id).size(), 1u);
    EXPECT_EQ(h.of(Kind::closed, id)[0].payload, "WebSocket send queue limit exceeded");

    // Its socket took what it held and no more; the queue's 256 messages
    // were never sent whole. The stream ends without a close frame.
    ASSERT_TRUE(h.wait_eof(*client));
    std::size_t whole = 0;
    while (const auto frame = client->take_frame()) {
        ASSERT_EQ(frame->payload, std::to_string(whole) + " " + padding);
        ++whole;
    }
    EXPECT_GT(whole, 0u);
    EXPECT_EQ(whole, accepted - kMaxWebSocketQueuedItems);
}

TEST(WebSocketFullQueue, AClientGoneWhileItsQueueIsOfferedIsNotOpen) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_small_client(kSmallSocketBuffer);
    const std::string message(kLargerThanSmallSockets, 'g');
    for (std::size_t i = 0; i < kMaxWebSocketQueuedItems; ++i) h.server.send_text(id, message);
    // The client goes with a reset: the offered queue meets a failed send.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    client.reset();
    EXPECT_EQ(thrown_message<WebSocketClientNotOpen>([&] { h.server.send_text(id, "one more"); }),
              "WebSocket client is not open");
    h.poll_once();
    ASSERT_EQ(h.of(Kind::closed, id).size(), 1u);
    EXPECT_TRUE(h.of(Kind::closed, id)[0].payload.starts_with("WebSocket send failed: "))
        << h.of(Kind::closed, id)[0].payload;
}

}  // namespace

// Messages whose newest copy is all a reader needs: a reader that stops
// reading holds at most one unsent message per key, and gets the newest
// after everything queued before it.
#include "link/websocket_server.hpp"

#include "support/thrown_message.hpp"
#include "support/websocket_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;

namespace {

// The texts of the frames `client` receives until the server has nothing
// more queued for it and `count` of them arrived.
std::vector<std::string> read_texts(Harness& h, RawClient& client, std::size_t count) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
        const std::optional<ServerFrame> frame = h.next_frame(client);
        if (!frame) break;
        texts.push_back(frame->payload);
    }
    return texts;
}

TEST(WebSocketLatestText, AReaderThatStopsHoldsOnlyTheNewestOfEachKey) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_client();
    // Nothing is written while the server is not polled: everything stays
    // queued, far beyond the queue's 256 messages.
    h.server.send_text(id, "first");
    for (int i = 0; i < 1000; ++i) {
        h.server.send_latest_text(id, "progress task-1", "progress " + std::to_string(i));
        h.server.send_latest_text(id, "status", "status " + std::to_string(i));
        if (i == 500) h.server.send_text(id, "middle");
    }
    h.server.send_latest_text(id, "progress task-2", "progress of the next job");
    h.server.send_text(id, "last");
    EXPECT_EQ(read_texts(h, *client, 6),
              (std::vector<std::string>{"first", "middle", "progress 999", "status 999", "progress of the next job",
                                        "last"}));
    EXPECT_TRUE(h.of(Kind::closed, id).empty());
}

TEST(WebSocketLatestText, AMessageWhoseSendingBeganStays) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_client();
    // More than one poll writes: its sending begins and cannot be undone.
    const std::string big(2 * kWebSocketBytesPerPoll, 'b');
    h.server.send_latest_text(id, "k", big);
    h.poll_once();
    h.server.send_latest_text(id, "k", "newer");
    h.server.send_latest_text(id, "k", "newest");
    const std::vector<std::string> texts = read_texts(h, *client, 2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], big);
    EXPECT_EQ(texts[1], "newest");
}

TEST(WebSocketLatestText, OtherMessagesStillCountAgainstTheQueue) {
    TestClock clock{0.0};
    Harness h(&clock);
    // A client that does not read and whose socket cannot take one of these
    // messages whole.
    auto [client, id] = h.open_small_client(kSmallSocketBuffer);
    const std::string message(kLargerThanSmallSockets, 'm');
    h.server.send_latest_text(id, "k", "kept");
    for (std::size_t i = 1; i < kMaxWebSocketQueuedItems; ++i) h.server.send_text(id, message);
    h.server.send_latest_text(id, "k", "replaces");  // in place of one: still 256
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_text(id, message); }),
              "WebSocket send queue limit exceeded");
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_latest_text(id, "k", "x"); }),
              "WebSocket client is not open");
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_latest_text(id + 1, "k", "x"); }),
              "WebSocket client is not open");
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_latest_text(id, "k", "\xC0\x80"); }),
              "WebSocket text is not valid UTF-8");
}

}  // namespace

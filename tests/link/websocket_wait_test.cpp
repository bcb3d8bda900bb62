// Waiting between polls: the server's wait() returns as soon as there is
// work for the next poll, or when woken from another thread, and otherwise
// after its time-out. (Work a poll's budget left: websocket_frames_test.)
#include "link/websocket_server.hpp"

#include "support/websocket_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;
using namespace std::chrono_literals;

namespace {

// Far longer than any of these tests may take: a wait that reaches it failed.
constexpr auto kNever = 60s;

TEST(WebSocketWait, NothingToDoWaitsOutTheTimeOut) {
    Harness h;
    auto [client, id] = h.open_client();  // open and idle
    h.poll_once();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.server.wait(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(h.of(Kind::closed, id).empty());
}

TEST(WebSocketWait, AWakeFromAnotherThreadEndsTheWait) {
    Harness h;
    // Before or during the wait: either way it returns at once, and once.
    std::thread waker([&] { h.server.wake(); });
    EXPECT_TRUE(h.server.wait(kNever));
    waker.join();
    EXPECT_FALSE(h.server.wait(0ms));
}

TEST(WebSocketWait, ReturnsForAConnectionAMessageAndQueuedOutput) {
    Harness h;
    RawClient raw(h.port);
    EXPECT_TRUE(h.server.wait(kNever)) << "a connection to accept";
    h.poll_once();
    ASSERT_TRUE(h.send_all(raw, upgrade_request()));
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::open) == 1; }));
    const std::uint64_t id = h.events.back().client;
    ASSERT_TRUE(h.pump_until([&] { return raw.take_http_reply().has_value(); }, {&raw}));
    h.poll_once();

    ASSERT_EQ(raw.write_some(client_frame(0x1, "hello")), client_frame(0x1, "hello").size());
    EXPECT_TRUE(h.server.wait(kNever)) << "a message to read";
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::text) == 1; }));

    h.server.send_text(id, "reply");
    EXPECT_TRUE(h.server.wait(kNever)) << "output to write";
    h.poll_once();
    EXPECT_FALSE(h.server.wait(0ms)) << "all written, nothing arrived";
    const std::optional<ServerFrame> frame = h.next_frame(raw);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "reply");
}

// A poll after a wait reads what that wait found ready; what arrives after
// the wait is read after the next one, which does not wait for it.
TEST(WebSocketWait, WhatArrivesAfterAWaitIsTakenAfterTheNext) {
    Harness h;
    auto [first, first_id] = h.open_client();
    auto [second, second_id] = h.open_client();
    h.poll_once();
    ASSERT_EQ(first->write_some(client_frame(0x1, "one")), client_frame(0x1, "one").size());
    ASSERT_TRUE(h.server.wait(kNever));
    ASSERT_EQ(second->write_some(client_frame(0x1, "two")), client_frame(0x1, "two").size());
    for (int pass = 0; pass < 100 && h.count(Kind::text) < 2; ++pass) {
        h.poll_once();
        if (h.count(Kind::text) < 2) {
            ASSERT_TRUE(h.server.wait(kNever)) << "pass " << pass;
        }
    }
    ASSERT_EQ(h.of(Kind::text, first_id).size(), 1u);
    ASSERT_EQ(h.of(Kind::text, second_id).size(), 1u);
    EXPECT_EQ(h.of(Kind::text, second_id)[0].payload, "two");
}

}  // namespace

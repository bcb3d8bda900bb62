#pragma once

#include "link/websocket_client_not_open.hpp"
#include "link/websocket_event.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// Ports tried by default, first free one wins.
inline constexpr std::uint16_t kWebSocketFirstPort = 7500;
inline constexpr std::uint16_t kWebSocketLastPort = 7504;
// Connections served at once; one more is accepted and closed at once.
inline constexpr std::size_t kMaxWebSocketConnections = 8;

// Incoming message limits (close 1009 beyond them).
inline constexpr std::uint64_t kMaxWebSocketTextBytes = 262144;
// The largest message the driver accepts: a toolpath upload frame of
// 3 + 65,535 + 104,857,600 bytes.
inline constexpr std::uint64_t kMaxWebSocketMessageBytes = 104923138;
inline constexpr std::uint32_t kMaxWebSocketMessageFrames = 4096;
// All connections' assembly buffers together plus the messages completed in
// one poll; beyond it a connection is closed with 1013. Room for four of the
// largest uploads at once, while eight connections of one local page cannot
// make the driver hold 800 MiB.
inline constexpr std::uint64_t kWebSocketReceiveMemoryBudget = std::uint64_t{512} << 20;

// Outgoing queue per connection. A message that finds it full first offers
// the queue to the socket (a send that does not block): the connection ends
// only when the socket takes nothing more and the message still does not
// fit beside either limit.
inline constexpr std::size_t kMaxWebSocketQueuedItems = 256;
// Room for the largest G-code text the driver handles (256 MiB) as one message
// with what is queued ahead of it.
inline constexpr std::uint64_t kMaxWebSocketQueuedBytes = std::uint64_t{320} << 20;

// Time-outs.
inline constexpr std::chrono::seconds kWebSocketHandshakeTimeout{10};
inline constexpr std::chrono::seconds kWebSocketIdleUploadTimeout{30};
inline constexpr std::chrono::seconds kWebSocketFrameTimeout{180};
inline constexpr std::chrono::seconds kWebSocketMessageTimeout{180};
inline constexpr std::chrono::seconds kWebSocketSendStallTimeout{15};
inline constexpr std::chrono::seconds kWebSocketCloseTimeout{2};

// Work of one poll.
inline constexpr std::chrono::milliseconds kWebSocketIoBudget{2};
inline constexpr int kWebSocketAcceptsPerPoll = 4;
inline constexpr std::size_t kWebSocketBytesPerPoll = 4194304;
inline constexpr int kWebSocketFramesPerPoll = 32;

// RFC 6455 server on 127.0.0.1 for the browser application, path "/ws".
// It has no thread: the owner calls poll() regularly; poll accepts, reads,
// writes and times out connections within a fixed budget and returns the
// events of that pass. Between polls the owner waits in wait(), which
// returns as soon as a socket has something to take or to send, or wake()
// was called. send_text, send_binary and close_client queue bytes, which
// leave in later polls; only a full queue is sent from at once, as far as
// the socket takes it without blocking. Not thread-safe, except wake().
class WebSocketServer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` gives the monotonic time for every time-out and the I/O budget;
    // empty means std::chrono::steady_clock. `receive_memory_budget` bounds
    // the bytes held for incoming messages of all connections together.
    explicit WebSocketServer(Clock clock = {}, std::uint64_t receive_memory_budget = kWebSocketReceiveMemoryBudget);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Listens on the first port of first..last that can be bound and returns
    // it; returns the bound port at once when already listening.
    // Throws invalid_argument "Invalid WebSocket port range" and runtime_error
    // "Cannot create WebSocket listener" / "No WebSocket port available on
    // 127.0.0.1:<first>..<last> (socket error <errno>)".
    std::uint16_t start(std::uint16_t first = kWebSocketFirstPort, std::uint16_t last = kWebSocketLastPort);

    std::uint16_t port() const;
    // Whether the latest poll moved at least one byte.
    bool io_active() const;

    // One pass; the events in the order they arose. Throws logic_error
    // "WebSocket server is not started" and runtime_error "WebSocket accept
    // failed: <errno>".
    std::vector<WebSocketEvent> poll();

    // Queue one unfragmented message. Throw length_error for an impossible
    // size, invalid_argument "WebSocket text is not valid UTF-8",
    // WebSocketClientNotOpen, and runtime_error "WebSocket send queue limit
    // exceeded" when the queue is full and the socket takes nothing more of
    // it (the connection is then already ended). A full queue is first
    // offered to the socket here, so a reader that keeps up takes what piled
    // up while the owner did not poll.
    void send_text(std::uint64_t client, std::string_view text);
    void send_binary(std::uint64_t client, std::string_view bytes);
    // The same for a binary message whose payload the queue shares instead
    // of copying it (a program of up to hundreds of MiB): it must not change
    // while it is queued, which its constness promises.
    void send_binary(std::uint64_t client, std::shared_ptr<const std::string> bytes);
    // The same for a text whose newest copy is all a reader needs (progress,
    // status): the unsent message queued before under the same non-empty
    // `key` is dropped and this one goes to the end of the queue, so that
    // the reader gets it after everything queued before it and a reader that
    // stops reading holds at most one such message per key. A message whose
    // sending has begun stays.
    void send_latest_text(std::uint64_t client, std::string_view key, std::string_view text);

    // Waits until a connection can be accepted, a connection has bytes to
    // take (or its peer went away), a connection with queued output can
    // write, wake() was called, or `timeout` has passed. Returns at once when
    // the last poll left work that its budget did not reach. False when the
    // time-out passed with nothing to do.
    bool wait(std::chrono::milliseconds timeout);
    // Makes a wait() that is under way, or the next one, return at once.
    // Safe from any thread while the server exists.
    void wake() const noexcept;

    // Graceful close after what is already queued. Throws invalid_argument
    // "Invalid WebSocket close code or reason"; unknown ids are ignored.
    void close_client(std::uint64_t client, std::uint16_t code, std::string_view reason);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvorin::driver

#pragma once

// Test fixtures for the WebSocket server: a raw socket client that speaks the
// client side of RFC 6455 by hand (so tests can send anything, malformed bytes
// included), and a harness that drives the server's poll() on the test thread.

#include "link/websocket_server.hpp"
#include "support/test_clock.hpp"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::test {

using driver::WebSocketEvent;
using driver::WebSocketServer;

// Starts `server` on a port the system reports free (retrying when another
// process takes it first) and returns the port.
std::uint16_t start_on_free_port(WebSocketServer& server);

// A port that is free now (bound and released at once).
std::uint16_t free_port();

// The IPv4 loopback address at `port`.
sockaddr_in loopback_address(std::uint16_t port);

// A well-formed upgrade request for path "/ws" with the sample key of RFC 6455.
std::string upgrade_request(std::string_view extra_headers = {}, std::string_view path = "/ws");
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// One client frame, masked with `key`. `length_form` forces the 7-bit length
// field (126 or 127 select the extended forms) for non-canonical encodings.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         std::optional<std::uint8_t> length_form = std::nullopt,
                         std::array<std::uint8_t, 4> key = {0x37, 0xfa, 0x21, 0x3d});
// A client close frame carrying `code` and `reason`.
std::string client_close(std::uint16_t code, std::string_view reason);

// One frame as the server sent it.
struct ServerFrame {
    std::uint8_t first_byte = 0;  // FIN, reserved bits and opcode
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
    std::uint16_t close_code() const;   // close frames with a payload
    std::string close_reason() const;   // close frames with a payload
};

class RawClient {
public:
    // With `receive_buffer` (bytes, 0 for the system's default) the socket's
    // receive buffer is set before it connects, so that the window it offers
    // stays that small: a client that stops reading then holds little.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }
    // Writes as much as the socket takes now; returns the bytes written (0 also
    // after a failure, see write_failed).
    std::size_t write_some(std::string_view bytes);
    bool write_failed() const { return write_failed_; }
    // Reads whatever is available; false once the server has closed the stream.
    bool read_available();
    bool at_eof() const { return eof_; }
    std::string& received() { return received_; }

    // Takes the HTTP reply (through the blank line) off the received bytes.
    std::optional<std::string> take_http_reply();
    // Takes the next complete server frame off the received bytes.
    std::optional<ServerFrame> take_frame();

private:
    int fd_ = -1;
    bool eof_ = false;
    bool write_failed_ = false;
    std::string received_;
};

// Limits the send buffer of the server's end of `client`'s connection (a
// socket of this process, found by its address pair) to `bytes`, so that a
// client that stops reading leaves the server's send queue to hold what it
// does not take. Throws when no such socket is found.
void limit_server_send_buffer(const RawClient& client, int bytes);

// The socket buffers of a small client (Harness::open_small_client), and a
// message size that such a client's sockets cannot hold even once, however
// the system rounds the buffers: while it does not read, no message of this
// size leaves the server's send queue whole.
inline constexpr int kSmallSocketBuffer = 4096;
inline constexpr std::size_t kLargerThanSmallSockets = std::size_t{64} << 10;

// Drives a server from the test thread.
class Harness {
public:
    // With a test clock (standing still: TestClock{0.0}), the server's
    // time-outs follow it.
    explicit Harness(TestClock* clock = nullptr,
                     std::uint64_t receive_memory_budget = driver::kWebSocketReceiveMemoryBudget);

    WebSocketServer server;
    std::uint16_t port = 0;
    std::vector<WebSocketEvent> events;  // every event seen so far

    // One server poll; appends and returns its events.
    std::vector<WebSocketEvent> poll_once();
    // Polls and reads `clients` until `done` holds or `timeout` passes (real
    // time); false on time-out.
    bool pump_until(const std::function<bool()>& done, std::vector<RawClient*> clients = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes all of `bytes` to `client`, polling the server meanwhile; false
    // when the connection failed first.
    bool send_all(RawClient& client, std::string_view bytes);
    // Connects, upgrades and returns the open client and its id.
    std::pair<std::unique_ptr<RawClient>, std::uint64_t> open_client(std::string_view extra_headers = {});
    // The same for a client whose socket buffers hold little: its receive
    // buffer and the server's send buffer of its connection are set to
    // `bytes` (the system doubles them). While it does not read, what they
    // do not hold stays in the server's send queue.
    std::pair<std::unique_ptr<RawClient>, std::uint64_t> open_small_client(int bytes);
    // Waits for the next frame from `client`.
    std::optional<ServerFrame> next_frame(RawClient& client);
    // Waits until `client` sees the end of the stream.
    bool wait_eof(RawClient& client);

    // Events of `kind` for `client`.
    std::vector<WebSocketEvent> of(WebSocketEvent::Kind kind, std::uint64_t client) const;
    std::size_t count(WebSocketEvent::Kind kind) const;

private:
    std::pair<std::unique_ptr<RawClient>, std::uint64_t> upgrade(std::unique_ptr<RawClient> client,
                                                                 std::string_view extra_headers);
};

}  // namespace palvorin::test

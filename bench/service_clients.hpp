#pragma once

// Browser connections of the benchmarks that run the whole service: raw
// WebSocket clients (tests/support/websocket_harness) that connect, log in
// and exchange text frames.

#include "support/websocket_harness.hpp"

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorin::bench {

using palvorin::test::RawClient;

// The next text frame from the server, waiting for it; nothing after `timeout`.
inline std::optional<std::string> next_text(RawClient& client,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto frame = client.take_frame()) {
            if (frame->opcode == 0x1) return frame->payload;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{client.fd(), POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (!client.read_available() && client.at_eof()) throw std::runtime_error("connection closed");
    }
}

inline void send_frame(RawClient& client, const std::string& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        sent += client.write_some(std::string_view(frame).substr(sent));
        if (client.write_failed()) throw std::runtime_error("connection failed");
        if (sent < frame.size()) {
            pollfd wait{client.fd(), POLLOUT, 0};
            ::poll(&wait, 1, 100);
            client.read_available();
        }
    }
}

inline void send_text(RawClient& client, const std::string& text) {
    send_frame(client, palvorin::test::client_frame(0x1, text));
}

// `receive_buffer`: the client socket's receive buffer (0: the system's).
inline std::unique_ptr<RawClient> connect_client(std::uint16_t port, int receive_buffer = 0) {
    auto client = std::make_unique<RawClient>(port, receive_buffer);
    send_frame(*client, palvorin::test::upgrade_request());
    while (!client->take_http_reply()) {
        pollfd wait{client->fd(), POLLIN, 0};
        ::poll(&wait, 1, 1000);
        client->read_available();
    }
    return client;
}

// Connects a client and logs it in with `token`; the version and login
// replies are taken off.
inline std::unique_ptr<RawClient> logged_in_client(std::uint16_t port, const std::string& token,
                                                   int receive_buffer = 0) {
    auto client = connect_client(port, receive_buffer);
    next_text(*client);  // the version
    send_text(*client, R"({"type":"auth","token":")" + token + R"("})");
    const std::optional<std::string> reply = next_text(*client);
    if (!reply || reply->find("20000001") == std::string::npos) throw std::runtime_error("login failed");
    return client;
}

// Connects `count` clients and logs each in.
inline std::vector<std::unique_ptr<RawClient>> logged_in(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(logged_in_client(port, "bench-token-" + std::to_string(i)));
    return clients;
}

}  // namespace palvorin::bench

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace palvorin::driver {

// How the browser gateway reaches its connections. Called synchronously on
// the service thread. A send that throws WebSocketClientNotOpen found the
// connection ended already (the browser closed it or went away): the gateway
// drops it without closing it. Any other exception counts as a failed
// delivery.
struct GatewayOutbound {
    // Queue one text message; throw when it cannot be queued. Required.
    std::function<void(std::uint64_t connection, std::string_view text)> send_text;
    // Begin closing the connection with that code and reason. Required.
    std::function<void(std::uint64_t connection, std::uint16_t code, std::string_view reason)> close;
    // Queue one binary message; throw when it cannot be queued. May be empty.
    std::function<void(std::uint64_t connection, std::string_view bytes)> send_binary;
    // Queue one text message whose newest copy is all a browser needs (job
    // progress, machine status): it takes the place of the unsent message
    // queued with the same `key` for that connection, and goes to the end of
    // the queue. Throw when it cannot be queued. May be empty: then
    // send_text.
    std::function<void(std::uint64_t connection, std::string_view key, std::string_view text)> send_latest;
    // Queue one binary message whose bytes the queue shares instead of
    // copying them (programs of up to hundreds of MiB); they never change.
    // May be empty: then send_binary.
    std::function<void(std::uint64_t connection, std::shared_ptr<const std::string> bytes)> send_shared_binary;
};

}  // namespace palvorin::driver

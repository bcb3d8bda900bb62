#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace palvorin::driver {

// How the browser gateway reaches its connections. Called synchronously on
// the service thread; an exception counts as a failed delivery.
struct GatewayOutbound {
    // Queue one text message; throw when it cannot be queued. Required.
    std::function<void(std::uint64_t connection, std::string_view text)> send_text;
    // Begin closing the connection with that code and reason. Required.
    std::function<void(std::uint64_t connection, std::uint16_t code, std::string_view reason)> close;
    // Queue one binary message; throw when it cannot be queued. May be empty.
    std::function<void(std::uint64_t connection, std::string_view bytes)> send_binary;
};

}  // namespace palvorin::driver

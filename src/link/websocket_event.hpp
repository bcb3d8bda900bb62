#pragma once

#include <cstdint>
#include <string>

namespace palvorin::driver {

// One thing that happened on a WebSocket connection during a poll.
struct WebSocketEvent {
    enum class Kind {
        open = 0,      // the upgrade was answered with 101
        text = 1,      // a complete text message
        binary = 2,    // a complete binary message
        closed = 3,    // a connection that had been opened ended
        receiving = 4, // bytes arrived for a frame or message still incomplete
    };

    Kind kind = Kind::open;
    std::uint64_t client = 0;
    // text/binary: the whole message; closed: the end reason; empty otherwise.
    std::string payload;
    // text/binary: milliseconds from the message's first frame header to its end.
    std::uint64_t duration_ms = 0;
    // open: the trimmed Origin header, empty when absent.
    std::string origin;
};

}  // namespace palvorin::driver

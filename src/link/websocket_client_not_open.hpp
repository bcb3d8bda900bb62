#pragma once

#include <stdexcept>

namespace palvorin::driver {

// What the server's send calls throw for a connection that is not open:
// unknown, ended (the peer closed it or went away, or the server ended it)
// or closing. Nothing was queued, and there is nothing left to close: the
// connection's end is, or will be, reported by its `closed` event.
class WebSocketClientNotOpen : public std::invalid_argument {
public:
    WebSocketClientNotOpen() : std::invalid_argument("WebSocket client is not open") {}
};

}  // namespace palvorin::driver

#pragma once

#include <cstdint>
#include <set>

namespace palvorin::driver {

// Identities (inode numbers) of the process's open TCP sockets.
std::set<std::uint64_t> open_tcp_sockets();

// Turns Nagle's algorithm off (TCP_NODELAY) on every TCP socket of this
// process that is connected to remote port `port` and not in `before`.
// The MQTT client library opens its broker socket itself and offers no
// option for this; without it, a publication written right after an
// acknowledgement waits for the broker's delayed ACK (about 40 ms) on every
// exchange. Returns how many sockets were changed.
int disable_nagle_on_new_sockets(const std::set<std::uint64_t>& before, std::uint16_t port);

}  // namespace palvorin::driver

#pragma once

#include <cstdint>

namespace palvorin::driver {

inline constexpr std::uint16_t kServiceFirstPort = 7500;
inline constexpr std::uint16_t kServiceLastPort = 7504;

// True when a TCP connection to 127.0.0.1 succeeds on any port of
// first..last, tried in ascending order with a fresh blocking socket each,
// closed right after the attempt; the first success ends the probe.
bool service_listening(std::uint16_t first = kServiceFirstPort, std::uint16_t last = kServiceLastPort);

}  // namespace palvorin::driver

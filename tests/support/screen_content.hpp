#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace palvorin::test {

// Plausible G-code text of exactly `bytes` bytes (moves with varying
// coordinates, so it compresses like real programs).
std::string screen_gcode(std::size_t bytes, std::uint32_t seed = 1);
// Uniformly random bytes (includes 0x01 and 0x02; does not compress).
std::string screen_random_bytes(std::size_t bytes, std::uint32_t seed = 1);
// Raw inflate of a raw deflate stream; throws std::runtime_error when the
// stream is damaged or incomplete.
std::string screen_inflate(const std::string& stream);

}  // namespace palvorin::test

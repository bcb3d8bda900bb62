#pragma once

#include <cstdint>

namespace palvorin::driver {

// Bytes of the GRBL 1.1 realtime command set used by the session layer. Any
// other byte passes unchanged where an operation accepts an arbitrary one.
namespace realtime_command {
inline constexpr std::uint8_t SoftReset = 0x18;
inline constexpr std::uint8_t FeedHold = 0x21;     // '!'
inline constexpr std::uint8_t StatusQuery = 0x3F;  // '?'
inline constexpr std::uint8_t CycleStart = 0x7E;   // '~'
inline constexpr std::uint8_t JogCancel = 0x85;
inline constexpr std::uint8_t FeedOverrideFirst = 0x90;
inline constexpr std::uint8_t FeedOverrideLast = 0x94;
inline constexpr std::uint8_t SpindleOverrideFirst = 0x99;
inline constexpr std::uint8_t SpindleOverrideLast = 0x9E;

inline constexpr bool is_feed_override(std::uint8_t byte) {
    return byte >= FeedOverrideFirst && byte <= FeedOverrideLast;
}
inline constexpr bool is_spindle_override(std::uint8_t byte) {
    return byte >= SpindleOverrideFirst && byte <= SpindleOverrideLast;
}
}  // namespace realtime_command

}  // namespace palvorin::driver

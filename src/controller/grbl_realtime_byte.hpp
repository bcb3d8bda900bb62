#pragma once

#include <cstdint>

// The bytes of GRBL 1.1's realtime command set that the controller writes
// itself: GRBL acts on each the moment it arrives, outside its line buffer.
namespace grbl_realtime {
inline constexpr std::uint8_t kSoftReset = 0x18;
inline constexpr std::uint8_t kFeedHold = '!';
inline constexpr std::uint8_t kCycleStart = '~';
inline constexpr std::uint8_t kStatusQuery = '?';
inline constexpr std::uint8_t kJogCancel = 0x85;
}  // namespace grbl_realtime

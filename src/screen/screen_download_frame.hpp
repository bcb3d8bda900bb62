#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Raw bytes of one block before escaping.
inline constexpr std::size_t kScreenBlockBytes = 2048;
// Start of every block frame and of the finish message.
inline constexpr char kScreenFrameStart = '\x01';
// Escape byte: 0x01 and 0x02 in block data go out as 0x02, byte | 0x20.
inline constexpr char kScreenFrameEscape = '\x02';

// CRC-32 (ISO-HDLC, as zlib computes it) as 8 uppercase hexadecimal digits.
std::string crc(std::string_view bytes);

// A block number of a screen reply: one or more ASCII digits (leading zeros
// allowed) whose value fits in 64 bits. False for anything else.
bool decimal(std::string_view text, std::uint64_t& value);

// Replaces `frame` with the frame of block `number` (from 1) carrying `data`:
// 0x01 "@<number> <length> <CRC>\n" followed by the escaped data.
void build_screen_block_frame(std::uint64_t number, std::string_view data, std::string& frame);

}  // namespace palvorin::driver

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palvorin::driver {

inline constexpr std::size_t kMaxBinaryResultIdBytes = 255;

// Side bytes of a paired inlay result; kNoInlaySide leaves them out.
inline constexpr std::uint8_t kNoInlaySide = 0;
inline constexpr std::uint8_t kFemaleSide = 1;
inline constexpr std::uint8_t kMaleSide = 2;

// A program as the browser receives it in one binary message: the id's
// length byte, the id (1..255 bytes, else std::invalid_argument), for a
// paired inlay 0x00 and the side, the cutter identity byte, the text.
std::string binary_result_message(std::string_view file_id, std::uint8_t side, std::uint8_t identity,
                                  std::string_view text);

}  // namespace palvorin::driver

/*
 * Packs a program's text behind a short header into one string.
 */
#include "gateway/binary_result.hpp"

#include <stdexcept>

namespace palvorin::driver {

std::string binary_result_message(std::string_view file_id, std::uint8_t side, std::uint8_t identity,
                                  std::string_view text) {
    // The length must fit in one byte; 256 would be stored as 0.
    if (file_id.empty() || file_id.size() > kMaxBinaryResultIdBytes) {
        throw std::invalid_argument("Binary result id must hold 1..255 bytes");
    }
    std::string message;
    message.reserve(1 + file_id.size() + 3 + text.size());
    message.push_back(static_cast<char>(file_id.size()));
    message.append(file_id);
    // With id "ab", side 2 and identity 5 the header bytes are 2, 'a', 'b', 0, 2, 5.
    if (side != kNoInlaySide) {
        message.push_back('\0');
        message.push_back(static_cast<char>(side));
    }
    message.push_back(static_cast<char>(identity));
    message.append(text);
    return message;
}

}  // namespace palvorin::driver

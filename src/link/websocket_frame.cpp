/*
 * Encodes unmasked, unfragmented WebSocket frames and undoes the masking of received payloads,
 * with no state kept between calls. The frame encoder builds on the header encoder, which also
 * serves callers that send the payload separately.
 */
#include "link/websocket_frame.hpp"

#include <cstring>

namespace palvorin::driver {

std::string encode_websocket_header(std::uint8_t opcode, std::uint64_t payload_size) {
    std::string header;
    header.reserve(10);
    header.push_back(static_cast<char>(0x80 | opcode));
    // Sizes to 125 sit in the length byte itself; 126 and 127 announce two or eight big-endian
    // bytes. 300 gives 126, 0x01, 0x2C. The mask bit stays clear in each form.
    if (payload_size < 126) {
        header.push_back(static_cast<char>(payload_size));
    } else if (payload_size <= 0xFFFF) {
        header.push_back(static_cast<char>(126));
        header.push_back(static_cast<char>(payload_size >> 8));
        header.push_back(static_cast<char>(payload_size & 0xFF));
    } else {
        header.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((payload_size >> shift) & 0xFF));
    }
    return header;
}

std::string encode_websocket_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame = encode_websocket_header(opcode, payload.size());
    frame.reserve(frame.size() + payload.size());
    frame.append(payload);
    return frame;
}

std::string websocket_close_payload(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason);
    return payload;
}

bool valid_websocket_close_code(std::uint32_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

void unmask_websocket_payload(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key,
                              std::uint64_t offset) {
    // The key as seen from data[0], repeated over eight bytes.
    std::array<std::uint8_t, 8> rotated{};
    // At offset 5 this starts with key[1], key[2], key[3], key[0]. Eight bytes hold two whole key
    // periods, so one word fits each step below.
    for (std::size_t i = 0; i < rotated.size(); ++i) rotated[i] = key[(offset + i) % 4];
    std::uint64_t word_key;
    // memcpy allows unaligned data, and byte order cancels out because key and data load alike.
    std::memcpy(&word_key, rotated.data(), sizeof word_key);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        word ^= word_key;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 8]);
}

}  // namespace palvorin::driver

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace palvorin::driver {

// RFC 6455 opcodes.
inline constexpr std::uint8_t kOpcodeContinuation = 0x0;
inline constexpr std::uint8_t kOpcodeText = 0x1;
inline constexpr std::uint8_t kOpcodeBinary = 0x2;
inline constexpr std::uint8_t kOpcodeClose = 0x8;
inline constexpr std::uint8_t kOpcodePing = 0x9;
inline constexpr std::uint8_t kOpcodePong = 0xA;

// Largest payload of a control frame (ping, pong, close).
inline constexpr std::size_t kMaxControlPayloadBytes = 125;

// One server frame: FIN set, no mask, the shortest length form, the payload.
std::string encode_websocket_frame(std::uint8_t opcode, std::string_view payload);
// The same frame's header alone, for a payload of `payload_size` bytes sent
// after it as it is.
std::string encode_websocket_header(std::uint8_t opcode, std::uint64_t payload_size);

// Payload of a close frame: the code as two big-endian bytes, then the reason.
std::string websocket_close_payload(std::uint16_t code, std::string_view reason);

// True for a close code a peer may send or the server may be asked to send:
// 1000..1014 except 1004, 1005 and 1006, or 3000..4999.
bool valid_websocket_close_code(std::uint32_t code);

// XORs `size` payload bytes in place with the masking key; `offset` is the
// position of data[0] within the frame's payload (it selects the key byte).
void unmask_websocket_payload(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key,
                              std::uint64_t offset);

}  // namespace palvorin::driver

/*
 * Fills 16 bytes from the kernel, overwrites the version and variant bits, and prints the bytes as
 * hexadecimal.
 */
#include "base/random_uuid.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace palvorin::driver {

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A signal may interrupt the call or leave it short, so the loop asks only for the bytes
        // still lacking.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Cannot read the system random source");
        }
        got += static_cast<std::size_t>(n);
    }
    // The high nibble becomes 4 and the low one stays random: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become binary 10, so 0xFF turns into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace palvorin::driver

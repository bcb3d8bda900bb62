/*
 * Builds the byte frames that carry file blocks to the screen and provides the checksum and number
 * parsing the protocol needs. Escaping keeps the start byte out of block data, so it appears only
 * where a frame begins.
 */
#include "screen/screen_download_frame.hpp"

#include <zlib.h>

#include <charconv>

namespace palvorin::driver {

std::string crc(std::string_view bytes) {
    const auto value = static_cast<std::uint32_t>(
        crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(8, '0');
    // Fills from the right, lowest four bits first, so leading zeros remain: 0x1A becomes
    // "0000001A".
    for (unsigned i = 0; i < 8; ++i) text[7 - i] = kHex[(value >> (4 * i)) & 0xF];
    return text;
}

bool decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Catches values beyond 64 bits; `value` is left untouched on failure.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    value = parsed;
    return true;
}

void build_screen_block_frame(std::uint64_t number, std::string_view data, std::string& frame) {
    frame.clear();
    // Room for the header and the worst case, in which each data byte is escaped to two.
    frame.reserve(32 + 2 * data.size());
    frame += kScreenFrameStart;
    frame += '@';
    frame += std::to_string(number);
    frame += ' ';
    // Length and CRC cover the data before escaping.
    frame += std::to_string(data.size());
    frame += ' ';
    frame += crc(data);
    frame += '\n';
    for (char c : data) {
        if (c == kScreenFrameStart || c == kScreenFrameEscape) {
            frame += kScreenFrameEscape;
            // 0x01 goes out as 0x02 0x21, and 0x02 as 0x02 0x22.
            frame += static_cast<char>(c | 0x20);
        } else {
            frame += c;
        }
    }
}

}  // namespace palvorin::driver

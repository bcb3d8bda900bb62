/*
 * Makes test payloads and unpacks compressed ones. Both generators draw from an engine seeded by
 * the caller, so within one build the same size and seed give the same bytes.
 */
#include "support/screen_content.hpp"

#include <zlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace palvorin::test {

std::string screen_gcode(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> coordinate(0, 300000);
    std::string text;
    // The spare 64 bytes hold the last line's overrun, which the final resize cuts off, possibly
    // in mid-command.
    text.reserve(bytes + 64);
    char line[96];
    for (int n = 1; text.size() < bytes; ++n) {
        const int x = coordinate(random);
        const int y = coordinate(random);
        // Coordinates are in thousandths: 123045 prints as 123.045, the padding keeping the zero.
        std::snprintf(line, sizeof line, "N%d G1 X%d.%03d Y%d.%03d F1200\n", n, x / 1000, x % 1000, y / 1000,
                      y % 1000);
        text += line;
    }
    text.resize(bytes);
    return text;
}

std::string screen_random_bytes(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(byte(random));
    return data;
}

std::string screen_inflate(const std::string& stream) {
    z_stream z{};
    // Negative window bits select raw deflate, without a zlib header or checksum.
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    unsigned char chunk[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z.avail_out);
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // A truncated stream never reaches Z_STREAM_END, and bytes after its end leave avail_in above
    // 0; both are refused once inflateEnd has freed the state.
    const bool complete = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!complete) throw std::runtime_error("damaged or incomplete deflate stream");
    return out;
}

}  // namespace palvorin::test

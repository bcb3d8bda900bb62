/*
 * Checks the wire format of a download block against fixed vectors: crc() yields the eight digits
 * that build_screen_block_frame() puts in the header, ahead of the escaped payload. The decimal
 * parser is tested by itself. The tests call plain functions and share no state.
 */
#include "screen/screen_download_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace palvorin::driver {
namespace {

TEST(ScreenDownloadFrame, CrcIsZlibCrc32InUppercaseHex) {
    // Published check values of CRC-32/ISO-HDLC.
    EXPECT_EQ(crc(""), "00000000");
    EXPECT_EQ(crc("123456789"), "CBF43926");
    EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog"), "414FA339");
    EXPECT_EQ(crc(std::string(1, '\0')), "D202EF8D");
}

TEST(ScreenDownloadFrame, DecimalAcceptsOnlyPlainDigitsThatFit) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        bool valid;
        std::uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"007", true, 7},
        {"18446744073709551615", true, max},
        {"000000000000000000000000018446744073709551615", true, max},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1a", false, 0},
        {"0x10", false, 0},
        {"1.0", false, 0},
    };
    for (const auto& c : cases) {
        // The preset shows that a refused text leaves the output alone. The maximum passes even
        // behind leading zeros, so digit count cannot decide overflow.
        std::uint64_t value = 12345;
        EXPECT_EQ(decimal(c.text, value), c.valid) << c.text;
        EXPECT_EQ(value, c.valid ? c.value : 12345u) << c.text;
    }
}

TEST(ScreenDownloadFrame, EscapesStartAndEscapeBytesAndChecksRawData) {
    const std::string data("\x01\x02\x41", 3);
    // Old text must be replaced, not appended to. The header counts and checksums the 3 raw bytes
    // although 5 go out: 0x01 becomes 02 21, 0x02 becomes 02 22, and 0x41 passes unchanged.
    std::string frame = "left over";
    build_screen_block_frame(1, data, frame);
    EXPECT_EQ(frame, std::string("\x01@1 3 ") + crc(data) + "\n" + std::string("\x02\x21\x02\x22\x41", 5));
}

TEST(ScreenDownloadFrame, FullBlockFramesHaveTheirHeaderLength) {
    const std::string plain(kScreenBlockBytes, 'G');
    std::string frame;
    build_screen_block_frame(9, plain, frame);
    // Start byte, '@', '9', space, "2048", space, eight digits, line feed: 1+1+1+1+4+1+8+1 = 18.
    EXPECT_EQ(frame.size(), 2066u);  // 18-byte header below block 10
    build_screen_block_frame(10, plain, frame);
    EXPECT_EQ(frame.size(), 2067u);
    build_screen_block_frame(1, std::string(kScreenBlockBytes, '\x01'), frame);
    EXPECT_EQ(frame.size(), 18u + 2 * kScreenBlockBytes);  // every byte escaped
}

}  // namespace
}  // namespace palvorin::driver

/*
 * Feeds launcher output to a BannerScanner in pieces and checks which port, if any, it reports.
 * The scanner keeps an unfinished line between calls to feed, so the way the output is cut must
 * not change the answer. The tests cover the accepted forms of the port, long non-ASCII output
 * before the banner, and the limit on how much of a line is kept.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/banner_scanner.hpp"

namespace palvorin::driver {
namespace {

// The newline at the end matters: without it the line would count as still being written and give
// no port.
const std::string kBanner = "Palvorin WebSocket driver 1.18.22 listening at ws://localhost:7501/ws\n";

// Starts with a new scanner each time, because a port found or a line left open would carry over
// into the next case.
std::optional<std::string> scan(const std::vector<std::string>& pieces) {
    BannerScanner scanner;
    for (const std::string& piece : pieces) scanner.feed(piece);
    return scanner.port();
}

struct ScanCase {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::string> port;
};

// A port counts as one to five digits followed by a slash or the line's end: "17519" is taken,
// while "123456" and "75x1" are not. A bad line is skipped without stopping the search, and the
// first good one is kept.
TEST(BannerScanner, FindsThePortInCompleteLinesOnly) {
    const std::vector<ScanCase> cases = {
        {"banner", {"Diagnostics: /tmp/d\n", kBanner, "Driver log: x\n"}, "7501"},
        {"banner cut into pieces", {"Palvorin WebSocket driver 1.18.22 liste", "ning at ws://localhost:75", "01/ws\n"},
         "7501"},
        {"line still being written", {"Palvorin WebSocket driver 1.18.22 listening at ws://localhost:75"}, std::nullopt},
        {"port cut before its line ends", {"listening at ws://localhost:7", "5"}, std::nullopt},
        {"carriage return line end", {"listening at ws://localhost:8080/ws\r\n"}, "8080"},
        {"no slash after the port", {"listening at ws://localhost:17519\n"}, "17519"},
        {"one digit", {"listening at ws://localhost:7/ws\n"}, "7"},
        {"six digits", {"listening at ws://localhost:123456/ws\n"}, std::nullopt},
        {"letters", {"listening at ws://localhost:abc/ws\n"}, std::nullopt},
        {"digits then junk", {"listening at ws://localhost:75x1/ws\n"}, std::nullopt},
        {"empty port", {"listening at ws://localhost:/ws\n"}, std::nullopt},
        {"junk line skipped, later banner taken", {"listening at ws://localhost:junk/ws\n", kBanner}, "7501"},
        {"first banner wins", {kBanner, "listening at ws://localhost:7503/ws\n"}, "7501"},
        {"invalid UTF-8 around the marker", {"\xff\xfe\xe4\xb8 listening at ws://localhost:7502/ws \xe4\n"}, "7502"},
    };
    for (const ScanCase& c : cases) EXPECT_EQ(scan(c.pieces), c.port) << c.name;
}

// A Chinese log line whose three-byte characters end up cut by any chunk
// size must not hide a banner that follows it.
TEST(BannerScanner, FindsTheBannerAfterMoreThan64KiBOfChineseText) {
    // Each line has 48 bytes, so the loop stops after 1494 lines with 71712 bytes, more than the
    // largest chunk below.
    std::string output;
    while (output.size() < 70 * 1024) output += "加工文件 /用户/张三/作业.nc 已载入\n";
    output += "日志没有换行的中文开头 ";  // the banner line itself starts with Chinese text
    output += kBanner;
    // Chunks of one byte cut every Chinese character apart, and those of 7 bytes do not line up
    // with three-byte characters. With 65536 the banner arrives in the second piece.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
        BannerScanner scanner;
        // substr shortens the last piece by itself when fewer than chunk bytes are left.
        for (std::size_t at = 0; at < output.size(); at += chunk)
            scanner.feed(std::string_view(output).substr(at, chunk));
        EXPECT_EQ(scanner.port(), "7501") << "chunk " << chunk;
    }
}

TEST(BannerScanner, KeepsOnlyTheStartOfAnOverlongLine) {
    BannerScanner scanner;
    // The marker lies beyond what is kept of this line, so it is not seen...
    scanner.feed(std::string(kMaxBannerLineBytes, 'x'));
    // The filler had no newline, so this text continues the same line, which is already full.
    scanner.feed("listening at ws://localhost:7504/ws\n");
    EXPECT_EQ(scanner.port(), std::nullopt);
    // ...but the next line is scanned from its own start.
    scanner.feed(kBanner);
    // The newline after the dropped text still ended the long line, so the limit starts afresh for
    // the banner.
    EXPECT_EQ(scanner.port(), "7501");
}

}  // namespace
}  // namespace palvorin::driver

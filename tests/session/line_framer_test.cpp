#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "session/line_framer.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

using test::thrown_message;
using Lines = std::vector<std::string>;

// Feeds `input` cut into pieces at the given offsets and collects the lines.
Lines feed_in_pieces(LineFramer& framer, const std::string& input, const std::vector<std::size_t>& cuts) {
    Lines lines;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (const std::size_t end : ends) {
        LineFramer::FeedResult result = framer.feed(std::string_view(input).substr(from, end - from));
        EXPECT_FALSE(result.overflowed);
        lines.insert(lines.end(), result.lines.begin(), result.lines.end());
        from = end;
    }
    return lines;
}

TEST(LineFramerTest, LinesAreTheSameWhereverTheInputIsSplit) {
    struct Case {
        std::string input;
        Lines lines;
        std::size_t left_over;
    };
    const Case cases[] = {
        {"ok\r\nok\n\n\r\n<Idle|MPos:0,0,0>", {"ok", "ok"}, 17},
        {"ok\n", {"ok"}, 0},
        {"\r\n\n\r\r\n", {"\r"}, 0},  // only the one carriage return before the line feed goes
        {"a\rb\r\n", {"a\rb"}, 0},
        {"[MSG:x]\r\nerror:9\r\nALARM:1", {"[MSG:x]", "error:9"}, 7},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}, 0},
    };
    for (const Case& c : cases) {
        // Whole, and cut once at every byte, and cut at every byte.
        std::vector<std::vector<std::size_t>> splits{{}};
        std::vector<std::size_t> every;
        for (std::size_t at = 1; at < c.input.size(); ++at) {
            splits.push_back({at});
            every.push_back(at);
        }
        splits.push_back(every);
        for (const auto& cuts : splits) {
            LineFramer framer(64);
            EXPECT_EQ(feed_in_pieces(framer, c.input, cuts), c.lines) << testing::PrintToString(c.input);
            EXPECT_EQ(framer.buffered(), c.left_over) << testing::PrintToString(c.input);
        }
    }
}

TEST(LineFramerTest, LineOfTheLimitPassesAndOneByteMoreLatchesUntilReset) {
    const std::string longest(4096, 'x');
    LineFramer framer(4096);
    LineFramer::FeedResult result = framer.feed(longest + "\n");
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0], longest);

    // A carriage return counts toward the limit like any other byte.
    for (const std::string& overlong : {longest + "y", longest + "\r\n"}) {
        LineFramer latched(4096);
        result = latched.feed(overlong);
        EXPECT_TRUE(result.overflowed);
        EXPECT_TRUE(latched.overflowed());
        EXPECT_EQ(latched.buffered(), 0u);
        EXPECT_EQ(thrown_message<std::logic_error>([&] { latched.feed("\n"); }), LineFramer::kLatchedMessage);
        latched.reset();
        result = latched.feed("ok\n");
        EXPECT_FALSE(result.overflowed);
        EXPECT_EQ(result.lines, Lines{"ok"});
    }
}

TEST(LineFramerTest, OverflowSplitAcrossCallsIsCaughtAtTheByteThatBreaksTheLimit) {
    LineFramer framer(8);
    EXPECT_TRUE(framer.feed("12345").lines.empty());
    EXPECT_FALSE(framer.feed("678").overflowed);
    EXPECT_TRUE(framer.feed("9").overflowed);
}

// The lines that arrived before an overlong one are handed back with the
// overflow, so an "ok" or an alarm just before the junk is not lost.
TEST(LineFramerTest, LinesBeforeAnOverlongLineAreHandedBackWithTheOverflow) {
    LineFramer framer(16);
    const LineFramer::FeedResult result = framer.feed("ok\r\nALARM:1\r\n" + std::string(17, 'z') + "\nok\n");
    EXPECT_TRUE(result.overflowed);
    EXPECT_EQ(result.lines, (Lines{"ok", "ALARM:1"}));
    EXPECT_EQ(thrown_message<std::logic_error>([&] { framer.feed("ok\n"); }), LineFramer::kLatchedMessage);
}

TEST(LineFramerTest, RefusesAZeroLimit) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([] { LineFramer framer(0); }), LineFramer::kZeroLimitMessage);
}

}  // namespace
}  // namespace palvorin::driver

/*
 * Checks how a splitter turns appended serial bytes into lines, each paired with a flag telling
 * whether it began before the last MarkStale. Text without a line feed stays inside the splitter
 * across Append calls until its end arrives.
 */
#include "controller/serial_line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, bool>> Drain(SerialLineSplitter& splitter) {
    std::vector<std::pair<std::string, bool>> lines;
    std::string line;
    bool stale = false;
    while (splitter.Next(line, stale)) lines.emplace_back(line, stale);
    return lines;
}

using Lines = std::vector<std::pair<std::string, bool>>;

TEST(SerialLineSplitter, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    SerialLineSplitter splitter(64);
    splitter.Append("ok\r\nok\n\r\n<Idle|");
    EXPECT_EQ(Drain(splitter), (Lines{{"ok", false}, {"ok", false}, {"", false}}));
    // The unfinished "<Idle|" is 6 bytes; draining leaves it in place for the next Append to
    // complete.
    EXPECT_EQ(splitter.PendingBytes(), 6u);
    splitter.Append("MPos:0,0,0>\r\r\n");
    EXPECT_EQ(Drain(splitter), (Lines{{"<Idle|MPos:0,0,0>\r", false}}));
    EXPECT_EQ(splitter.PendingBytes(), 0u);
}

TEST(SerialLineSplitter, LinesBegunBeforeAClearingAreStale) {
    SerialLineSplitter splitter(64);
    splitter.Append("Grbl 1.1h\r\nok\r\n[MSG:x]\r\no");
    std::string line;
    // Starts true so the check below proves that Next writes the flag.
    bool stale = true;
    ASSERT_TRUE(splitter.Next(line, stale));
    EXPECT_EQ(line, "Grbl 1.1h");
    EXPECT_FALSE(stale);
    splitter.MarkStale();  // the banner cleared the pending commands
    splitter.Append("k\r\nok\r\n");
    // The third "ok" is stale because its "o" came before MarkStale, though its line feed came
    // after.
    EXPECT_EQ(Drain(splitter), (Lines{{"ok", true}, {"[MSG:x]", true}, {"ok", true}, {"ok", false}}));
}

TEST(SerialLineSplitter, OverlongRunIsDiscardedUpToItsLineFeed) {
    SerialLineSplitter splitter(8);
    splitter.Append("0123456789");
    EXPECT_EQ(Drain(splitter), Lines{});
    // "abc" still belongs to the run that passed the limit of 8, so it yields no line.
    splitter.Append("abc\nok\n");
    EXPECT_EQ(Drain(splitter), (Lines{{"ok", false}}));
}

TEST(SerialLineSplitter, ClearForgetsEverything) {
    SerialLineSplitter splitter(64);
    splitter.Append("<Idle|MPos");
    splitter.MarkStale();
    splitter.Clear();
    splitter.Append("ok\n");
    EXPECT_EQ(Drain(splitter), (Lines{{"ok", false}}));
}

}  // namespace

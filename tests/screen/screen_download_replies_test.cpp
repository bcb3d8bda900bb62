/*
 * Feeds scripted bytes to Replies and checks which lines next() hands back, skips or turns into an
 * exception. Bytes queued with say_raw() reach Replies through the script's port, and deadlines
 * are taken from the script's clock, so elapsed times can be compared exactly. Replies keeps
 * unread bytes between calls, which makes the order of say and next() calls within a test
 * significant. The second argument of next() selects the strict treatment of error lines, where
 * even one without check digits ends the download.
 */
#include "screen/screen_download_replies.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/screen_peer.hpp"
#include "support/screen_script.hpp"

namespace palvorin::driver {
namespace {

using palvorin::test::ScreenPeer;
using palvorin::test::ScreenScript;
using std::chrono::milliseconds;

// Members are initialized in declaration order, and each depends on those above it: the port and
// clock come from script_, and replies_ is built on both. Moving script_ or replies_ would use an
// object before its construction.
class RepliesTest : public ::testing::Test {
protected:
    RepliesTest() : port_(script_.port()), clock_(script_.clock()), replies_(port_, clock_) {}

    std::chrono::steady_clock::time_point in(milliseconds wait) { return clock_.now() + wait; }

    ScreenScript script_;
    ScreenDownloadPort port_;
    ScreenDownloadClock clock_;
    Replies replies_;
};

TEST_F(RepliesTest, SkipsEverythingButValidReplies) {
    const std::string valid = ScreenPeer::checksummed("#DL OK 1");  // "#DL OK 1*XX\n"
    std::string wrong = valid;
    // The line ends in two check digits and a line feed, so size() - 2 is the second digit.
    // Swapping between '0' and '1' guarantees a different digit whatever the right one is.
    wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == '0' ? '1' : '0';
    std::string trailing = valid;
    trailing.back() = '0';
    trailing.push_back('\n');
    const std::string skipped[] = {
        "ok\n",
        "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n",
        "error:9\n",
        "#DL OK 1\n",                                    // no check digits
        wrong,                                           // wrong check digits
        ScreenPeer::checksummed("#DL "),                 // "#DL *XX": too short
        ScreenPeer::checksummed("DL OK 1"),              // not "#DL "
        trailing,                                        // asterisk not third-last
        "#DL ERR broken*00\n",                           // error reply with a bad checksum
        "\xFF\xFF\xFF\n",
        "\n",
    };
    for (const std::string& line : skipped) script_.say_raw(line);
    script_.say("#DL SYNC OK");
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), "#DL SYNC OK");
    // Skipping must not cost a wait: the good reply behind eleven bad lines is found without the
    // clock moving.
    EXPECT_EQ(script_.elapsed(), milliseconds(0));
}

TEST_F(RepliesTest, ChecksumDigitsMustBeUppercase) {
    // "#DL OK 12" has XOR 0x... with a letter digit; find a reply whose digits hold a letter.
    std::string text;
    for (int n = 0;; ++n) {
        text = "#DL OK " + std::to_string(n);
        const std::string line = ScreenPeer::checksummed(text);
        // From size() - 3 the search covers just the two check digits, so the 'D' of "#DL" cannot
        // satisfy it.
        if (line.find_first_of("ABCDEF", line.size() - 3) != std::string::npos) break;
    }
    std::string lower = ScreenPeer::checksummed(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    script_.say_raw(lower);
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), "");
    script_.say_raw(ScreenPeer::checksummed(text));
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), text);
}

TEST_F(RepliesTest, KeepsBytesBetweenCallsAndJoinsSplitLines) {
    const std::string first = ScreenPeer::checksummed("#DL OK 1");
    const std::string second = ScreenPeer::checksummed("#DL OK 2");
    const std::string third = ScreenPeer::checksummed("#DL RESEND 3");
    script_.say_raw(first.substr(0, 5));
    // One piece ends the first line, holds the whole second and begins the third, so what follows
    // a returned line must survive until the next call. The second ends in CR LF; the CR has to go
    // before the asterisk is looked for third from the end.
    script_.say_raw(first.substr(5) + second.substr(0, second.size() - 1) + "\r\n" + third.substr(0, 4));
    script_.say_raw(third.substr(4));
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), "#DL OK 1");
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), "#DL OK 2");
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), "#DL RESEND 3");
}

TEST_F(RepliesTest, ReturnsEmptyOncePastTheDeadlineWaiting20MsPerPoll) {
    EXPECT_EQ(replies_.next(in(milliseconds(200)), false), "");
    EXPECT_EQ(script_.elapsed(), milliseconds(200));
    // A reply already buffered is not looked at once the deadline has passed.
    script_.say("#DL OK 1");
    // A deadline equal to the current time already counts as passed. The waiting line is not lost
    // by that call: the next one, with 1 ms left, returns it.
    EXPECT_EQ(replies_.next(clock_.now(), false), "");
    EXPECT_EQ(replies_.next(in(milliseconds(1)), false), "#DL OK 1");
}

TEST_F(RepliesTest, ErrorRepliesEndTheDownload) {
    const struct {
        std::string line;
        bool strict;
        std::string message;  // empty: skipped
    } cases[] = {
        {ScreenPeer::checksummed("#DL ERR disk full"), false, "#DL ERR disk full"},
        {ScreenPeer::checksummed("#DL ERR disk full"), true,
         "Screen rejected download: " + ScreenPeer::checksummed("#DL ERR disk full").substr(0, 20)},
        {"#DL ERR no checksum\r\n", true, "Screen rejected download: #DL ERR no checksum"},
        {"#DL ERR no checksum\n", false, ""},
        {"error:20\n", true, "Screen rejected download: error:20"},
        {"error:20\n", false, ""},
    };
    for (const auto& c : cases) {
        ScreenScript script;
        const ScreenDownloadPort port = script.port();
        const ScreenDownloadClock clock = script.clock();
        Replies replies(port, clock);
        script.say_raw(c.line);
        try {
            const std::string reply = replies.next(clock.now() + milliseconds(100), c.strict);
            EXPECT_TRUE(c.message.empty()) << c.line << " gave " << reply;
            // Reached by the skipped lines, for which next() must run to its deadline and return
            // empty. A throw in such a case fails too, as its text is compared with the empty
            // message.
            EXPECT_EQ(reply, "");
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message) << c.line;
        }
    }
}

TEST_F(RepliesTest, RefusesAnUnfinishedLineBeyond4096Bytes) {
    // 4096 bytes waiting for their line feed are still kept.
    script_.say_raw(std::string(4090, 'x'));
    script_.say_raw(std::string(6, 'x'));
    std::string rest = ScreenPeer::checksummed("#DL OK 1");
    // The leading line feed closes the 4096 bytes of 'x', which then form an ordinary invalid line
    // and are skipped. A single byte more without a line feed, as below, must throw.
    rest.insert(rest.begin(), '\n');
    script_.say_raw(rest);
    EXPECT_EQ(replies_.next(in(milliseconds(100)), false), "#DL OK 1");

    script_.say_raw(std::string(4097, 'x'));
    script_.say_raw(ScreenPeer::checksummed("\n#DL OK 2"));
    try {
        replies_.next(in(milliseconds(100)), false);
        ADD_FAILURE() << "oversized line accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), kOversizedScreenResponseMessage);
    }
}

}  // namespace
}  // namespace palvorin::driver

// Whole downloads against the simulated touch screen on a simulated
// 1,500,000-baud line: round trips, every phase failing, lossy lines.
#include "screen/screen_download.hpp"
#include "screen/screen_download_replies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/screen_content.hpp"
#include "support/screen_peer.hpp"
#include "support/screen_peer_line.hpp"

namespace palvorin::driver {
namespace {

using palvorin::test::screen_gcode;
using palvorin::test::screen_random_bytes;
using palvorin::test::ScreenLineOptions;
using palvorin::test::ScreenPeer;
using palvorin::test::ScreenPeerLine;
using palvorin::test::ScreenPeerOptions;
using palvorin::test::ScreenPhase;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The complete list of rate changes for a download that got past READY, whether it succeeded or
// failed later. Comparing whole lists also catches a repeated switch.
const std::vector<int> kSwitchedAndBack{kScreenDownloadBaud, kScreenCommandBaud};

// One download and the simulated screen it runs against. The line is constructed from peer, so
// peer has to stay declared before it. Progress and the peer's statistics add up over the object's
// life, hence a new Transfer for each run.
struct Transfer {
    explicit Transfer(ScreenPeerOptions peer_options = {}, ScreenLineOptions line_options = {})
        : peer(std::move(peer_options)), line(peer, line_options) {}

    // The saved name, or the failure's message.
    std::string run(const std::string& name, const std::string& content, bool compress) {
        try {
            // The name and the failure message both come back as plain strings, so ok is what
            // tells them apart. It is set before the call because the return leaves the function;
            // the handler takes it back on a throw.
            ok = true;
            return download_screen_file(line.port(), name, content, compress,
                                        [this](int percent) { progress.push_back(percent); }, line.clock());
        } catch (const std::exception& error) {
            ok = false;
            return error.what();
        }
    }

    // Saved intact, and the line left at 115200 baud.
    void expect_delivered(const std::string& content, bool compress, const std::string& label) const {
        EXPECT_TRUE(ok) << label;
        EXPECT_TRUE(peer.saved()) << label;
        EXPECT_EQ(peer.compressed(), compress) << label;
        EXPECT_EQ(peer.content().size(), content.size()) << label;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which reach
        // 64 MiB in the last test. The size check above still gives a first hint.
        EXPECT_TRUE(peer.content() == content) << label;
        EXPECT_EQ(line.baud_changes(), kSwitchedAndBack) << label;
        EXPECT_EQ(peer.stats().garbled_bytes, 0u) << label;
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << label;
        // Progress is reported exactly when the peer accepted frames. A transfer without blocks
        // therefore reports nothing, not even 100, while one with blocks has to end at 100.
        EXPECT_EQ(progress.empty(), peer.stats().frames_accepted == 0) << label;
        if (!progress.empty()) {
            EXPECT_EQ(progress.back(), 100) << label;
        }
    }

    ScreenPeer peer;
    ScreenPeerLine line;
    std::vector<int> progress;
    bool ok = false;
};

TEST(ScreenDownload, DeliversFilesOfEveryShapeIntact) {
    // Blocks hold 2048 bytes, so uncompressed these give no block, a one-byte block, one byte
    // short of a block, exactly one, one plus a single byte, two plus 904 bytes, and 32 plus 3
    // bytes.
    const std::size_t sizes[] = {0, 1, 2047, 2048, 2049, 5000, 65539};
    for (const std::size_t size : sizes) {
        for (const bool binary : {false, true}) {
            for (const bool compress : {false, true}) {
                for (const bool chatter : {false, true}) {
                    const std::string content = binary ? screen_random_bytes(size, 7) : screen_gcode(size);
                    const std::string label = std::to_string(size) + (binary ? " binary" : " gcode") +
                                              (compress ? " deflate" : "") + (chatter ? " chatter" : "");
                    ScreenPeerOptions options;
                    options.chatter = chatter;
                    Transfer transfer(options);
                    EXPECT_EQ(transfer.run("job.nc", content, compress), "job.nc") << label;
                    transfer.expect_delivered(content, compress, label);
                    // Nothing is lost on this line, so a repeat or resend request would mean that
                    // the sender misread an answer or gave up waiting too early, even though the
                    // file still arrived intact.
                    EXPECT_EQ(transfer.peer.stats().frames_damaged, 0u) << label;
                    EXPECT_EQ(transfer.peer.stats().frames_repeated, 0u) << label;
                    EXPECT_EQ(transfer.peer.stats().resend_requests, 0u) << label;
                }
            }
        }
    }
}

TEST(ScreenDownload, EveryPhaseFailsWithItsMessageAndRestoresTheRate) {
    const std::string busy = ScreenPeer::checksummed("#DL ERR busy");
    // With after left at 0 the peer acknowledges no block at all; with 5 it falls silent midway,
    // which shows that the retry limit also holds after earlier progress.
    auto silent = [](ScreenPhase phase, std::uint64_t after = 0) {
        ScreenPeerOptions options;
        options.silent_from = phase;
        options.silent_after_block = after;
        return options;
    };
    auto error = [](ScreenPhase phase) {
        ScreenPeerOptions options;
        options.error_at = phase;
        options.error_block = 4;
        return options;
    };
    auto rewritten = [](ScreenPhase phase, std::function<std::string(const std::string&)> change) {
        ScreenPeerOptions options;
        // Phase and change are captured by value because the returned options outlive this
        // helper's parameters. Lines of other phases pass through untouched, so the download gets
        // as far as the phase under test.
        options.rewrite = [phase, change](ScreenPhase at, const std::string& line) {
            return at == phase ? change(line) : line;
        };
        return options;
    };
    auto bad_digits = [](const std::string& line) {
        std::string bad = line;
        // The first check digit sits third from the end, before the second digit and the line
        // feed. Choosing 'E' when it is already 'F' makes sure the digit really changes.
        bad[bad.size() - 3] = bad[bad.size() - 3] == 'F' ? 'E' : 'F';
        return bad;
    };
    const struct {
        const char* label;
        ScreenPeerOptions options;
        std::string message;
        std::string chatter_message;  // when chatter changes which line is seen first
        // False only where READY never came: the rate is switched after that answer, so such a
        // failure must leave the list of rate changes empty instead of showing a switch and a
        // return.
        bool switched;
        // Simulated time, bounded on both sides: at_least proves that the wait was not cut short,
        // and below that nothing was waited for beyond it. Rejections have a lower bound of zero
        // and must end the download without running out a timeout.
        milliseconds at_least;
        milliseconds below;
    } cases[] = {
        {"silent ready", silent(ScreenPhase::Ready), kScreenReadyMessage, "", false, seconds(5), milliseconds(5100)},
        {"silent sync", silent(ScreenPhase::Sync), kScreenSyncMessage, "", true, milliseconds(1050), milliseconds(1150)},
        {"silent name", silent(ScreenPhase::Name), kScreenNameMessage, "", true, seconds(3), milliseconds(3200)},
        {"silent blocks", silent(ScreenPhase::Blocks), kScreenRetryMessage, "", true, seconds(12), milliseconds(12300)},
        {"silent after block 5", silent(ScreenPhase::Blocks, 5), kScreenRetryMessage, "", true, seconds(12),
         milliseconds(12400)},
        {"silent finish", silent(ScreenPhase::Finish), kScreenNoDoneMessage, "", true, seconds(15), milliseconds(15300)},
        // With chatter the copy without check digits comes first; while
        // announcing, any "#DL ERR " line is a rejection.
        {"error ready", error(ScreenPhase::Ready), "Screen rejected download: " + busy.substr(0, busy.size() - 1),
         "Screen rejected download: #DL ERR busy", false, milliseconds(0), milliseconds(100)},
        {"error sync", error(ScreenPhase::Sync), "#DL ERR sync refused", "", true, milliseconds(0), milliseconds(200)},
        {"error name", error(ScreenPhase::Name), "#DL ERR cannot create file", "", true, milliseconds(0),
         milliseconds(200)},
        {"error block 4", error(ScreenPhase::Blocks), "#DL ERR storage full", "", true, milliseconds(0),
         milliseconds(500)},
        {"error finish", error(ScreenPhase::Finish), "#DL ERR write failed", "", true, milliseconds(0),
         milliseconds(500)},
        {"bad check digits at sync", rewritten(ScreenPhase::Sync, bad_digits), kScreenSyncMessage, "", true,
         milliseconds(1050), milliseconds(1150)},
        {"bad check digits on blocks", rewritten(ScreenPhase::Blocks, bad_digits), kScreenRetryMessage, "", true,
         seconds(12), milliseconds(12300)},
        {"oversized reply", rewritten(ScreenPhase::Blocks, [](const std::string& line) {
             // The 'x' bytes stand before a correct reply on the same line. They exceed the 4096
             // bytes allowed for an unfinished line, so the download must fail at once and not
             // retry for 12 seconds.
             return std::string(10000, 'x') + line;
         }), kOversizedScreenResponseMessage, "", true, milliseconds(0), milliseconds(500)},
    };
    // 20000 bytes make 10 blocks, so an error at block 4 or silence after block 5 strikes with
    // blocks still to be delivered.
    const std::string content = screen_gcode(20000);
    for (const auto& c : cases) {
        for (const bool chatter : {false, true}) {
            const std::string label = std::string(c.label) + (chatter ? " with chatter" : "");
            ScreenPeerOptions options = c.options;
            options.chatter = chatter;
            Transfer transfer(options);
            const std::string& message = chatter && !c.chatter_message.empty() ? c.chatter_message : c.message;
            EXPECT_EQ(transfer.run("job.nc", content, false), message) << label;
            EXPECT_FALSE(transfer.ok) << label;
            EXPECT_EQ(transfer.line.host_baud(), kScreenCommandBaud) << label;
            EXPECT_EQ(transfer.line.baud_changes(), c.switched ? kSwitchedAndBack : std::vector<int>{}) << label;
            EXPECT_GE(transfer.line.elapsed(), c.at_least) << label;
            EXPECT_LT(transfer.line.elapsed(), c.below) << label;
        }
    }
}

TEST(ScreenDownload, GarbageBetweenRepliesIsSkipped) {
    // Captured by reference below, so both passes draw from one sequence and get different junk,
    // while the fixed seed keeps every test run the same.
    std::mt19937 random(3);
    ScreenPeerOptions options;
    options.rewrite = [&random](ScreenPhase, const std::string& line) {
        std::string junk(1 + random() % 200, '\0');
        for (char& c : junk) {
            c = static_cast<char>(random() % 256);
            // Without a line feed inside, the junk stays one line of at most 200 bytes plus CR LF,
            // well under the 4096-byte limit. It must be skipped, not reported as oversized.
            if (c == '\n') c = '#';
        }
        // The tail is a line that has the right prefix but no check digits, so a match on "#DL "
        // alone would take it for a reply.
        return junk + "\r\n" + line + "#DL \n";
    };
    for (const bool compress : {false, true}) {
        const std::string content = screen_gcode(30000);
        Transfer transfer(options);
        EXPECT_EQ(transfer.run("job.nc", content, compress), "job.nc");
        transfer.expect_delivered(content, compress, compress ? "deflate" : "plain");
    }
}

TEST(ScreenDownload, RecoversFromLostAndDamagedBlocks) {
    std::uint64_t dropped = 0;
    std::uint64_t corrupted = 0;
    for (const std::uint32_t seed : {1u, 3u, 4u, 5u}) {
        for (const bool compress : {false, true}) {
            for (const bool binary : {false, true}) {
                const std::string content = binary ? screen_random_bytes(150000, seed) : screen_gcode(200000, seed);
                const std::string label = "seed " + std::to_string(seed) + (compress ? " deflate" : "") +
                                          (binary ? " binary" : " gcode");
                ScreenLineOptions line;
                line.drop_rate = 0.04;
                line.corrupt_rate = 0.04;
                line.seed = seed;
                Transfer transfer({}, line);
                EXPECT_EQ(transfer.run("job.nc", content, compress), "job.nc") << label;
                transfer.expect_delivered(content, compress, label);
                // Guards against a run that proves nothing because no frame was hit. The seeds are
                // fixed, so the outcome is repeatable, but changing a seed, rate, content size or
                // the way blocks are sent can leave a run without damage and fail here.
                EXPECT_GT(transfer.line.frames_dropped() + transfer.line.frames_corrupted(), 0u) << label;
                EXPECT_GT(transfer.peer.stats().resend_requests, 0u) << label;
                dropped += transfer.line.frames_dropped();
                corrupted += transfer.line.frames_corrupted();
            }
        }
    }
    // The check inside the loop accepts either kind of damage. The totals make sure that both lost
    // and corrupted frames occurred somewhere among the 16 runs.
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(corrupted, 0u);
}

TEST(ScreenDownload, StaleResendDoesNotRepeatAcknowledgedBlocks) {
    ScreenPeerOptions options;
    options.stale_resend_after = 3;
    const std::string content = screen_gcode(40000);
    Transfer transfer(options);
    EXPECT_EQ(transfer.run("job.nc", content, false), "job.nc");
    transfer.expect_delivered(content, false, "stale resend");
    // The file would arrive intact even if the sender obeyed the outdated request, so only these
    // counters show that it went on from where it was. The 40000 bytes make 20 blocks, leaving
    // plenty to send after block 3.
    EXPECT_EQ(transfer.peer.stats().frames_repeated, 0u);
    EXPECT_EQ(transfer.peer.stats().frames_out_of_order, 0u);
}

TEST(ScreenDownload, SlowOrLateScreens) {
    ScreenLineOptions late;
    late.reply_delay = milliseconds(700);
    ScreenPeerOptions fifth_sync;
    fifth_sync.sync_answer_from = 5;
    ScreenPeerOptions every_second_block;
    // Block 1 gets no answer of its own, so "OK 2" has to count for both. With 10 blocks each
    // answer moves progress by 2/10, which gives 20, 40, 60, 80, 100.
    every_second_block.ack_every = 2;
    const struct {
        const char* label;
        ScreenPeerOptions peer;
        ScreenLineOptions line;
        bool compress;
        std::uint64_t syncs;
        std::vector<int> progress;  // empty: not checked
    } cases[] = {
        // Answers 700 ms late: the fourth sync meets the first answer, and
        // the answers to the later syncs arrive before the name reply.
        {"late answers", {}, late, false, 4, {}},
        {"fifth sync answered", fifth_sync, {}, true, 5, {}},
        {"cumulative acknowledgements", every_second_block, {}, false, 1, {20, 40, 60, 80, 100}},
    };
    const std::string content = screen_gcode(20000);
    for (const auto& c : cases) {
        Transfer transfer(c.peer, c.line);
        EXPECT_EQ(transfer.run("job.nc", content, c.compress), "job.nc") << c.label;
        transfer.expect_delivered(content, c.compress, c.label);
        // A screen that answers promptly sees one sync request. More are expected only where the
        // answer is late or withheld, and their number depends on the sender's interval between
        // syncs, so changing that interval changes these figures.
        EXPECT_EQ(transfer.peer.stats().sync_requests, c.syncs) << c.label;
        if (!c.progress.empty()) {
            EXPECT_EQ(transfer.progress, c.progress) << c.label;
        }
    }
}

TEST(ScreenDownload, Sends64MiBFile) {
    const std::string content = screen_gcode(64u << 20);
    Transfer transfer;
    EXPECT_EQ(transfer.run("large.nc", content, false), "large.nc");
    transfer.expect_delivered(content, false, "64 MiB");
    // 64 MiB is 67,108,864 bytes, and divided by 2048 that is 32768 full blocks. The block number
    // thus grows to five digits and the header to 22 bytes.
    EXPECT_EQ(transfer.peer.stats().frames_accepted, 32768u);
    // At 150,000 bytes a second the line needs about 450 s for it.
    EXPECT_GT(transfer.line.elapsed(), seconds(447));
    // Leaves about 48 s for everything else, or under 1.5 ms a block. A sender that paused
    // noticeably for each acknowledgement would exceed it.
    EXPECT_LT(transfer.line.elapsed(), seconds(500));
}

}  // namespace
}  // namespace palvorin::driver

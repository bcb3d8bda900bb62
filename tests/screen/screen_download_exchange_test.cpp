// The download's exact exchange with a scripted screen: bytes and rates,
// window, time-outs, resend requests and the screen's verdicts.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen/screen_download.hpp"
#include "screen/screen_download_frame.hpp"
#include "support/screen_content.hpp"
#include "support/screen_peer.hpp"
#include "support/screen_script.hpp"

namespace palvorin::driver {
namespace {

using palvorin::test::screen_gcode;
using palvorin::test::screen_inflate;
using palvorin::test::ScreenPeer;
using palvorin::test::ScreenScript;
using std::chrono::milliseconds;

struct Outcome {
    bool ok;
    std::string text;  // saved name, or the failure's message
};

Outcome run(ScreenScript& script, const std::string& name, const std::string& content, bool compress = false,
            std::vector<int>* progress = nullptr) {
    std::function<void(int)> report;
    if (progress) report = [progress](int percent) { progress->push_back(percent); };
    try {
        return {true, download_screen_file(script.port(), name, content, compress, report, script.clock())};
    } catch (const std::exception& error) {
        return {false, error.what()};
    }
}

bool is_finish(std::string_view bytes) { return bytes.starts_with("\x01$DOWNLOAD_FINISH "); }

std::string field(std::string_view message, const std::string& key) {
    const std::size_t at = message.find(" " + key + "=");
    const std::size_t start = at + key.size() + 2;
    return std::string(message.substr(start, message.find_first_of(" \n", start) - start));
}

// DONE as a screen that saved the file under `name` answers `finish`.
std::string done_for(std::string_view finish, const std::string& name) {
    return "#DL DONE " + name + " size=" + field(finish, "SIZE") + " blocks=" + field(finish, "BLOCKS");
}

// A screen that acknowledges every frame at once and confirms the finish.
void accept_everything(ScreenScript& script, const std::string& name) {
    script.on_write = [name](ScreenScript& s, std::string_view bytes) {
        if (s.answer_handshake(bytes)) return;
        if (const auto block = ScreenScript::frame_block(bytes)) s.say("#DL OK " + std::to_string(block));
        if (is_finish(bytes)) s.say(done_for(bytes, name));
    };
}

// A screen for a 5000-byte file: acknowledges its three blocks at once and
// leaves the finish message to `on_finish`.
void acknowledge_three(ScreenScript& script, std::function<void(ScreenScript&, std::string_view)> on_finish) {
    script.on_write = [on_finish](ScreenScript& s, std::string_view bytes) {
        if (s.answer_handshake(bytes)) return;
        if (ScreenScript::frame_block(bytes) == 3) s.say("#DL OK 3");
        if (is_finish(bytes)) on_finish(s, bytes);
    };
}

const std::vector<int> kSwitchedAndBack{kScreenDownloadBaud, kScreenCommandBaud};

TEST(ScreenDownloadExchange, SendsMessagesAndFramesAtTheirRates) {
    const std::string content = screen_gcode(5000);
    ScreenScript script;
    acknowledge_three(script, [](ScreenScript& s, std::string_view) { s.say("#DL DONE job.nc size=5000 blocks=3"); });
    const Outcome outcome = run(script, "job.nc", content);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "job.nc");

    const auto& writes = script.writes();
    ASSERT_EQ(writes.size(), 7u);
    EXPECT_EQ(writes[0].bytes, "$DOWNLOAD_START SIZE=5000 BAUD=1500000\n");
    EXPECT_EQ(writes[0].baud, 115200);
    EXPECT_EQ(writes[1].bytes, "$DOWNLOAD_SYNC\n");
    EXPECT_GE(writes[1].at, milliseconds(50));  // the new rate settles first
    EXPECT_EQ(writes[2].bytes, "#job.nc#\n");
    const std::size_t lengths[] = {2048, 2048, 904};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string data = content.substr(i * 2048, lengths[i]);
        const std::string header =
            "\x01@" + std::to_string(i + 1) + " " + std::to_string(lengths[i]) + " " + crc(data) + "\n";
        EXPECT_EQ(writes[3 + i].bytes, header + data) << "block " << i + 1;  // G-code needs no escapes
    }
    EXPECT_EQ(writes[6].bytes, "\x01$DOWNLOAD_FINISH BLOCKS=3 SIZE=5000 CRC32=" + crc(content) + "\n");
    for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i].baud, 1500000) << i;
    EXPECT_EQ(script.baud_changes(), kSwitchedAndBack);
}

TEST(ScreenDownloadExchange, CompressedBlocksCarryARawDeflateStream) {
    const std::string content = screen_gcode(50000);
    ScreenScript script;
    accept_everything(script, "big.nc");
    const Outcome outcome = run(script, "big.nc", content, true);
    ASSERT_TRUE(outcome.ok) << outcome.text;

    const auto& writes = script.writes();
    EXPECT_EQ(writes.front().bytes, "$DOWNLOAD_START SIZE=50000 BAUD=1500000 COMP=deflate\n");
    std::string stream;
    for (const auto& write : writes) {
        if (ScreenScript::frame_block(write.bytes)) stream += ScreenScript::frame_data(write.bytes);
    }
    EXPECT_LT(stream.size(), content.size() / 2);
    EXPECT_EQ(screen_inflate(stream), content);
    const std::string blocks = std::to_string((stream.size() + 2047) / 2048);
    EXPECT_EQ(writes.back().bytes,
              "\x01$DOWNLOAD_FINISH BLOCKS=" + blocks + " SIZE=50000 CRC32=" + crc(content) + "\n");
}

TEST(ScreenDownloadExchange, EmptyFileSendsNoBlock) {
    ScreenScript script;
    accept_everything(script, "empty.nc");
    std::vector<int> progress;
    const Outcome outcome = run(script, "empty.nc", "", false, &progress);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const auto& writes = script.writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].bytes, "$DOWNLOAD_START SIZE=0 BAUD=1500000\n");
    EXPECT_EQ(writes[3].bytes, "\x01$DOWNLOAD_FINISH BLOCKS=0 SIZE=0 CRC32=00000000\n");
    EXPECT_TRUE(progress.empty());
}

TEST(ScreenDownloadExchange, ProgressFollowsCumulativeAcknowledgements) {
    ScreenScript script;
    script.on_write = [](ScreenScript& s, std::string_view bytes) {
        if (s.answer_handshake(bytes)) return;
        if (ScreenScript::frame_block(bytes) == 3) {
            s.say("#DL OK 1");
            s.say("#DL OK 3");
        }
        if (is_finish(bytes)) s.say(done_for(bytes, "job.nc"));
    };
    std::vector<int> progress;
    ASSERT_TRUE(run(script, "job.nc", screen_gcode(5000), false, &progress).ok);
    EXPECT_EQ(progress, (std::vector<int>{33, 100}));
}

// Frames (count, bytes) awaiting acknowledgement each time the driver waits;
// the screen then acknowledges the oldest one.
std::vector<std::pair<std::size_t, std::size_t>> window_per_wait(const std::string& content) {
    ScreenScript script;
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    std::uint64_t acknowledged = 0;
    script.on_write = [](ScreenScript& s, std::string_view bytes) {
        if (!s.answer_handshake(bytes) && is_finish(bytes)) s.say(done_for(bytes, "w.nc"));
    };
    script.on_idle = [&](ScreenScript& s) {
        std::map<std::uint64_t, std::size_t> waiting;
        for (const auto& write : s.writes()) {
            const auto block = ScreenScript::frame_block(write.bytes);
            if (block > acknowledged) waiting[block] = write.bytes.size();
        }
        if (waiting.empty()) return;
        std::size_t bytes = 0;
        for (const auto& [block, size] : waiting) bytes += size;
        windows.emplace_back(waiting.size(), bytes);
        s.say("#DL OK " + std::to_string(++acknowledged));
    };
    EXPECT_TRUE(run(script, "w.nc", content).ok);
    return windows;
}

TEST(ScreenDownloadExchange, WindowHoldsAtMost8192BytesOfFrames) {
    const auto plain = window_per_wait(screen_gcode(20000));
    ASSERT_EQ(plain.size(), 10u);
    EXPECT_EQ(plain[0], (std::pair<std::size_t, std::size_t>{3, 3 * 2066}));
    EXPECT_EQ(plain[1], (std::pair<std::size_t, std::size_t>{3, 3 * 2066}));
    for (const auto& [frames, bytes] : plain) EXPECT_LE(bytes, kScreenWindowBytes);

    // Every byte escaped: a full frame is 4114 bytes, so one at a time.
    const auto escaped = window_per_wait(std::string(3 * 2048, '\x01'));
    ASSERT_EQ(escaped.size(), 3u);
    for (const auto& [frames, bytes] : escaped) {
        EXPECT_EQ(frames, 1u);
        EXPECT_EQ(bytes, 4114u);
    }
}

TEST(ScreenDownloadExchange, SilenceRewindsAfterTheAcknowledgementTimeout) {
    const struct {
        std::size_t size;
        milliseconds timeout;  // 2 s while blocks remain unsent, else 300 ms
    } cases[] = {{20000, milliseconds(2000)}, {5000, milliseconds(300)}};
    for (const auto& c : cases) {
        ScreenScript script;
        script.on_write = [](ScreenScript& s, std::string_view bytes) { s.answer_handshake(bytes); };
        const Outcome outcome = run(script, "job.nc", screen_gcode(c.size));
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, kScreenRetryMessage);
        EXPECT_EQ(script.baud_changes(), kSwitchedAndBack);

        // The first window, then five rewinds to block 1; the sixth fails.
        std::vector<milliseconds> rewinds;
        std::vector<std::uint64_t> frames;
        for (const auto& write : script.writes()) {
            const auto block = ScreenScript::frame_block(write.bytes);
            if (block == 1) rewinds.push_back(write.at);
            if (block) frames.push_back(block);
        }
        ASSERT_EQ(rewinds.size(), 6u) << c.size;
        for (std::size_t i = 1; i < rewinds.size(); ++i) {
            EXPECT_GE(rewinds[i] - rewinds[i - 1], c.timeout) << c.size;
            EXPECT_LT(rewinds[i] - rewinds[i - 1], c.timeout + milliseconds(20)) << c.size;
        }
        EXPECT_GE(script.elapsed() - rewinds.back(), c.timeout);
        EXPECT_EQ(frames.size(), 6u * 3u);
    }
}

TEST(ScreenDownloadExchange, RepliesDuringTheBlockPhase) {
    // Blocks 1 to 3 of 10 are in flight when the screen says `reply`.
    const struct {
        const char* reply;
        const char* error;        // expected failure, or nullptr
        std::uint64_t next_frame;  // else the first frame written afterwards
        bool at_once;             // before the 2 s time-out
    } cases[] = {
        {"#DL RESEND 2", nullptr, 2, true},
        {"#DL RESEND 1", nullptr, 1, true},
        {"#DL RESEND 4", nullptr, 4, true},  // the next block to send
        {"#DL OK 2", nullptr, 4, true},
        {"#DL RESEND 0", kScreenRetryMessage, 0, false},
        {"#DL RESEND 5", kScreenRetryMessage, 0, false},  // beyond the next block to send
        {"#DL RESEND x", nullptr, 1, false},
        {"#DL RESEND 2 3", nullptr, 1, false},
        {"#DL RESEND 18446744073709551616", nullptr, 1, false},
        {"#DL OK 0", nullptr, 1, false},
        {"#DL OK 4", nullptr, 1, false},  // not sent yet
        {"#DL OK -1", nullptr, 1, false},
        {"#DL DONE job.nc size=20000 blocks=10", nullptr, 1, false},
    };
    for (const auto& c : cases) {
        ScreenScript script;
        bool said = false;
        milliseconds said_at{0};
        std::size_t writes_before = 0;
        script.on_write = [](ScreenScript& s, std::string_view bytes) { s.answer_handshake(bytes); };
        script.on_idle = [&](ScreenScript& s) {
            if (said) return;
            said = true;
            said_at = s.elapsed();
            writes_before = s.writes().size();
            s.say(c.reply);
        };
        const Outcome outcome = run(script, "job.nc", screen_gcode(20000));
        ASSERT_FALSE(outcome.ok) << c.reply;  // the screen says nothing more
        if (c.error) {
            EXPECT_EQ(outcome.text, c.error) << c.reply;
            EXPECT_EQ(script.writes().size(), writes_before) << c.reply;
            continue;
        }
        ASSERT_GT(script.writes().size(), writes_before) << c.reply;
        const auto& next = script.writes()[writes_before];
        EXPECT_EQ(ScreenScript::frame_block(next.bytes), c.next_frame) << c.reply;
        EXPECT_EQ(next.at - said_at < milliseconds(2000), c.at_once) << c.reply;
        EXPECT_EQ(script.baud_changes(), kSwitchedAndBack) << c.reply;
    }
}

TEST(ScreenDownloadExchange, ResendOfAcknowledgedBlocksNeverSendsThemAgain) {
    ScreenScript script;
    script.on_write = [](ScreenScript& s, std::string_view bytes) {
        if (s.answer_handshake(bytes)) return;
        const auto block = ScreenScript::frame_block(bytes);
        if (block) s.say("#DL OK " + std::to_string(block));
        if (block == 2) s.say("#DL RESEND 1");
        if (block == 5) s.say("#DL RESEND 3");
        if (is_finish(bytes)) s.say(done_for(bytes, "job.nc"));
    };
    const Outcome outcome = run(script, "job.nc", screen_gcode(20000));
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(script.frames(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(ScreenDownloadExchange, ResendAfterTheFinishMessage) {
    const struct {
        const char* reply;
        const char* error;
    } cases[] = {
        {"#DL RESEND 2", nullptr},  // every block was acknowledged: stale
        {"#DL RESEND 3", nullptr},
        {"#DL RESEND 0", kScreenRetryMessage},
        {"#DL RESEND 4", kScreenRetryMessage},  // beyond the last block
    };
    for (const auto& c : cases) {
        ScreenScript script;
        script.on_write = [&](ScreenScript& s, std::string_view bytes) {
            if (s.answer_handshake(bytes)) return;
            if (const auto block = ScreenScript::frame_block(bytes)) s.say("#DL OK " + std::to_string(block));
            if (is_finish(bytes)) {
                s.say(c.reply);
                s.say(done_for(bytes, "job.nc"));
            }
        };
        const Outcome outcome = run(script, "job.nc", screen_gcode(5000));
        EXPECT_EQ(outcome.ok, c.error == nullptr) << c.reply;
        EXPECT_EQ(outcome.text, c.error ? c.error : "job.nc") << c.reply;
        EXPECT_EQ(script.frames(), (std::vector<std::uint64_t>{1, 2, 3})) << c.reply;
        EXPECT_EQ(script.baud_changes(), kSwitchedAndBack) << c.reply;
    }
}

TEST(ScreenDownloadExchange, SixthRewindToOneBlockFails) {
    ScreenScript script;
    script.on_write = [](ScreenScript& s, std::string_view bytes) {
        if (s.answer_handshake(bytes)) return;
        if (ScreenScript::frame_block(bytes) == 3) s.say("#DL RESEND 2");
    };
    const Outcome outcome = run(script, "job.nc", screen_gcode(20000));
    EXPECT_EQ(outcome.text, kScreenRetryMessage);
    const auto frames = script.frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 2u), 6);  // first send and five rewinds
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 1u), 1);
    EXPECT_LT(script.elapsed(), milliseconds(1000));  // no time-out involved
    EXPECT_EQ(script.baud_changes(), kSwitchedAndBack);
}

TEST(ScreenDownloadExchange, DoneReplyMustNameTheFileSizeAndBlocks) {
    const struct {
        const char* name;
        const char* done;
        bool accepted;
    } cases[] = {
        {"job.nc", "#DL DONE job.nc size=5000 blocks=3", true},
        {"job.nc", "#DL DONE job.nc size=5000 blocks=3 crc=ok", true},
        {"part 1.nc", "#DL DONE part 1.nc size=5000 blocks=3", true},
        {"a size=1.nc", "#DL DONE a size=1.nc size=5000 blocks=3", true},
        {"job.nc", "#DL DONE  size=5000 blocks=3", false},
        {"job.nc", "#DL DONE job.nc size=5001 blocks=3", false},
        {"job.nc", "#DL DONE job.nc size=5000 blocks=30", false},
        {"job.nc", "#DL DONE job.nc size=5000 blocks=3x", false},
        {"job.nc", "#DL DONE job.nc size=5000", false},
        {"job.nc", "#DL DONE other.nc size=5000 blocks=3", false},
        {"job.nc", "#DL DONE JOB.NC size=5000 blocks=3", false},
        {"job.nc", "#DL DONE job.nc.bak size=5000 blocks=3", false},
        {"job.nc", "#DL DONE xjob.nc size=5000 blocks=3", false},
    };
    for (const auto& c : cases) {
        ScreenScript script;
        acknowledge_three(script, [&c](ScreenScript& s, std::string_view) { s.say(c.done); });
        const Outcome outcome = run(script, c.name, screen_gcode(5000));
        EXPECT_EQ(outcome.ok, c.accepted) << c.done;
        EXPECT_EQ(outcome.text, c.accepted ? c.name : kScreenDoneMismatchMessage) << c.done;
        EXPECT_EQ(script.baud_changes(), kSwitchedAndBack) << c.done;
    }
}

TEST(ScreenDownloadExchange, NoDoneWithin15Seconds) {
    ScreenScript script;
    // Anything but DONE, RESEND or ERR is ignored.
    acknowledge_three(script, [](ScreenScript& s, std::string_view) { s.say("#DL NAME job.nc"); });
    const Outcome outcome = run(script, "job.nc", screen_gcode(5000));
    EXPECT_EQ(outcome.text, kScreenNoDoneMessage);
    EXPECT_GE(script.elapsed() - script.writes().back().at, milliseconds(15000));
    EXPECT_LT(script.elapsed() - script.writes().back().at, milliseconds(15020));
    EXPECT_EQ(script.baud_changes(), kSwitchedAndBack);
}

TEST(ScreenDownloadExchange, ReadyMustMatchTheRequest) {
    const std::string error_reply = ScreenPeer::checksummed("#DL ERR busy");
    const struct {
        bool compress;
        std::string bytes;  // the answer to the start message, as sent
        std::string error;  // empty: accepted
    } cases[] = {
        {false, ScreenPeer::checksummed("#DL READY V=3 BAUD=1500000"), ""},
        {false, ScreenPeer::checksummed("#DL READY BAUD=1500000 FW=2.1 V=3"), ""},
        {true, ScreenPeer::checksummed("#DL READY V=3 BAUD=1500000 COMP=deflate"), ""},
        {false, "ok\r\n<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n" + ScreenPeer::checksummed("#DL READY V=3 BAUD=1500000"),
         ""},
        {false, ScreenPeer::checksummed("#DL READY V=3 BAUD=1500000 COMP=deflate"), kScreenReadyMessage},
        {true, ScreenPeer::checksummed("#DL READY V=3 BAUD=1500000"), kScreenReadyMessage},
        {false, ScreenPeer::checksummed("#DL READY BAUD=1500000"), kScreenReadyMessage},
        {false, ScreenPeer::checksummed("#DL READY V=30 BAUD=1500000"), kScreenReadyMessage},
        {false, ScreenPeer::checksummed("#DL READY V=3 BAUD=115200"), kScreenReadyMessage},
        {false, ScreenPeer::checksummed("#DL V=3 READY BAUD=1500000"), kScreenReadyMessage},
        {false, ScreenPeer::checksummed("#DL SYNC OK"), kScreenReadyMessage},
        {false, "", kScreenReadyMessage},  // silence
        {false, "error:9\r\n", "Screen rejected download: error:9"},
        {false, error_reply, "Screen rejected download: " + error_reply.substr(0, error_reply.size() - 1)},
    };
    for (const auto& c : cases) {
        ScreenScript script;
        script.on_write = [&](ScreenScript& s, std::string_view bytes) {
            if (bytes.starts_with("$DOWNLOAD_START")) {
                if (!c.bytes.empty()) s.say_raw(c.bytes);
                return;
            }
            if (s.answer_handshake(bytes)) return;
            if (const auto block = ScreenScript::frame_block(bytes)) s.say("#DL OK " + std::to_string(block));
            if (is_finish(bytes)) s.say(done_for(bytes, "job.nc"));
        };
        const Outcome outcome = run(script, "job.nc", screen_gcode(100), c.compress);
        EXPECT_EQ(outcome.ok, c.error.empty()) << c.bytes;
        if (c.error.empty()) continue;
        EXPECT_EQ(outcome.text, c.error) << c.bytes;
        EXPECT_EQ(script.writes().size(), 1u) << c.bytes;
        EXPECT_TRUE(script.baud_changes().empty()) << c.bytes;  // still at 115200
    }
    // The silent screen is given 5 s.
    ScreenScript silent;
    EXPECT_EQ(run(silent, "job.nc", "G0\n").text, kScreenReadyMessage);
    EXPECT_GE(silent.elapsed(), milliseconds(5000));
    EXPECT_LT(silent.elapsed(), milliseconds(5020));
}

TEST(ScreenDownloadExchange, SynchronizationAndNaming) {
    const struct {
        const char* label;
        int answered_sync;        // first sync answered, 0 never
        int late_sync_answers;    // SYNC OK repeated before the NAME reply
        std::string name_reply;   // empty: silence
        const char* error;
        int syncs;                // sync messages written
    } cases[] = {
        {"first sync", 1, 0, "#DL NAME job.nc", nullptr, 1},
        {"fourth sync", 4, 0, "#DL NAME job.nc", nullptr, 4},
        {"late sync answers", 4, 3, "#DL NAME job.nc", nullptr, 4},
        {"no sync", 0, 0, "#DL NAME job.nc", kScreenSyncMessage, 5},
        {"empty name", 1, 0, "#DL NAME ", kScreenNameMessage, 1},
        {"other reply", 1, 0, "#DL READY V=3 BAUD=1500000", kScreenNameMessage, 1},
        {"silent name", 1, 0, "", kScreenNameMessage, 1},
    };
    for (const auto& c : cases) {
        ScreenScript script;
        int syncs = 0;
        milliseconds name_at{0};
        script.on_write = [&](ScreenScript& s, std::string_view bytes) {
            if (bytes == "$DOWNLOAD_SYNC\n") {
                if (++syncs == c.answered_sync) s.say("#DL SYNC OK");
                return;
            }
            if (bytes == "#job.nc#\n") {
                name_at = s.elapsed();
                for (int i = 0; i < c.late_sync_answers; ++i) s.say("#DL SYNC OK");
                if (!c.name_reply.empty()) s.say(c.name_reply);
                return;
            }
            if (s.answer_handshake(bytes)) return;
            if (const auto block = ScreenScript::frame_block(bytes)) s.say("#DL OK " + std::to_string(block));
            if (is_finish(bytes)) s.say(done_for(bytes, "job.nc"));
        };
        const Outcome outcome = run(script, "job.nc", screen_gcode(3000));
        EXPECT_EQ(outcome.ok, c.error == nullptr) << c.label << ": " << outcome.text;
        if (c.error) {
            EXPECT_EQ(outcome.text, c.error) << c.label;
        }
        EXPECT_EQ(syncs, c.syncs) << c.label;
        EXPECT_EQ(script.baud_changes(), kSwitchedAndBack) << c.label;
        if (c.answered_sync == 0) {
            EXPECT_EQ(script.elapsed(), milliseconds(50 + 5 * 200)) << c.label;
        }
        if (c.name_reply.empty()) {
            EXPECT_EQ(script.elapsed() - name_at, milliseconds(3000)) << c.label;
        }
    }
}

TEST(ScreenDownloadExchange, RefusesBadInputBeforeTouchingThePort) {
    const std::string names[] = {"", "a#b.nc", "#", "a\nb.nc", "a\rb.nc", std::string("a\0b.nc", 6)};
    for (const std::string& name : names) {
        ScreenScript script;
        try {
            download_screen_file(script.port(), name, "G0 X1\n", false, {}, script.clock());
            ADD_FAILURE() << "accepted name " << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), kInvalidScreenFilenameMessage);
        }
        EXPECT_TRUE(script.writes().empty());
        EXPECT_TRUE(script.baud_changes().empty());
    }
    EXPECT_NO_THROW(check_screen_download("job 1.nc", 4294967295ULL));
    try {
        check_screen_download("job.nc", 4294967296ULL);
        ADD_FAILURE() << "4 GiB accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), kScreenFileTooLargeMessage);
    }
}

TEST(ScreenDownloadExchange, PortFailuresPropagateAfterTheRateIsRestored) {
    // A write fails in the block phase.
    ScreenScript failing_write;
    failing_write.on_write = [](ScreenScript& s, std::string_view bytes) {
        if (ScreenScript::frame_block(bytes) == 2) throw std::runtime_error("Incomplete screen serial write");
        s.answer_handshake(bytes);
    };
    EXPECT_EQ(run(failing_write, "job.nc", screen_gcode(5000)).text, "Incomplete screen serial write");
    EXPECT_EQ(failing_write.baud_changes(), kSwitchedAndBack);

    // Restoring the rate fails too: the first failure is the one reported.
    ScreenScript script;
    script.on_write = [](ScreenScript& s, std::string_view bytes) {
        if (bytes != "$DOWNLOAD_SYNC\n") s.answer_handshake(bytes);
    };
    ScreenDownloadPort port = script.port();
    auto set_baud = port.set_baud;
    port.set_baud = [set_baud](int rate) {
        set_baud(rate);
        if (rate == kScreenCommandBaud) throw std::runtime_error("port gone");
    };
    try {
        download_screen_file(port, "job.nc", "G0\n", false, {}, script.clock());
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), kScreenSyncMessage);
    }
    EXPECT_EQ(script.baud_changes(), kSwitchedAndBack);
}

}  // namespace
}  // namespace palvorin::driver

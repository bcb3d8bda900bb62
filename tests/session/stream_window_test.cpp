/*
 * Checks the flow control that keeps unacknowledged commands within a fixed number of bytes. A
 * command is charged its length plus a line feed when sent and released, oldest first, by
 * acknowledge(); one that does not fit yet returns an empty optional and is not written. Realtime
 * bytes go around that count. An uncertain write or a soft reset halts the window, and only
 * reset_for_new_session() is shown to reopen it. A scripted transport records the bytes and can
 * imitate a failing port.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/realtime_command.hpp"
#include "session/stream_window.hpp"
#include "support/thrown_message.hpp"

namespace palvorin::driver {
namespace {

using test::thrown_message;

// Records every write; `answer` decides what a write returns (default: all).
class ScriptedTransport final : public Transport {
public:
    // Records before consulting the answer, so attempts that fail or throw also appear in writes.
    std::size_t write(std::string_view bytes) override {
        writes.emplace_back(bytes);
        // An empty std::function tests false, in which case the whole write is reported as
        // accepted.
        return answer ? answer(bytes) : bytes.size();
    }
    std::string joined() const {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }
    std::vector<std::string> writes;
    std::function<std::size_t(std::string_view)> answer;
};

TEST(StreamWindowTest, CountsBytesUntilAcknowledgedAndAcceptsWhatFits) {
    ScriptedTransport transport;
    StreamWindow window(transport, 127);
    // A command of capacity - 1 characters fills the window exactly.
    EXPECT_EQ(window.try_send(std::string(126, 'G')), 1u);
    // 126 characters plus the line feed make 127, so even the two-character command below has to
    // wait.
    EXPECT_EQ(window.in_flight_bytes(), 127u);
    EXPECT_FALSE(window.try_send("G0").has_value());
    // The released entry carries the bytes it was charged, which is what brings the count back to
    // zero.
    EXPECT_EQ(window.acknowledge()->bytes, 127u);
    EXPECT_EQ(window.in_flight_bytes(), 0u);

    // 100 bytes in flight: 26 characters (27 bytes) fit, 27 do not.
    ASSERT_TRUE(window.try_send(std::string(9, 'a')).has_value());  // 10 bytes
    ASSERT_TRUE(window.try_send(std::string(89, 'b')).has_value());  // 90 bytes
    ASSERT_EQ(window.in_flight_bytes(), 100u);
    const std::size_t writes_before = transport.writes.size();
    EXPECT_FALSE(window.try_send(std::string(27, 'c')).has_value());
    EXPECT_EQ(transport.writes.size(), writes_before);  // nothing uncounted was written
    const std::optional<std::uint64_t> fitted = window.try_send(std::string(26, 'd'));
    // Commands 1 to 3 were the full-window one, the a's and the b's. The two refusals in between
    // used up no identifier, so this is 4.
    EXPECT_EQ(fitted, 4u);
    EXPECT_EQ(window.in_flight_bytes(), 127u);
    const std::optional<PendingCommand> oldest = window.acknowledge();
    ASSERT_TRUE(oldest.has_value());
    EXPECT_EQ(oldest->text, std::string(9, 'a'));
    // Releasing the oldest command frees 10 bytes and leaves 117 in flight; nine characters and a
    // line feed fill the window to 127 again.
    EXPECT_EQ(window.try_send(std::string(9, 'e')), 5u);
    EXPECT_EQ(transport.writes.back(), std::string(9, 'e') + "\n");

    // Every byte written is a counted command and its line feed.
    std::size_t counted = 0;
    for (const std::string& w : transport.writes) counted += w.size();
    // The accepted commands in order, 264 bytes in total. Had a refused command been written, the
    // sum would be larger.
    EXPECT_EQ(counted, 127u + 10u + 90u + 27u + 10u);
}

TEST(StreamWindowTest, IdentifiersIncreaseAcrossSessions) {
    ScriptedTransport transport;
    StreamWindow window(transport, 127);
    EXPECT_EQ(window.try_send("G0 X1"), 1u);
    EXPECT_EQ(window.try_send("G0 X2"), 2u);
    EXPECT_EQ(window.try_send("G0 X3"), 3u);
    // Clears the outstanding bytes but not the identifier counter, so an identifier from the old
    // session cannot be mistaken for a command of the new one.
    window.reset_for_new_session();
    EXPECT_EQ(window.in_flight_bytes(), 0u);
    EXPECT_TRUE(window.empty());
    EXPECT_EQ(window.try_send("G0 X4"), 4u);
}

TEST(StreamWindowTest, RefusesMalformedCommandsWithoutWriting) {
    ScriptedTransport transport;
    StreamWindow window(transport, 127);
    struct Case {
        std::string command;
        std::string message;
    };
    // An empty command or a lone realtime character gets one message; a forbidden byte inside
    // other text gets the other. The NUL case passes an explicit length of 3 because a plain C
    // string would end before the NUL. The last but one holds a two-byte UTF-8 character, refused
    // as non-ASCII.
    const Case cases[] = {
        {"", StreamWindow::kRealtimeCommandMessage},
        {"?", StreamWindow::kRealtimeCommandMessage},
        {"!", StreamWindow::kRealtimeCommandMessage},
        {"~", StreamWindow::kRealtimeCommandMessage},
        {"G1 X10?", StreamWindow::kCommandTextMessage},
        {"G1 X10!", StreamWindow::kCommandTextMessage},
        {"~G1", StreamWindow::kCommandTextMessage},
        {"G1 X10\n", StreamWindow::kCommandTextMessage},
        {"G1\rX10", StreamWindow::kCommandTextMessage},
        {std::string("G1\0", 3), StreamWindow::kCommandTextMessage},
        {"G1 X\x7f", StreamWindow::kCommandTextMessage},
        {"G1 X\xc3\xa9", StreamWindow::kCommandTextMessage},
        {"\x18", StreamWindow::kCommandTextMessage},
    };
    // The cases share one window, so a refusal that left it halted or charged would show up in the
    // checks after the loop.
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { window.try_send(c.command); }), c.message)
            << testing::PrintToString(c.command);
    }
    // 127 characters need 128 bytes and could never fit, even in an empty window. That is why this
    // throws, while a command that merely has to wait returns an empty optional.
    EXPECT_EQ(thrown_message<std::length_error>([&] { window.try_send(std::string(127, 'G')); }),
              StreamWindow::kCommandLengthMessage);
    EXPECT_TRUE(transport.writes.empty());
    EXPECT_EQ(window.in_flight_bytes(), 0u);
    // A tab is printable enough.
    EXPECT_TRUE(window.try_send("G1\tX10 F100").has_value());
}

TEST(StreamWindowTest, UncertainWritesHaltWithTheirReasonAndKeepTheCommandCounted) {
    struct Case {
        const char* name;
        std::function<std::size_t(std::string_view)> answer;
        std::string reason;
    };
    // The failing command is 10 bytes long. Returning 3, 0 or 11 gives the same short-write
    // reason: any count other than the exact length leaves delivery unknown. Throwing an int
    // covers exceptions not derived from std::exception, which have no text to append.
    const Case cases[] = {
        {"short", [](std::string_view) -> std::size_t { return 3; }, StreamWindow::kShortWrite},
        {"nothing", [](std::string_view) -> std::size_t { return 0; }, StreamWindow::kShortWrite},
        {"too much", [](std::string_view b) -> std::size_t { return b.size() + 1; }, StreamWindow::kShortWrite},
        {"throws",
         [](std::string_view) -> std::size_t { throw std::runtime_error("port gone"); },
         std::string(StreamWindow::kWriteFailed) + "port gone"},
        {"throws other", [](std::string_view) -> std::size_t { throw 7; }, StreamWindow::kUnknownWriteFailure},
    };
    for (const Case& c : cases) {
        ScriptedTransport transport;
        StreamWindow window(transport, 127);
        // Sent while the transport still accepts everything, so that a good command is already
        // outstanding when the failure comes.
        ASSERT_TRUE(window.try_send("G0 X0").has_value());
        transport.answer = c.answer;
        EXPECT_FALSE(window.try_send("G1 X10 F1").has_value()) << c.name;
        EXPECT_TRUE(window.halted()) << c.name;
        EXPECT_TRUE(window.delivery_uncertain()) << c.name;
        EXPECT_EQ(window.halt_reason(), c.reason) << c.name;
        // "G0 X0" costs 6 bytes and "G1 X10 F1" costs 10. The second stays charged because the
        // device may have received some or all of it.
        EXPECT_EQ(window.in_flight_bytes(), 6u + 10u) << c.name;
        // Once halted, acknowledgements release nothing, even for the first command, which was
        // written in full.
        EXPECT_FALSE(window.acknowledge().has_value()) << c.name;
        // Halted: nothing is checked or written, not even a malformed command.
        transport.answer = nullptr;
        const std::size_t writes = transport.writes.size();
        EXPECT_FALSE(window.try_send("G0 X1").has_value()) << c.name;
        EXPECT_FALSE(window.try_send("?").has_value()) << c.name;
        EXPECT_EQ(transport.writes.size(), writes) << c.name;
        window.reset_for_new_session();
        EXPECT_FALSE(window.halted() || window.delivery_uncertain()) << c.name;
        EXPECT_EQ(window.halt_reason(), "") << c.name;
        // The uncertain command took identifier 2 although its send reported failure; the refusals
        // while halted took none, so the next is 3.
        EXPECT_EQ(window.try_send("G0 X1"), 3u) << c.name;
    }
}

TEST(StreamWindowTest, RealtimeBytesBypassTheCountAndSoftResetHalts) {
    ScriptedTransport transport;
    StreamWindow window(transport, 127);
    ASSERT_TRUE(window.try_send("G1 X10 F100").has_value());
    EXPECT_TRUE(window.send_realtime(realtime_command::StatusQuery));
    EXPECT_TRUE(window.send_realtime(realtime_command::JogCancel));
    // Still the 11 characters and line feed of the G1 line; the two realtime bytes add nothing.
    EXPECT_EQ(window.in_flight_bytes(), 12u);
    EXPECT_TRUE(window.send_realtime(realtime_command::SoftReset));
    EXPECT_TRUE(window.halted());
    EXPECT_EQ(window.halt_reason(), StreamWindow::kResetRequested);
    // The reset byte was written successfully, so this halt is deliberate and delivery is not in
    // doubt.
    EXPECT_FALSE(window.delivery_uncertain());
    // A halted window refuses to resume motion but still lets a status query and a feed hold
    // through. The joined output below therefore has no "~" after the reset byte.
    EXPECT_FALSE(window.send_realtime(realtime_command::CycleStart));
    EXPECT_TRUE(window.send_realtime(realtime_command::StatusQuery));
    EXPECT_TRUE(window.send_realtime(realtime_command::FeedHold));
    EXPECT_EQ(transport.joined(), "G1 X10 F100\n?\x85\x18?!");

    // A second halt keeps the first reason.
    window.halt("later");
    EXPECT_EQ(window.halt_reason(), StreamWindow::kResetRequested);

    // A failed realtime write halts as uncertain; a cycle start written while
    // open reports the write's outcome.
    window.reset_for_new_session();
    transport.answer = [](std::string_view) -> std::size_t { return 0; };
    EXPECT_FALSE(window.send_realtime(realtime_command::CycleStart));
    EXPECT_TRUE(window.halted());
    EXPECT_EQ(window.halt_reason(), StreamWindow::kShortWrite);
}

TEST(StreamWindowTest, SoftResetThatFailsToWriteKeepsTheWriteReason) {
    ScriptedTransport transport;
    transport.answer = [](std::string_view) -> std::size_t { throw std::runtime_error("EIO"); };
    StreamWindow window(transport, 127);
    EXPECT_FALSE(window.send_realtime(realtime_command::SoftReset));
    EXPECT_TRUE(window.halted());
    // The halt reports why the write failed, not kResetRequested, since the reset may never have
    // reached the device.
    EXPECT_EQ(window.halt_reason(), std::string(StreamWindow::kWriteFailed) + "EIO");
}

TEST(StreamWindowTest, RefusesACapacityBelowTwo) {
    ScriptedTransport transport;
    // A capacity of 0 holds nothing and 1 holds only the line feed, so no command could ever be
    // sent.
    for (const std::size_t capacity : {0u, 1u}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { StreamWindow window(transport, capacity); }),
                  StreamWindow::kCapacityMessage);
    }
    StreamWindow smallest(transport, 2);
    EXPECT_EQ(smallest.try_send("$"), 1u);
}

}  // namespace
}  // namespace palvorin::driver

// The WebSocket server's frame layer over real sockets: messages, limits,
// control frames, the close handshake, the send queue and the time-outs of
// unfinished uploads.
#include "link/websocket_server.hpp"

#include "support/allocation_hooks.hpp"
#include "support/thrown_message.hpp"
#include "support/websocket_harness.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace palvorin::driver;
using namespace palvorin::test;
using Kind = WebSocketEvent::Kind;
using namespace std::chrono_literals;

namespace {

// A masked frame header alone, declaring `length` payload bytes in the 64-bit form.
std::string header64(std::uint8_t first_byte, std::uint64_t length) {
    // The second byte holds the mask bit and 127, the mark for an eight-byte length, which follows
    // with the highest byte first. With the four key bytes the header is 14 bytes long. The length
    // isn't checked, so non-canonical and impossible sizes can be declared too.
    std::string header{static_cast<char>(first_byte), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
    return header + std::string("\x01\x02\x03\x04", 4);
}

// Expects the server to answer with a close frame (code, reason), end the
// connection and report "WebSocket close <code>[: reason]".
void expect_closed_with(Harness& h, RawClient& client, std::uint64_t id, std::uint16_t code,
                        const std::string& reason) {
    std::optional<ServerFrame> frame;
    // Data or control frames sent before the close are skipped. The loop also ends when no frame
    // comes, which the next check reports.
    while ((frame = h.next_frame(client)) && frame->opcode != 0x8) {
    }
    ASSERT_TRUE(frame.has_value()) << "no close frame; expected " << code << " " << reason;
    // The final-fragment bit 0x80 plus opcode 8, with no reserved bit set.
    EXPECT_EQ(frame->first_byte, 0x88);
    EXPECT_EQ(frame->close_code(), code);
    EXPECT_EQ(frame->close_reason(), reason);
    // Looks at this id alone, since a harness may already hold closed events of earlier
    // connections.
    ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::closed, id).empty(); }, {&client}));
    const auto closed = h.of(Kind::closed, id);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].payload, "WebSocket close " + std::to_string(code) + (reason.empty() ? "" : ": " + reason));
}

TEST(WebSocketFrames, DeliversTextBinaryAndFragmentedMessages) {
    Harness h;
    auto [client, id] = h.open_client();
    // Three bytes in UTF-8. Below, the first travels in one fragment and the other two in the
    // next, so the validity of a text can't be judged fragment by fragment.
    const std::string euro = "\xE2\x82\xAC";
    const std::string bytes("\x00\xff\x10\x80", 4);
    const std::string stream =
        client_frame(0x1, "grüße") + client_frame(0x1, "") + client_frame(0x2, bytes) +
        // a text split inside the euro sign, with a ping between the fragments
        client_frame(0x1, "price " + euro.substr(0, 1), false) + client_frame(0x9, "are you there") +
        client_frame(0x0, euro.substr(1), false) + client_frame(0x0, " 5") +
        // binary in three frames, the middle one empty, with an unsolicited pong
        client_frame(0x2, "ab", false) + client_frame(0x0, "", false) + client_frame(0xA, "x") +
        client_frame(0x0, "cd") + client_frame(0x2, std::string(70000, 'z'));
    ASSERT_TRUE(h.send_all(*client, stream));
    // Three texts and three binaries; the ping and the pong in between produce neither.
    ASSERT_TRUE(h.pump_until([&] { return h.of(Kind::text, id).size() + h.of(Kind::binary, id).size() == 6; }));
    const auto texts = h.of(Kind::text, id);
    const auto binaries = h.of(Kind::binary, id);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].payload, "grüße");
    EXPECT_EQ(texts[1].payload, "");
    EXPECT_EQ(texts[2].payload, "price " + euro + " 5");
    ASSERT_EQ(binaries.size(), 3u);
    EXPECT_EQ(binaries[0].payload, bytes);
    EXPECT_EQ(binaries[1].payload, "abcd");
    EXPECT_EQ(binaries[2].payload, std::string(70000, 'z'));
    // Events come in arrival order.
    EXPECT_EQ(h.events.back().kind, Kind::binary);

    const auto pong = h.next_frame(*client);
    ASSERT_TRUE(pong.has_value());
    // 0x80 for a final frame plus opcode 10, pong. It must carry the ping's payload back, and
    // unlike a client's frame it must not be masked.
    EXPECT_EQ(pong->first_byte, 0x8A);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, "are you there");
}

TEST(WebSocketFrames, SendsUnmaskedFramesWithTheShortestLength) {
    Harness h;
    auto [client, id] = h.open_client();
    const struct {
        std::size_t size;
        std::size_t header;
        std::uint8_t length_byte;
    } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
    // The sizes sit on both sides of each change of form: up to 125 the second byte is the length
    // itself, 126 marks two more length bytes up to 65535, and 127 marks eight from 65536 on. That
    // gives headers of 2, 4 and 10 bytes.
    for (const auto& c : cases) {
        const std::string payload(c.size, 'q');
        h.server.send_binary(id, payload);
        // Waits on the raw byte count, because the header bytes are read before take_frame()
        // removes them from the buffer.
        ASSERT_TRUE(h.pump_until([&] { return client->received().size() >= c.header + c.size; }, {client.get()}));
        const std::string& raw = client->received();
        EXPECT_EQ(static_cast<std::uint8_t>(raw[0]), 0x82) << c.size;
        EXPECT_EQ(static_cast<std::uint8_t>(raw[1]), c.length_byte) << c.size;
        const auto frame = client->take_frame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload, payload);
        // Nothing may be left over: the frame was exactly header plus payload.
        EXPECT_TRUE(client->received().empty());
    }
    h.server.send_text(id, "grüße");
    const auto text = h.next_frame(*client);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->first_byte, 0x81);
    EXPECT_EQ(text->payload, "grüße");
}

TEST(WebSocketFrames, ClosesOnProtocolViolations) {
    // As many unfinished one-byte frames as a message may have, then one more. The payload stays
    // tiny, so the count of frames is what breaks the limit, not the size.
    const std::string many_frames = [] {
        std::string s;
        for (std::uint32_t i = 0; i < kMaxWebSocketMessageFrames; ++i) s += client_frame(i == 0 ? 0x2 : 0x0, "a", false);
        return s + client_frame(0x0, "a");
    }();
    // Framing errors close with 1002, broken UTF-8 with 1007 and excess size with 1009. "Reserved
    // bit" swaps the first byte 0x81 for 0xC1, which adds 0x40. For the fragments over the largest
    // upload, 10 bytes arrive first and the next header declares the maximum minus 9, so the sum
    // is one byte too many although neither frame is too large alone.
    const struct {
        const char* name;
        std::string bytes;
        std::uint16_t code;
        std::string reason;
    } cases[] = {
        {"unmasked", std::string("\x81\x02hi", 4), 1002, "Invalid frame header"},
        {"reserved bit", "\xC1" + client_frame(0x1, "hi").substr(1), 1002, "Invalid frame header"},
        {"opcode 3", client_frame(0x3, "hi"), 1002, "Invalid frame header"},
        {"opcode 11", client_frame(0xB, "hi"), 1002, "Invalid frame header"},
        {"fragmented ping", client_frame(0x9, "x", false), 1002, "Invalid frame header"},
        {"ping of 126", client_frame(0x9, std::string(126, 'p')), 1002, "Invalid frame header"},
        {"16-bit length 100", client_frame(0x2, std::string(100, 'a'), true, 126), 1002, "Noncanonical frame length"},
        {"64-bit length 65535", client_frame(0x2, std::string(65535, 'a'), true, 127), 1002,
         "Noncanonical frame length"},
        {"64-bit top bit", header64(0x82, std::uint64_t{1} << 63), 1002, "Noncanonical frame length"},
        {"lone continuation", client_frame(0x0, "x"), 1002, "Invalid message continuation"},
        {"text inside a message", client_frame(0x1, "a", false) + client_frame(0x1, "b"), 1002,
         "Invalid message continuation"},
        {"text over 256 KiB", client_frame(0x1, std::string(kMaxWebSocketTextBytes + 1, 't')), 1009,
         "Text message exceeds 256 KiB limit"},
        {"fragments over 256 KiB",
         client_frame(0x1, "t", false) + client_frame(0x0, std::string(kMaxWebSocketTextBytes, 't')), 1009,
         "Text message exceeds 256 KiB limit"},
        // Declared sizes alone decide: no payload follows these headers.
        {"binary one byte over the largest upload", header64(0x82, kMaxWebSocketMessageBytes + 1), 1009,
         "Message exceeds configured limit"},
        {"binary declaring 2^62 bytes", header64(0x82, std::uint64_t{1} << 62), 1009,
         "Message exceeds configured limit"},
        {"fragments over the largest upload",
         client_frame(0x2, std::string(10, 'b'), false) + header64(0x80, kMaxWebSocketMessageBytes - 9), 1009,
         "Message exceeds configured limit"},
        {"4097 frames", many_frames, 1009, "Message exceeds configured limit"},
        {"overlong NUL", client_frame(0x1, std::string("\xC0\x80", 2)), 1007, "Invalid message UTF-8"},
        {"surrogate", client_frame(0x1, "\xED\xA0\x80"), 1007, "Invalid message UTF-8"},
        {"above U+10FFFF", client_frame(0x1, "\xF4\x90\x80\x80"), 1007, "Invalid message UTF-8"},
        {"text ends inside a character", client_frame(0x1, "ab\xE2\x82"), 1007, "Incomplete message UTF-8"},
        {"close of one byte", client_frame(0x8, "\x03"), 1002, "Invalid close payload"},
        {"close code 1005", client_close(1005, ""), 1002, "Invalid close code"},
        {"close code 1015", client_close(1015, ""), 1002, "Invalid close code"},
        {"close code 2000", client_close(2000, ""), 1002, "Invalid close code"},
        {"close code 5000", client_close(5000, ""), 1002, "Invalid close code"},
        {"close reason not UTF-8", client_close(1000, "\xFF"), 1007, "Invalid close reason UTF-8"},
    };
    // One server takes all the cases in turn, so a refused connection must leave it able to serve
    // the next.
    Harness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, id] = h.open_client();
        // The result is left unchecked: the server may refuse a frame by its header and end the
        // connection while later bytes are still being sent.
        h.send_all(*client, c.bytes);
        expect_closed_with(h, *client, id, c.code, c.reason);
        EXPECT_TRUE(h.wait_eof(*client));
        // What was received before the violation must not be handed out as a message either.
        EXPECT_TRUE(h.of(Kind::text, id).empty());
        EXPECT_TRUE(h.of(Kind::binary, id).empty());
    }
}

TEST(WebSocketFrames, AcceptsMessagesAtTheirLimits) {
    Harness h;
    auto [client, id] = h.open_client();
    std::string frames;
    // The last frame alone has the final bit, so this is one message of exactly the permitted
    // number of frames, with one byte in each.
    for (std::uint32_t i = 0; i < kMaxWebSocketMessageFrames; ++i)
        frames += client_frame(i == 0 ? 0x2 : 0x0, "f", i + 1 == kMaxWebSocketMessageFrames);
    const std::string longest_text(kMaxWebSocketTextBytes, 't');
    // The text goes first on the same connection. Once the binary message has been reported the
    // text must have been too, so it needs no wait of its own.
    ASSERT_TRUE(h.send_all(*client, client_frame(0x1, longest_text) + frames));
    ASSERT_TRUE(h.pump_until([&] { return h.of(Kind::binary, id).size() == 1; }));
    ASSERT_EQ(h.of(Kind::text, id).size(), 1u);
    EXPECT_EQ(h.of(Kind::text, id)[0].payload, longest_text);
    EXPECT_EQ(h.of(Kind::binary, id)[0].payload, std::string(kMaxWebSocketMessageFrames, 'f'));
}

TEST(WebSocketFrames, DeliversTheLargestUploadWhole) {
    Harness h;
    auto [client, id] = h.open_client();
    // Streamed in pieces so the test holds one piece at a time.
    const auto byte_at = [](std::uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); };
    const std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
    std::string header = header64(0x82, kMaxWebSocketMessageBytes);
    // header64 ends with a fixed key of its own. Its last four bytes are replaced, so that the
    // header names the key used for masking below.
    header.replace(header.size() - 4, 4, reinterpret_cast<const char*>(key.data()), 4);
    ASSERT_TRUE(h.send_all(*client, header));
    constexpr std::uint64_t piece = 1 << 20;
    std::string buffer;
    for (std::uint64_t offset = 0; offset < kMaxWebSocketMessageBytes; offset += piece) {
        // The last piece may be shorter if the limit is not a multiple of 1 MiB.
        const std::uint64_t n = std::min(piece, kMaxWebSocketMessageBytes - offset);
        buffer.resize(n);
        // Both the pattern and the key position count from the start of the whole payload, not of
        // the piece. The key runs on over the entire frame, however it is cut up for sending.
        for (std::uint64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(byte_at(offset + i) ^ key[(offset + i) % 4]);
        ASSERT_TRUE(h.send_all(*client, buffer));
    }
    ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::binary, id).empty(); }));
    // The pump stops with the poll that completed the message, so the binary event is the last
    // one. The reference points into h.events and holds as long as nothing is added there.
    const std::string& payload = h.events.back().payload;
    ASSERT_EQ(payload.size(), kMaxWebSocketMessageBytes);
    // Counted instead of compared byte by byte with expectations, so damaged data gives one
    // failure and not millions.
    std::uint64_t mismatches = 0;
    for (std::uint64_t i = 0; i < payload.size(); ++i) mismatches += payload[i] != byte_at(i);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(h.count(Kind::receiving), 0u);
}

// Heap bytes in use, large blocks included.
std::size_t heap_in_use() {
    // glibc may serve large blocks with mmap and counts those in hblkhd, not in uordblks. Without
    // the second number a big receive buffer could go unnoticed.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(WebSocketFrames, GrowsTheMessageOnlyWithArrivingData) {
    Harness h;
    auto [client, id] = h.open_client();
    // Taken after the handshake, so what the open connection itself needs isn't counted as growth.
    const std::size_t before = heap_in_use();
    // The largest declared size, then 1000 bytes of it.
    ASSERT_TRUE(h.send_all(*client, header64(0x82, kMaxWebSocketMessageBytes) + std::string(1000, 'x')));
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::receiving) > 0; }));
    // A few more polls, in case memory for the declared size were taken later than the first
    // receiving event.
    for (int i = 0; i < 3; ++i) h.poll_once();
    // The minimum keeps the unsigned subtraction from wrapping round when the heap has shrunk
    // since `before`. The 4 MiB leave room for buffers of ordinary size, but not for a reservation
    // of the declared length.
    EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), std::size_t{4} << 20);
    // The connection is still fine: the peer may go on.
    EXPECT_TRUE(h.of(Kind::closed, id).empty());
}

TEST(WebSocketFrames, SharesTheReceiveMemoryBudget) {
    // A budget of 1 MiB: one unfinished upload holds 800 KiB of it.
    Harness h(nullptr, std::size_t{1} << 20);
    auto [holder, holder_id] = h.open_client();
    auto [second, second_id] = h.open_client();
    const std::string upload = client_frame(0x2, std::string(800 << 10, 'h'));
    // The last byte is held back, so the message stays unfinished and keeps its share of the
    // budget.
    ASSERT_TRUE(h.send_all(*holder, upload.substr(0, upload.size() - 1)));
    // Waiting for the I/O to go quiet matters: the first receiving event may come when just a part
    // of the 800 KiB has been read.
    ASSERT_TRUE(h.pump_until([&] { return h.server.io_active() == false && h.count(Kind::receiving) > 0; }));
    // A second upload that does not fit beside it is refused ...
    h.send_all(*second, client_frame(0x2, std::string(400 << 10, 's')));
    expect_closed_with(h, *second, second_id, 1013, "WebSocket receive memory budget exhausted");
    // ... the first completes, and once handed out its bytes no longer count.
    ASSERT_TRUE(h.send_all(*holder, upload.substr(upload.size() - 1)));
    ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::binary, holder_id).empty(); }));
    EXPECT_EQ(h.of(Kind::binary, holder_id)[0].payload.size(), 800u << 10);
    auto [third, third_id] = h.open_client();
    // 900 KiB fits into 1024 only if the 800 of the finished upload have been given back.
    ASSERT_TRUE(h.send_all(*third, client_frame(0x2, std::string(900 << 10, 't'))));
    ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::binary, third_id).empty(); }));
    EXPECT_TRUE(h.of(Kind::closed, holder_id).empty());
}

TEST(WebSocketFrames, RunningOutOfMemoryClosesOnlyThatConnection) {
    Harness h;
    auto [uploader, uploader_id] = h.open_client();
    auto [bystander, bystander_id] = h.open_client();
    // Built before the limit below takes effect, so the test's own 48 MiB don't run into it.
    const std::string upload = client_frame(0x2, std::string(std::size_t{48} << 20, 'u'));
    {
        // Half the size of the upload, and in force for this block alone: the checks and the
        // second client afterwards run without it.
        AllocationLimit limit(std::size_t{24} << 20);
        h.send_all(*uploader, upload);
        ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::closed, uploader_id).empty(); }));
    }
    // A failed allocation is reported to the peer in the same words as an exhausted budget.
    EXPECT_EQ(h.of(Kind::closed, uploader_id)[0].payload,
              "WebSocket close 1013: WebSocket receive memory budget exhausted");
    EXPECT_TRUE(h.of(Kind::binary, uploader_id).empty());
    // The service goes on for everyone else.
    ASSERT_TRUE(h.send_all(*bystander, client_frame(0x1, "still here")));
    ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::text, bystander_id).empty(); }));
    EXPECT_EQ(h.of(Kind::text, bystander_id)[0].payload, "still here");
}

TEST(WebSocketFrames, HandlesThirtyTwoFramesPerPoll) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_client();
    std::string frames;
    // The bound is inclusive, so one frame more than a poll handles is sent: the texts "0" to
    // "32".
    for (int i = 0; i <= kWebSocketFramesPerPoll; ++i) frames += client_frame(0x1, std::to_string(i));
    ASSERT_TRUE(h.send_all(*client, frames));  // one segment
    // Ends after the first poll that delivers a text, so the count below is the yield of that
    // single poll.
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::text) > 0; }));
    EXPECT_EQ(h.count(Kind::text), static_cast<std::size_t>(kWebSocketFramesPerPoll));
    // The 33rd is in the server's buffer, no socket has anything: the wait
    // for the next poll returns at once all the same.
    EXPECT_TRUE(h.server.wait(60s));
    h.poll_once();
    ASSERT_EQ(h.count(Kind::text), static_cast<std::size_t>(kWebSocketFramesPerPoll) + 1);
    EXPECT_EQ(h.of(Kind::text, id).back().payload, std::to_string(kWebSocketFramesPerPoll));
}

TEST(WebSocketFrames, ReportsReceivingAndMessageDuration) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [client, id] = h.open_client();
    // A complete frame but not a final one: the message stays open and the poll reports it as
    // being received.
    ASSERT_TRUE(h.send_all(*client, client_frame(0x2, "first", false)));
    ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::receiving) > 0; }));
    EXPECT_EQ(h.count(Kind::receiving), 1u);
    // Time moves by hand alone, so the duration from the first fragment to the last can be checked
    // to the millisecond.
    clock.advance(1500ms);
    ASSERT_TRUE(h.send_all(*client, client_frame(0x0, "+last")));
    ASSERT_TRUE(h.pump_until([&] { return !h.of(Kind::binary, id).empty(); }));
    const auto message = h.of(Kind::binary, id)[0];
    EXPECT_EQ(message.payload, "first+last");
    EXPECT_EQ(message.duration_ms, 1500u);
    // The poll that completed the message reported no unfinished message.
    EXPECT_EQ(h.events.back().kind, Kind::binary);
    EXPECT_EQ(h.count(Kind::receiving), 1u);
}

TEST(WebSocketFrames, AnswersThePeersClose) {
    // The reply repeats the peer's code and reason, with the code in two bytes, high byte first:
    // 1001 is 03 E9 and 4000 is 0F A0. A close without a payload gets an empty reply and is
    // reported as 1000.
    const struct {
        std::string frame;
        std::string reply_payload;
        std::string description;
    } cases[] = {
        {client_frame(0x8, ""), "", "WebSocket close 1000"},
        {client_close(1001, "bye"), std::string("\x03\xE9", 2) + "bye", "WebSocket close 1001: bye"},
        {client_close(4000, ""), std::string("\x0F\xA0", 2), "WebSocket close 4000"},
    };
    Harness h;
    for (const auto& c : cases) {
        auto [client, id] = h.open_client();
        // Frames after the close frame are ignored.
        ASSERT_TRUE(h.send_all(*client, c.frame + client_frame(0x1, "late")));
        const auto reply = h.next_frame(*client);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->first_byte, 0x88);
        EXPECT_EQ(reply->payload, c.reply_payload);
        // After its reply the server ends the connection itself, without waiting for the client to
        // hang up.
        ASSERT_TRUE(h.wait_eof(*client));
        const auto closed = h.of(Kind::closed, id);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].payload, c.description);
        EXPECT_TRUE(h.of(Kind::text, id).empty());
    }
}

TEST(WebSocketFrames, CloseClientDeliversQueuedMessagesFirst) {
    TestClock clock{0.0};
    Harness h(&clock);
    // Both rounds share one server and one clock. A silent peer has to run into the close
    // time-out, while an answering one ends the connection with no time passing.
    for (const bool peer_answers : {false, true}) {
        SCOPED_TRACE(peer_answers ? "peer answers" : "peer silent");
        auto [client, id] = h.open_client();
        h.server.send_text(id, "one");
        h.server.send_text(id, "two");
        h.server.close_client(id, 1000, "");
        // From close_client on the connection takes no new messages, even though the two queued
        // before it have yet to go out.
        EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_text(id, "three"); }),
                  "WebSocket client is not open");
        h.server.close_client(id, 4001, "again");  // already closing: ignored
        for (const char* expected : {"one", "two"}) {
            const auto frame = h.next_frame(*client);
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->payload, expected);
        }
        const auto close = h.next_frame(*client);
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->opcode, 0x8);
        // The first call's code, which shows that the 4001 of the second call had no effect.
        EXPECT_EQ(close->close_code(), 1000);
        if (peer_answers) {
            ASSERT_TRUE(h.send_all(*client, client_close(1000, "")));
            ASSERT_TRUE(h.wait_eof(*client));
        } else {
            // One millisecond short of the time-out the connection must still stand; the last
            // millisecond below then ends it.
            clock.advance(kWebSocketCloseTimeout - 1ms);
            for (int i = 0; i < 3; ++i) h.poll_once();
            // Reads the socket first, so that at_eof() tells the state of now and not of the last
            // read.
            client->read_available();
            EXPECT_FALSE(client->at_eof());
            clock.advance(1ms);
            ASSERT_TRUE(h.wait_eof(*client));
        }
        const auto closed = h.of(Kind::closed, id);
        ASSERT_EQ(closed.size(), 1u);
        // The same text in both rounds: a peer that never answers the close is not reported
        // differently.
        EXPECT_EQ(closed[0].payload, "WebSocket close 1000");
    }
}

TEST(WebSocketFrames, ChecksSendAndCloseArguments) {
    Harness h;
    auto [client, id] = h.open_client();
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_text(id, "\xC3"); }),
              "WebSocket text is not valid UTF-8");
    // The text is checked before the client is looked up, so a bad text to an unknown client is
    // reported as a bad text.
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_text(999, "\xC3"); }),
              "WebSocket text is not valid UTF-8");
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_text(999, "x"); }), "WebSocket client is not open");
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_binary(999, "x"); }), "WebSocket client is not open");
    EXPECT_THROW(h.server.send_text(999, "x"), std::invalid_argument);
    // 999 and 5000 lie outside the range of codes, 1005, 1006 and 1015 may not appear in a close
    // frame, and 1004 and 2999 are reserved.
    for (const int code : {999, 1004, 1005, 1006, 1015, 2999, 5000})
        EXPECT_EQ(thrown_message<std::exception>(
                      [&] { h.server.close_client(id, static_cast<std::uint16_t>(code), ""); }),
                  "Invalid WebSocket close code or reason")
            << code;
    // A control frame carries at most 125 bytes and the code takes two of them, so a reason ends
    // at 123 bytes.
    EXPECT_THROW(h.server.close_client(id, 1000, std::string(124, 'r')), std::invalid_argument);
    EXPECT_THROW(h.server.close_client(id, 1000, "\xFF"), std::invalid_argument);
    h.server.close_client(999, 1000, "");  // unknown: ignored

    // The highest code and the longest reason. That the close goes out at all shows that the
    // refused calls above left the connection open.
    h.server.close_client(id, 4999, std::string(123, 'r'));
    const auto close = h.next_frame(*client);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->close_code(), 4999);
    EXPECT_EQ(close->close_reason(), std::string(123, 'r'));
}

TEST(WebSocketFrames, LimitsQueuedMessages) {
    Harness h;
    // 256 messages fit and a close still fits behind them.
    auto [patient, patient_id] = h.open_client();
    for (std::size_t i = 0; i < kMaxWebSocketQueuedItems; ++i) h.server.send_text(patient_id, std::to_string(i));
    h.server.close_client(patient_id, 1000, "done");
    std::size_t messages = 0;
    // Declared outside the loop because the frame that ends it is needed afterwards: it should be
    // the close behind the last text.
    std::optional<ServerFrame> frame;
    while ((frame = h.next_frame(*patient)) && frame->opcode == 0x1) ++messages;
    EXPECT_EQ(messages, kMaxWebSocketQueuedItems);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->close_reason(), "done");

    // For a client that does not read and whose socket cannot take a whole
    // message, the 257th message ends the connection at once, without a
    // close frame.
    auto [flooded, flooded_id] = h.open_small_client(kSmallSocketBuffer);
    const std::string message(kLargerThanSmallSockets, 'm');
    for (std::size_t i = 0; i < kMaxWebSocketQueuedItems; ++i) h.server.send_text(flooded_id, message);
    // The sender learns of the limit by an exception from the very call that went over it.
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_text(flooded_id, message); }),
              "WebSocket send queue limit exceeded");
    // The connection counts as ended at once, without a poll in between, and the error now has a
    // type of its own that callers can catch.
    EXPECT_EQ(thrown_message<WebSocketClientNotOpen>([&] { h.server.send_text(flooded_id, "m"); }),
              "WebSocket client is not open");
    ASSERT_TRUE(h.wait_eof(*flooded));
    EXPECT_FALSE(flooded->take_frame().has_value()) << "not one whole message, let alone a close frame";
    ASSERT_EQ(h.of(Kind::closed, flooded_id).size(), 1u);
    EXPECT_EQ(h.of(Kind::closed, flooded_id)[0].payload, "WebSocket send queue limit exceeded");
}

TEST(WebSocketFrames, LimitsQueuedBytes) {
    // The queued bytes before the binary message, and by how much its frame
    // (payload + 10) would pass the byte limit: an empty queue has nothing
    // to offer the socket, so one byte too many is refused; 1 MiB too many
    // behind a 1 MiB text that a small socket cannot take is refused too.
    const struct {
        const char* name;
        std::size_t text;
        std::size_t excess;
    } cases[] = {
        {"alone", 0, 1},
        {"behind a text the socket cannot take", std::size_t{1} << 20, std::size_t{1} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto [client, id] = h.open_small_client(kSmallSocketBuffer);
        // The text's frame takes its 1 MiB plus the 10-byte header of the 64-bit form.
        std::uint64_t queued = 0;
        if (c.text > 0) {
            h.server.send_text(id, std::string(c.text, 'a'));
            queued = c.text + 10;
        }
        // Its pages are reserved but never touched: refusing it reads nothing.
        const std::size_t size = kMaxWebSocketQueuedBytes - queued - 10 + c.excess;
        void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        EXPECT_EQ(thrown_message<std::exception>(
                      [&] { h.server.send_binary(id, std::string_view(static_cast<const char*>(pages), size)); }),
                  "WebSocket send queue limit exceeded");
        ::munmap(pages, size);
        ASSERT_TRUE(h.wait_eof(*client));
        ASSERT_EQ(h.of(Kind::closed, id).size(), 1u);
        EXPECT_EQ(h.of(Kind::closed, id)[0].payload, "WebSocket send queue limit exceeded");
    }
}

TEST(WebSocketFrames, SharedBinaryMessagesGoOutWithoutACopyOfTheirPayload) {
    Harness h;
    auto [client, id] = h.open_client();
    // Each payload size in a header form of its own; the large one is sent
    // while a text queued before it and one after it wait on both sides.
    const std::size_t sizes[] = {0, 125, 65535, std::size_t{24} << 20};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The pattern repeats after 251 bytes, which divides no power of two, so a block of such a
        // size sent twice or out of order changes the content.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
        const auto shared = std::make_shared<const std::string>(std::move(bytes));
        h.server.send_text(id, "before");
        {
            // Queueing allocates nothing the size of the payload.
            const AllocationCount large(std::size_t{1} << 20);
            // The count is taken around this call alone. Building the payload above and receiving
            // it below both need large blocks. With a mark of 1 MiB, the 24 MiB round is the one
            // that puts this to the test.
            h.server.send_binary(id, shared);
            EXPECT_EQ(large.count(), 0u);
        }
        h.server.send_text(id, "after");
        // One reference is the test's own, so a second one must belong to the server.
        EXPECT_GE(shared.use_count(), 2) << "the queue holds the payload itself";
        std::vector<ServerFrame> frames;
        // The condition itself takes the frames out as they become whole, since it runs again and
        // again while the client is being read.
        ASSERT_TRUE(h.pump_until(
            [&] {
                while (auto frame = client->take_frame()) frames.push_back(std::move(*frame));
                return frames.size() >= 3;
            },
            {client.get()}, 60s));
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].payload, "before");
        EXPECT_EQ(frames[1].first_byte, 0x82);
        // Compared as a plain truth value, so a mismatch doesn't print 24 MiB twice.
        EXPECT_TRUE(frames[1].payload == *shared);
        EXPECT_EQ(frames[2].payload, "after");
        EXPECT_EQ(shared.use_count(), 1) << "a sent message lets its payload go";
    }
}

TEST(WebSocketFrames, SharedBinaryMessagesKeepTheQueueLimits) {
    Harness h;
    auto [client, id] = h.open_client();
    const auto payload = std::make_shared<const std::string>("program");
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_binary(999, payload); }),
              "WebSocket client is not open");
    // A never-reading client whose socket cannot take a whole message: the
    // 257th message ends the connection, shared or not.
    auto [small, small_id] = h.open_small_client(kSmallSocketBuffer);
    // All the queue entries below refer to this one string, so its use count tells whether any of
    // them still exists.
    const auto large = std::make_shared<const std::string>(kLargerThanSmallSockets, 'p');
    for (std::size_t i = 0; i < kMaxWebSocketQueuedItems; ++i) h.server.send_binary(small_id, large);
    EXPECT_EQ(thrown_message<std::exception>([&] { h.server.send_binary(small_id, large); }),
              "WebSocket send queue limit exceeded");
    // Checked before the next poll: the queue must be dropped together with the connection, not
    // when the closed event is handed out.
    EXPECT_EQ(large.use_count(), 1) << "an ended connection holds nothing";
    // The connection ended inside send_binary, but its closed event comes out with a poll.
    h.poll_once();
    ASSERT_EQ(h.of(Kind::closed, small_id).size(), 1u);
    EXPECT_EQ(h.of(Kind::closed, small_id)[0].payload, "WebSocket send queue limit exceeded");
    EXPECT_TRUE(h.of(Kind::closed, id).empty());
}

// Queues `chunks` binary messages of 128 KiB: far more than the socket
// buffers of a connection hold.
void queue_chunks(Harness& h, std::uint64_t id, int chunks) {
    const std::string chunk(std::size_t{128} << 10, 's');
    for (int i = 0; i < chunks; ++i) h.server.send_binary(id, chunk);
}

TEST(WebSocketFrames, EndsAConnectionWhoseSendsStall) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [reader, reader_id] = h.open_client();    // reads everything
    auto [sleeper, sleeper_id] = h.open_client();  // never reads
    // 16 chunks are 2 MiB, which the reader takes in full; the sleeper's 160 are 20 MiB, which its
    // connection's buffers can't swallow.
    queue_chunks(h, reader_id, 16);
    queue_chunks(h, sleeper_id, 160);
    std::size_t read = 0;
    // The bytes expected are 16 times 131072 plus 10 for the header, 2097312 in all. They are
    // counted and thrown away on each pass, with no frames taken apart.
    ASSERT_TRUE(h.pump_until(
        [&] {
            read += reader->received().size();
            reader->received().clear();
            return read == 16 * ((std::size_t{128} << 10) + 10);
        },
        {reader.get()}));
    // Only the sleeper has queued bytes now. Until its buffers are full a
    // poll may still move some of them, which restarts its 15 seconds.
    for (int round = 0; round < 100; ++round) {
        clock.advance(kWebSocketSendStallTimeout - 1ms);
        h.poll_once();
        ASSERT_TRUE(h.of(Kind::closed, sleeper_id).empty()) << "round " << round;
        // This poll still moved bytes, so the stall time starts again from now and another round
        // is needed.
        if (h.server.io_active()) continue;
        // Nothing moved in this round, so 15 seconds less one millisecond have passed since the
        // last progress, and this completes them.
        clock.advance(1ms);
        h.poll_once();
        ASSERT_EQ(h.of(Kind::closed, sleeper_id).size(), 1u);
        EXPECT_EQ(h.of(Kind::closed, sleeper_id)[0].payload, "WebSocket send stalled");
        EXPECT_TRUE(h.of(Kind::closed, reader_id).empty());
        return;
    }
    FAIL() << "the sleeper's buffers never filled";
}

TEST(WebSocketFrames, KeepsASlowReaderThatMakesProgress) {
    TestClock clock{0.0};
    Harness h(&clock);
    auto [slow, slow_id] = h.open_client();
    queue_chunks(h, slow_id, 240);
    // Without a single read by the client, pumps until the server can't send any more. From here
    // on progress depends on the reads below.
    ASSERT_TRUE(h.pump_until([&] { return !h.server.io_active(); }));
    for (int round = 0; round < 4; ++round) {  // a minute in all
        clock.advance(kWebSocketSendStallTimeout - 1ms);
        slow->read_available();  // room again, so this poll moves bytes
        slow->received().clear();
        h.poll_once();
        // Shows that the poll really sent something. The four waits add up to far more than the
        // stall time, so the connection survives because each bit of progress restarts it.
        EXPECT_TRUE(h.server.io_active());
    }
    EXPECT_TRUE(h.of(Kind::closed, slow_id).empty());
}

TEST(WebSocketFrames, ClosesUnfinishedUploadsThatTakeTooLong) {
    // "Slow frame" sends 10 of 208 bytes: the 8-byte header of a 200-byte payload and two bytes of
    // it, then single bytes. "Slow message" sends whole frames that are never final, so no frame
    // is late, just the message. Both trickles come every 20 seconds, inside the 30 seconds of the
    // idle limit, so that limit can't fire first.
    const struct {
        const char* name;
        // Bytes sent at the start and then every 20 s (empty: nothing more).
        std::string first;
        std::string trickle;
        std::chrono::seconds limit;
        std::string reason;
    } cases[] = {
        {"idle header", "\x82", "", kWebSocketIdleUploadTimeout, "Incomplete upload idle for 30 seconds"},
        {"idle message", client_frame(0x2, "part", false), "", kWebSocketIdleUploadTimeout,
         "Incomplete upload idle for 30 seconds"},
        {"slow frame", client_frame(0x2, std::string(200, 'f')).substr(0, 10), "f", kWebSocketFrameTimeout,
         "Incomplete frame exceeded 180 seconds"},
        {"slow message", client_frame(0x2, "m", false), client_frame(0x0, "m", false), kWebSocketMessageTimeout,
         "Message exceeded 180 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock{0.0};
        Harness h(&clock);
        auto [client, id] = h.open_client();
        ASSERT_TRUE(h.send_all(*client, c.first));
        // Even the lone header byte of the first case has to be reported as an upload under way.
        ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::receiving) > 0; }));
        const auto step = c.trickle.empty() ? c.limit - 1ms : std::chrono::milliseconds(20s);
        auto elapsed = std::chrono::milliseconds(0);
        // Stops before the step that would reach the limit. For 180 seconds in steps of 20 that is
        // after eight rounds at 160; for 30 seconds it is after one round, a millisecond short.
        while (elapsed + step < c.limit) {
            clock.advance(step);
            elapsed += step;
            if (!c.trickle.empty()) {
                // Counting the receiving events proves that the server took in the trickle before
                // the clock moves on. Bytes still in the socket would not restart the idle time.
                const std::size_t receiving = h.count(Kind::receiving);
                ASSERT_TRUE(h.send_all(*client, c.trickle));
                ASSERT_TRUE(h.pump_until([&] { return h.count(Kind::receiving) > receiving; }));
            } else {
                h.poll_once();
            }
            ASSERT_TRUE(h.of(Kind::closed, id).empty()) << "closed after " << elapsed.count() << " ms";
        }
        // Lands exactly on the limit, by 20 seconds or by one millisecond. The polls that notice
        // it are made by expect_closed_with.
        clock.advance(c.limit - elapsed);
        expect_closed_with(h, *client, id, 1008, c.reason);
    }
}

}  // namespace

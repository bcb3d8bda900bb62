/*
 * Checks the opening handshake of a WebSocket connection as pure text work, with no socket or
 * server: a request goes in as a string, and the outcome, status, accept key, origin and header
 * length come back. Small helpers edit a list of valid header lines, and a table of cases changes
 * one aspect of the request at a time, so a wrong verdict points at one rule. Separate tests probe
 * the size limit from both sides and compare the reply texts byte for byte.
 */
#include "link/websocket_handshake.hpp"

#include "support/websocket_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvorin::driver;
using palvorin::test::kSampleAccept;
using palvorin::test::kSampleKey;
using palvorin::test::upgrade_request;
using Outcome = WebSocketHandshake::Outcome;

namespace {

// A request built from its request line and header lines.
std::string request(std::string_view request_line, const std::vector<std::string>& headers) {
    // Every line gets its own CRLF and one more CRLF closes the section, so an empty request line
    // yields text that starts with CRLF.
    std::string text = std::string(request_line) + "\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    return text + "\r\n";
}

// The smallest header set the cases build on: the request made from it unchanged is accepted, so a
// rejected case owes its verdict to its own edit.
std::vector<std::string> standard_headers() {
    return {"Host: localhost:7500", "Upgrade: websocket", "Connection: Upgrade",
            "Sec-WebSocket-Key: " + std::string(kSampleKey), "Sec-WebSocket-Version: 13"};
}

// Takes the list by value, as the other two editing helpers do, so the caller's list stays intact
// for the next case. The added lines go last and may repeat a name already present, which the
// duplicate cases rely on.
std::vector<std::string> with(std::vector<std::string> headers, const std::vector<std::string>& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// Drops every line that starts with the prefix. The match is case-sensitive and a prefix without a
// match changes nothing, so a misspelt one would leave a valid request.
std::vector<std::string> without(std::vector<std::string> headers, std::string_view prefix) {
    std::erase_if(headers, [&](const std::string& h) { return h.starts_with(prefix); });
    return headers;
}

// Overwrites matching lines in place, keeping their order and number. "Upgrade" does not touch
// "Connection: Upgrade", because only the start of a line counts.
std::vector<std::string> replaced(std::vector<std::string> headers, std::string_view prefix, std::string line) {
    for (auto& h : headers)
        if (h.starts_with(prefix)) h = line;
    return headers;
}

TEST(WebSocketHandshake, AcceptsTheSampleOfTheStandard) {
    EXPECT_EQ(websocket_accept_key(kSampleKey), kSampleAccept);
    // The origin value has a space and a tab before it and two spaces after it; the expected
    // result has none of them.
    const std::string text = upgrade_request("Origin: \t http://localhost:3000  \r\n");
    // Two bytes follow the blank line, as when a client sends its first frame together with the
    // request. They must neither spoil the verdict nor be counted in the header length.
    const WebSocketHandshake result = read_websocket_handshake(text + "\x81\x80");
    ASSERT_EQ(result.outcome, Outcome::accepted);
    EXPECT_EQ(result.accept_key, kSampleAccept);
    EXPECT_EQ(result.origin, "http://localhost:3000");
    EXPECT_EQ(result.header_bytes, text.size());  // the frame bytes after it are not part of it
    EXPECT_EQ(websocket_upgrade_reply(result.accept_key),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// The two "22nd char" cases rest on base64 arithmetic: 16 key bytes make 22 characters plus "==",
// and the 22nd carries only two data bits, so its low four bits must be zero. "w" is 48 (110000)
// and passes; "R" is 17 (010001) and is refused.
TEST(WebSocketHandshake, JudgesRequests) {
    const auto h = standard_headers();
    // Starts from the five standard lines, so the fillers begin at X-Filler-5. The size in each
    // name keeps the names distinct, so the count of lines is all that is tested.
    std::vector<std::string> many = h;
    while (many.size() < kMaxHandshakeHeaderLines) many.push_back("X-Filler-" + std::to_string(many.size()) + ": v");
    const struct {
        const char* name;
        std::string text;
        Outcome outcome;
        // Empty for accepted requests: the loop compares it too, so an accepted result must carry
        // no status.
        std::string_view status;
    } cases[] = {
        {"plain", request("GET /ws HTTP/1.1", h), Outcome::accepted, {}},
        {"query", request("GET /ws?token=abc HTTP/1.1", h), Outcome::accepted, {}},
        {"trailing slash", request("GET /ws/ HTTP/1.1", h), Outcome::rejected, kStatusNotFound},
        {"root", request("GET / HTTP/1.1", h), Outcome::rejected, kStatusNotFound},
        {"other path", request("GET /wsx HTTP/1.1", h), Outcome::rejected, kStatusNotFound},
        {"HTTP/1.0", request("GET /ws HTTP/1.0", h), Outcome::rejected, kStatusBadRequest},
        {"POST", request("POST /ws HTTP/1.1", h), Outcome::rejected, kStatusBadRequest},
        {"extra word", request("GET /ws HTTP/1.1 x", h), Outcome::rejected, kStatusBadRequest},
        {"no version part", request("GET /ws", h), Outcome::rejected, kStatusBadRequest},
        {"empty request line", request("", h), Outcome::rejected, kStatusBadRequest},
        {"non-ASCII request line", request("GET /ws\xc3\xa9 HTTP/1.1", h), Outcome::rejected, kStatusBadRequest},
        {"no version header", request("GET /ws HTTP/1.1", without(h, "Sec-WebSocket-Version")), Outcome::rejected,
         kStatusUpgradeRequired},
        {"version 8", request("GET /ws HTTP/1.1", replaced(h, "Sec-WebSocket-Version", "Sec-WebSocket-Version: 8")),
         Outcome::rejected, kStatusUpgradeRequired},
        {"token lists and case",
         request("GET /ws HTTP/1.1", replaced(replaced(h, "Connection", "Connection: keep-alive, Upgrade"), "Upgrade",
                                              "upgrade:  WebSocket ")),
         Outcome::accepted, {}},
        {"two Connection lines",
         request("GET /ws HTTP/1.1", with(replaced(h, "Connection", "Connection: keep-alive"), {"Connection: upgrade"})),
         Outcome::accepted, {}},
        {"two Host lines", request("GET /ws HTTP/1.1", with(h, {"Host: other"})), Outcome::rejected,
         kStatusBadRequest},
        {"no Host", request("GET /ws HTTP/1.1", without(h, "Host")), Outcome::rejected, kStatusBadRequest},
        {"empty Host", request("GET /ws HTTP/1.1", replaced(h, "Host", "Host:  ")), Outcome::rejected,
         kStatusBadRequest},
        {"no Upgrade", request("GET /ws HTTP/1.1", without(h, "Upgrade")), Outcome::rejected, kStatusBadRequest},
        {"Connection without upgrade", request("GET /ws HTTP/1.1", replaced(h, "Connection", "Connection: close")),
         Outcome::rejected, kStatusBadRequest},
        {"key 22nd char R",
         request("GET /ws HTTP/1.1", replaced(h, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==")),
         Outcome::rejected, kStatusBadRequest},
        {"key 22nd char w",
         request("GET /ws HTTP/1.1", replaced(h, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZw==")),
         Outcome::accepted, {}},
        {"short key", request("GET /ws HTTP/1.1", replaced(h, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhl")),
         Outcome::rejected, kStatusBadRequest},
        {"key with bad char",
         request("GET /ws HTTP/1.1", replaced(h, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSB*b25jZQ==")),
         Outcome::rejected, kStatusBadRequest},
        {"no key", request("GET /ws HTTP/1.1", without(h, "Sec-WebSocket-Key")), Outcome::rejected, kStatusBadRequest},
        {"content length 0", request("GET /ws HTTP/1.1", with(h, {"Content-Length: 0"})), Outcome::accepted, {}},
        {"content length 5", request("GET /ws HTTP/1.1", with(h, {"Content-Length: 5"})), Outcome::rejected,
         kStatusBadRequest},
        {"transfer encoding", request("GET /ws HTTP/1.1", with(h, {"Transfer-Encoding: identity"})),
         Outcome::rejected, kStatusBadRequest},
        {"name with space", request("GET /ws HTTP/1.1", with(h, {"Bad Name: x"})), Outcome::rejected,
         kStatusBadRequest},
        {"name with slash", request("GET /ws HTTP/1.1", with(h, {"X/Y: x"})), Outcome::rejected, kStatusBadRequest},
        {"no colon", request("GET /ws HTTP/1.1", with(h, {"NoColon"})), Outcome::rejected, kStatusBadRequest},
        {"empty name", request("GET /ws HTTP/1.1", with(h, {": value"})), Outcome::rejected, kStatusBadRequest},
        {"folded line", request("GET /ws HTTP/1.1", with(h, {"X-A: a", " continued"})), Outcome::rejected,
         kStatusBadRequest},
        {"control byte in value", request("GET /ws HTTP/1.1", with(h, {"X-A: a\x01"})), Outcome::rejected,
         kStatusBadRequest},
        {"DEL in value", request("GET /ws HTTP/1.1", with(h, {"X-A: a\x7f"})), Outcome::rejected, kStatusBadRequest},
        {"tab and high bytes in value", request("GET /ws HTTP/1.1", with(h, {"X-A: a\tb\xc3\xa9"})),
         Outcome::accepted, {}},
        {"repeated Origin", request("GET /ws HTTP/1.1", with(h, {"Origin: a", "Origin: b"})), Outcome::rejected,
         kStatusBadRequest},
        {"128 header lines", request("GET /ws HTTP/1.1", many), Outcome::accepted, {}},
        {"129 header lines", request("GET /ws HTTP/1.1", with(many, {"X-Last: v"})), Outcome::rejected,
         kStatusBadRequest},
    };
    // The checks do not stop the loop, so one run reports every failing case by its name.
    for (const auto& c : cases) {
        const WebSocketHandshake result = read_websocket_handshake(c.text);
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        if (c.outcome == Outcome::accepted) {
            // Nothing follows the blank line in these texts, so the header length must be the
            // whole text.
            EXPECT_EQ(result.header_bytes, c.text.size()) << c.name;
            EXPECT_FALSE(result.accept_key.empty()) << c.name;
        }
    }
}

TEST(WebSocketHandshake, LimitsTheHeaderSection) {
    // Without the blank line: waiting up to the limit, 431 beyond it.
    std::string open_ended = "GET /ws HTTP/1.1\r\nX-Pad: ";
    // The fill counts the request line and "X-Pad: " too, so the whole text, not the header value,
    // is exactly at the limit.
    open_ended.resize(kMaxHandshakeBytes, 'a');
    EXPECT_EQ(read_websocket_handshake(open_ended).outcome, Outcome::incomplete);
    EXPECT_EQ(read_websocket_handshake(open_ended + "a").status, kStatusHeaderTooLarge);
    // Lacks the upgrade headers, yet is not refused: without the blank line they could still
    // arrive.
    EXPECT_EQ(read_websocket_handshake("GET /ws HTTP/1.1\r\nHost: x\r\n").outcome, Outcome::incomplete);

    // With the blank line: a section of exactly the limit passes, one more byte is 431.
    const std::string base = upgrade_request();
    const std::string pad_header = "X-Pad: ";
    // Cuts the final CRLF, which is the blank line, but keeps the one ending the last header, so
    // the padding header starts on a line of its own.
    std::string exact = base.substr(0, base.size() - 2) + pad_header;
    // The 4 leaves room for the closing "\r\n\r\n". The subtraction is unsigned, so the request
    // before the padding must be shorter than the limit.
    exact.append(kMaxHandshakeBytes - exact.size() - 4, 'p');
    exact += "\r\n\r\n";
    // Stops here if the padding arithmetic is off, since the two checks below mean something only
    // at the exact boundary.
    ASSERT_EQ(exact.size(), kMaxHandshakeBytes);
    EXPECT_EQ(read_websocket_handshake(exact).outcome, Outcome::accepted);
    // Takes off the four closing bytes and puts them back after one more "p". The section is
    // complete this time, so the limit must hold even when the blank line has been received.
    const std::string over = exact.substr(0, exact.size() - 4) + "p\r\n\r\n";
    EXPECT_EQ(read_websocket_handshake(over).status, kStatusHeaderTooLarge);
}

TEST(WebSocketHandshake, BuildsRejectionReplies) {
    EXPECT_EQ(websocket_rejection_reply(kStatusNotFound),
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // Unlike the 404 reply, this one also names the supported version, 13, so the client can learn
    // what to ask for.
    EXPECT_EQ(websocket_rejection_reply(kStatusUpgradeRequired),
              "HTTP/1.1 426 Upgrade Required\r\nConnection: close\r\nContent-Length: 0\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
}

}  // namespace

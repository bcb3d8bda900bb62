#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palvorin::driver {

// Largest HTTP upgrade request header section (request line, header lines and
// the blank line), in bytes; more is "431 Request Header Fields Too Large".
inline constexpr std::size_t kMaxHandshakeBytes = 16384;
// Most header lines in an upgrade request; one more is "400 Bad Request".
inline constexpr std::size_t kMaxHandshakeHeaderLines = 128;

inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusUpgradeRequired = "426 Upgrade Required";
inline constexpr std::string_view kStatusHeaderTooLarge = "431 Request Header Fields Too Large";

// What the bytes received so far on a connection that has not upgraded say.
struct WebSocketHandshake {
    enum class Outcome { incomplete, rejected, accepted };
    Outcome outcome = Outcome::incomplete;
    std::string status;           // rejected: one of the four status texts above
    std::string accept_key;       // accepted: value of Sec-WebSocket-Accept
    std::string origin;           // accepted: trimmed Origin header, empty when absent
    std::size_t header_bytes = 0; // accepted: length of the request including its blank line
};

// Reads an RFC 6455 opening handshake from the start of `received`: the
// request line "GET /ws[?query] HTTP/1.1", well-formed header lines, version
// 13, Host, Upgrade: websocket, Connection: upgrade, a canonical 16-byte key,
// and no request body. Bytes after the blank line are not looked at.
WebSocketHandshake read_websocket_handshake(std::string_view received);

// Sec-WebSocket-Accept for a client key: base64 of SHA-1(key + RFC 6455 GUID).
std::string websocket_accept_key(std::string_view key);

// The 101 reply that completes an accepted handshake.
std::string websocket_upgrade_reply(std::string_view accept_key);

// The reply that refuses a handshake with `status`; it announces version 13
// when the status is 426.
std::string websocket_rejection_reply(std::string_view status);

// True when one of the comma-separated items of `value`, trimmed of spaces and
// tabs and lowered (A-Z), equals `token`.
bool has_header_token(std::string_view value, std::string_view token);

// True for a canonical base64 encoding of exactly 16 bytes (24 characters).
bool valid_websocket_key(std::string_view key);

}  // namespace palvorin::driver

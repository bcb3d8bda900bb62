/*
 * Decides from the bytes received so far whether an HTTP request may become a WebSocket
 * connection, and builds the replies. The reader keeps nothing between calls, so a caller passes
 * the accumulated bytes again while the outcome is incomplete. It finds the end of the header
 * section first, checks the request line, collects the headers under lowered names, and judges the
 * required ones last. An accepted result carries the key for the upgrade reply, a rejected one the
 * status for the rejection reply.
 */
#include "link/websocket_handshake.hpp"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <stdexcept>

namespace palvorin::driver {

namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // Blank text returns here, so the subtraction below never works on npos.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned byte keeps values from 0x80 up from turning negative where char is signed.
        // Names arrive untrimmed, so a space before the colon or at the start of a folded line is
        // refused too.
        if (byte < 0x21 || byte > 0x7E || kSeparators.find(c) != std::string_view::npos) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, but a lone CR or LF does not, so a value cannot smuggle in a
        // line break.
        if (byte == 0x7F || (byte < 0x20 && byte != '\t')) return false;
    }
    return true;
}

// These headers hold comma-separated lists, so repeats can be merged. A second line of another
// header, such as Host, would be ambiguous and is refused by the reader.
bool joins_repeats(std::string_view name) {
    return name == "connection" || name == "upgrade" || name == "sec-websocket-protocol" ||
           name == "sec-websocket-extensions";
}

WebSocketHandshake reject(std::string_view status) {
    WebSocketHandshake result;
    result.outcome = WebSocketHandshake::Outcome::rejected;
    result.status = std::string(status);
    return result;
}

// The request line: "GET " path " HTTP/1.1"; returns the status to refuse it
// with, or an empty view when it is good.
std::string_view check_request_line(std::string_view line) {
    if (line.empty()) return kStatusBadRequest;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return kStatusBadRequest;
    }
    if (!line.starts_with("GET ")) return kStatusBadRequest;
    const std::size_t space = line.find(' ', 4);
    // Comparing the whole remainder refuses a second space in the path as well as another HTTP
    // version.
    if (space == std::string_view::npos || line.substr(space) != " HTTP/1.1") return kStatusBadRequest;
    const std::string_view path = line.substr(4, space - 4);
    // "/ws?x=1" passes, while "/wsx" and "/ws/" get 404.
    if (path != "/ws" && !path.starts_with("/ws?")) return kStatusNotFound;
    return {};
}

}  // namespace

bool has_header_token(std::string_view value, std::string_view token) {
    while (true) {
        const std::size_t comma = value.find(',');
        // The token must be given in lower case, as only the item is lowered. For "keep-alive,
        // Upgrade" the second round compares "upgrade". Without a comma, substr takes the rest.
        if (lower_ascii(trim(value.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

bool valid_websocket_key(std::string_view key) {
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (kBase64Alphabet.find(key[i]) == std::string_view::npos) return false;
    // The last character carries 2 data bits and 4 zero bits.
    return kBase64Alphabet.find(key[21]) % 16 == 0;
}

std::string websocket_accept_key(std::string_view key) {
    const std::string input = std::string(key) + std::string(kWebSocketGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    // Four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes but
    // does not count. A 20-byte SHA-1 digest gives 28 characters.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

std::string websocket_upgrade_reply(std::string_view accept_key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(accept_key) + "\r\n\r\n";
}

std::string websocket_rejection_reply(std::string_view status) {
    std::string reply = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (status.starts_with("426")) reply += "Sec-WebSocket-Version: 13\r\n";
    reply += "\r\n";
    return reply;
}

WebSocketHandshake read_websocket_handshake(std::string_view received) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Stops a header section that never ends from growing the buffer without limit.
        if (received.size() > kMaxHandshakeBytes) return reject(kStatusHeaderTooLarge);
        return {};
    }
    const std::size_t header_bytes = end + 4;
    // The blank line may arrive in the same read that passes the limit, so the size is checked
    // here too. Exactly 16384 bytes still pass.
    if (header_bytes > kMaxHandshakeBytes) return reject(kStatusHeaderTooLarge);

    // The section up to and including the CR LF of its last line.
    std::string_view section = received.substr(0, end + 2);
    const std::size_t line_end = section.find("\r\n");
    if (const std::string_view status = check_request_line(section.substr(0, line_end)); !status.empty())
        return reject(status);
    section.remove_prefix(line_end + 2);

    std::map<std::string, std::string> headers;
    std::size_t lines = 0;
    while (!section.empty()) {
        // Always found, because the section keeps the CR LF of its last line.
        const std::size_t eol = section.find("\r\n");
        const std::string_view line = section.substr(0, eol);
        section.remove_prefix(eol + 2);
        if (++lines > kMaxHandshakeHeaderLines) return reject(kStatusBadRequest);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return reject(kStatusBadRequest);
        const std::string_view raw_name = line.substr(0, colon);
        const std::string_view raw_value = line.substr(colon + 1);
        if (!is_header_name(raw_name) || !is_header_value(raw_value)) return reject(kStatusBadRequest);
        std::string name = lower_ascii(raw_name);
        const std::string_view value = trim(raw_value);
        // A duplicate leaves the stored value as it was. The name may have been moved away, so the
        // code below reads slot->first.
        const auto [slot, inserted] = headers.try_emplace(std::move(name), value);
        if (!inserted) {
            if (!joins_repeats(slot->first)) return reject(kStatusBadRequest);
            // "keep-alive" followed by "Upgrade" becomes "keep-alive,Upgrade", which
            // has_header_token splits again.
            slot->second.append(",").append(value);
        }
    }

    // The views point into the map, so it must not change while they are used. Absent and empty
    // headers look the same here, hence the separate contains checks.
    const auto header = [&headers](const std::string& name) -> std::string_view {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string_view{} : std::string_view(found->second);
    };
    // Checked before the other headers, so a wrong or absent version gets 426 even if more is
    // missing.
    if (header("sec-websocket-version") != "13") return reject(kStatusUpgradeRequired);
    const bool content_length_ok = !headers.contains("content-length") || header("content-length") == "0";
    if (header("host").empty() || !has_header_token(header("upgrade"), "websocket") ||
        !has_header_token(header("connection"), "upgrade") || !valid_websocket_key(header("sec-websocket-key")) ||
        headers.contains("transfer-encoding") || !content_length_ok)
        return reject(kStatusBadRequest);

    WebSocketHandshake result;
    result.outcome = WebSocketHandshake::Outcome::accepted;
    result.accept_key = websocket_accept_key(header("sec-websocket-key"));
    result.origin = std::string(header("origin"));
    // Tells the caller where the request ends, as bytes after it may already belong to the first
    // frame.
    result.header_bytes = header_bytes;
    return result;
}

}  // namespace palvorin::driver

/*
 * Turns an account token into a text that names the account, reading the claims without verifying
 * the signature. derive_auth_identity passes the token to identity_of, which splits it at its
 * dots, checks the header and then reads the payload. Both JSON parts go through jwt_object, so
 * nesting and repeated keys are dealt with before a claim is looked up. A refusal arises as an
 * empty string or as an exception, and derive_auth_identity makes both an empty string.
 */
#include "https/auth_identity.hpp"

#include "base/json_nesting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <vector>

namespace palvorin::driver {

namespace {

using nlohmann::json;

constexpr int kMaxJwtDepth = 16;
constexpr int kMaxJwtKeyLevel = 17;
constexpr std::size_t kMaxClaimBytes = 2048;
constexpr std::size_t kMaxAudiences = 64;

constexpr std::array<std::string_view, 13> kSignatureAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // Covers '=', '+' and '/' too, so padded or ordinary base64 text is refused.
    return -1;
}

// One decoded token part as a JSON object with no repeated key at any level.
json jwt_object(std::string_view part) {
    const std::string text = decode_jwt_part(part);
    switch (scan_json_nesting(text, kMaxJwtDepth)) {
        case JsonNesting::TooDeep: throw std::invalid_argument("Deep JWT JSON");
        case JsonNesting::Unbalanced: throw std::invalid_argument("Invalid JWT JSON");
        case JsonNesting::Balanced: break;
    }
    // One set of seen keys per nesting level, indexed by the depth the parser reports for a key: 1
    // for the outermost object, so entry 0 stays unused.
    std::vector<std::set<std::string>> keys(static_cast<std::size_t>(kMaxJwtKeyLevel) + 1);
    bool ambiguous = false;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            if (depth + 1 > kMaxJwtKeyLevel) {
                ambiguous = true;
            } else {
                // Sibling objects share a level, so the set starts afresh with each object: in
                // {"a":{"x":1},"b":{"x":2}} both "x" keys are at level 2 and are no repetition.
                keys[static_cast<std::size_t>(depth + 1)].clear();
            }
        } else if (event == json::parse_event_t::key) {
            if (depth > kMaxJwtKeyLevel || !keys[static_cast<std::size_t>(depth)].insert(parsed.get<std::string>()).second)
                ambiguous = true;
        }
        return true;
    };
    // The parser itself would accept a repeated key, hence the callback. With exceptions off, a
    // syntax error yields a discarded value, which the is_object test below refuses.
    json value = json::parse(text, watch, false);
    if (ambiguous || !value.is_object()) throw std::invalid_argument("Ambiguous JWT JSON");
    return value;
}

bool is_claim_text(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxClaimBytes) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8
        // text would be taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool valid_header(const json& header) {
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) return false;
    const auto& name = alg->get_ref<const std::string&>();
    if (std::find(kSignatureAlgorithms.begin(), kSignatureAlgorithms.end(), name) == kSignatureAlgorithms.end())
        return false;
    // Mere presence of either member refuses the token, whatever its value.
    return !header.contains("crit") && !header.contains("b64");
}

std::string identity_of(std::string_view token) {
    if (token.starts_with("Bearer ") || token.starts_with("bearer ")) token.remove_prefix(7);
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) return {};
    const std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return {};

    if (!valid_header(jwt_object(token.substr(0, first)))) return {};
    // The bytes are dropped; the call is made for its exceptions, so an empty or badly encoded
    // signature part ends in no identity.
    decode_jwt_part(token.substr(second + 1));
    const json payload = jwt_object(token.substr(first + 1, second - first - 1));

    const auto sub = payload.find("sub");
    if (sub == payload.end() || !is_claim_text(*sub)) return {};
    json issuer = nullptr;
    if (const auto iss = payload.find("iss"); iss != payload.end()) {
        // An absent issuer is written as null, but an explicit null in the token is not a string
        // and is refused.
        if (!is_claim_text(*iss)) return {};
        issuer = *iss;
    }
    json audiences = nullptr;
    if (const auto aud = payload.find("aud"); aud != payload.end()) {
        // The set sorts and removes duplicates, so ["b","a","b"] and ["a","b"] give the same
        // identity, as do "a" and ["a"].
        std::set<std::string> distinct;
        if (aud->is_array()) {
            if (aud->empty() || aud->size() > kMaxAudiences) return {};
            for (const json& entry : *aud) {
                if (!is_claim_text(entry)) return {};
                distinct.insert(entry.get<std::string>());
            }
        } else {
            if (!is_claim_text(*aud)) return {};
            distinct.insert(aud->get<std::string>());
        }
        audiences = json::array();
        for (const std::string& text : distinct) audiences.push_back(text);
    }
    return json::array({issuer, *sub, audiences}).dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

std::string decode_jwt_part(std::string_view part) {
    // A single left-over character carries 6 bits, too few for a byte.
    if (part.empty() || part.size() % 4 == 1) throw std::invalid_argument("Invalid JWT encoding");
    std::string bytes;
    bytes.reserve(part.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : part) {
        const int value = base64url_value(c);
        if (value < 0) throw std::invalid_argument("Invalid JWT encoding");
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFFu));
            buffer &= (1u << bits) - 1u;
        }
    }
    // "QQ" decodes to "A" with four zero bits left; "QR" gives the same byte but leaves 1, so it
    // is refused and each byte string keeps a single spelling.
    if (buffer != 0) throw std::invalid_argument("Noncanonical JWT encoding");
    return bytes;
}

std::string derive_auth_identity(std::string_view token) {
    try {
        return identity_of(token);
    } catch (...) {
        return {};
    }
}

}  // namespace palvorin::driver

/*
 * Parses toolpath responses into JSON objects, reads the optional message from a parsed answer,
 * and encodes bytes as base64 text. The functions share no state and signal a refusal by throwing
 * std::runtime_error. Size limits apply to the raw text before parsing and to the message before
 * it is copied out.
 */
#include "base/json_nesting.hpp"
#include "base/utf8_validator.hpp"
#include "cloud/toolpath_service_impl.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <vector>

namespace palvorin::driver {

namespace {

using nlohmann::json;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Input bytes encoded between two looks at the cancel predicate (a multiple of 3).
constexpr std::size_t kBase64CancelStride = 196'608;

}  // namespace

json parse_toolpath_json(std::string_view text) {
    if (text.empty() || text.size() > kMaxToolpathJsonBytes)
        throw std::runtime_error("Toolpath JSON response is empty or too large");
    // Works on the raw text, so input nested too deeply is refused before the parser builds any
    // value.
    switch (scan_json_nesting(text, kMaxToolpathJsonDepth)) {
        case JsonNesting::Balanced:
            break;
        case JsonNesting::TooDeep:
            throw std::runtime_error("Toolpath JSON nesting exceeds limit");
        case JsonNesting::Unbalanced:
            throw std::runtime_error("Malformed toolpath JSON");
    }
    bool refused = false;
    // One set of names per open object, innermost last, so a name may recur at different levels.
    // In {"a":{"a":1},"a":2} the inner a goes into its own set, while the second outer a fails to
    // insert and sets refused.
    std::vector<std::set<std::string>> keys;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth > kMaxToolpathJsonDepth) refused = true;
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty()) {
            if (!keys.back().insert(parsed.get<std::string>()).second) refused = true;
        }
        // Returning false would only drop the value and let parsing go on, so a refusal is kept in
        // the flag and judged after the parse.
        return true;
    };
    json value = json::parse(text, watch, false);
    // With exceptions turned off, a syntax error arrives here as a discarded value.
    if (refused || value.is_discarded() || !value.is_object())
        throw std::runtime_error("Toolpath JSON must be an object without duplicate fields");
    return value;
}

// An absent message gives an empty string; one of another type throws.
std::string toolpath_message(const json& answer) {
    const auto found = answer.find("message");
    if (found == answer.end()) return {};
    if (!found->is_string()) throw std::runtime_error("Toolpath response message is invalid");
    const auto& message = found->get_ref<const std::string&>();
    if (message.size() > kMaxToolpathMessageBytes || !strict_utf8(message))
        throw std::runtime_error("Toolpath response message exceeds limit or is invalid UTF-8");
    return message;
}

// Appends to what out already holds; when cancellation throws, the groups written so far stay
// there.
void append_base64(std::string& out, std::string_view input, const std::function<bool()>& cancelled) {
    const auto symbol = [](std::uint32_t value) { return kBase64Alphabet[value & 0x3Fu]; };
    std::size_t i = 0;
    while (i + 3 <= input.size()) {
        if (i % kBase64CancelStride == 0 && cancelled && cancelled())
            throw std::runtime_error("Toolpath generation cancelled");
        const std::uint32_t triple = static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(input[i + 1])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(input[i + 2]));
        out.push_back(symbol(triple >> 18));
        out.push_back(symbol(triple >> 12));
        out.push_back(symbol(triple >> 6));
        out.push_back(symbol(triple));
        i += 3;
    }
    const std::size_t left = input.size() - i;
    if (left == 0) return;
    // Covers a tail that starts on a stride boundary, as with 1 byte of input, where the loop
    // never ran.
    if (i % kBase64CancelStride == 0 && cancelled && cancelled())
        throw std::runtime_error("Toolpath generation cancelled");
    std::uint32_t triple = static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])) << 16;
    if (left == 2) triple |= static_cast<std::uint32_t>(static_cast<unsigned char>(input[i + 1])) << 8;
    // Missing bytes count as zero bits: M (0x4D) gives TQ== and Ma gives TWE=.
    out.push_back(symbol(triple >> 18));
    out.push_back(symbol(triple >> 12));
    out.push_back(left == 2 ? symbol(triple >> 6) : '=');
    out.push_back('=');
}

}  // namespace palvorin::driver

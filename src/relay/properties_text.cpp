/*
 * Turns the lines of a properties text into a key/value map. parse_properties joins physical lines
 * that end in a continuation backslash, and add_logical_line splits each joined line into key and
 * value. Escapes are resolved only after the split, so an escaped separator stays part of the key.
 */
#include "relay/properties_text.hpp"

#include <cstddef>
#include <string_view>

namespace palvorin::driver {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// An unknown escape loses its backslash, so "\:" becomes ":", while a single backslash at the very
// end is kept as it is.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'f': out.push_back('\f'); break;
            default: out.push_back(next); break;
        }
    }
    return out;
}

std::size_t trailing_backslashes(const std::string& text) {
    std::size_t count = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '\\'; ++it) ++count;
    return count;
}

// The line "a\:b = c" gives the key "a:b" and the value "c". A line without a separator gets an
// empty value, and a repeated key takes the later one.
void add_logical_line(std::string_view line, PropertyMap& properties) {
    line = trim_property_space(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') return;
    std::size_t key_end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            ++i;  // the escaped character belongs to the key
            continue;
        }
        if (c == ' ' || c == '\t' || c == ':' || c == '=') {
            key_end = i;
            break;
        }
    }
    std::size_t value_start = key_end;
    while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) ++value_start;
    // At most one "=" or ":" is consumed, so "a==b" gives the value "=b".
    if (value_start < line.size() && (line[value_start] == '=' || line[value_start] == ':')) ++value_start;
    while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) ++value_start;
    properties[unescape(line.substr(0, key_end))] = unescape(line.substr(value_start));
}

}  // namespace

std::string_view trim_property_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

PropertyMap parse_properties(const std::vector<std::string>& lines) {
    PropertyMap properties;
    std::string logical;
    bool continuing = false;
    for (const std::string& physical : lines) {
        std::string_view piece = physical;
        if (continuing) {
            while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
        } else {
            logical.clear();
        }
        logical.append(piece);
        // Backslashes pair up as escapes, so only an odd count leaves one over to continue the
        // line: "a\" continues, "a\\" ends in an escaped backslash and does not.
        if (trailing_backslashes(logical) % 2 == 1) {
            logical.pop_back();
            continuing = true;
            continue;
        }
        continuing = false;
        add_logical_line(logical, properties);
    }
    return properties;
}

}  // namespace palvorin::driver

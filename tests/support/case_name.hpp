#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palvorin::test {

// A short printable form of an input text for parameterized test names:
// letters, digits and ".+-=#$;" stay, every other byte becomes '_', and the
// result is cut to `limit` characters.
inline std::string case_name(std::string_view text, std::size_t limit = 32) {
    std::string name;
    for (char c : text.substr(0, limit)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view(".+-=#$;").find(c) != std::string_view::npos;
        name.push_back(keep ? c : '_');
    }
    return name.empty() ? "empty" : name;
}

}  // namespace palvorin::test

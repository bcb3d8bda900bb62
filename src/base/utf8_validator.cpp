#include "base/utf8_validator.hpp"

#include <cstring>

namespace palvorin::driver {

bool Utf8Validator::feed(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Runs of ASCII outside a character are the common case: skip them
        // eight bytes at a time.
        if (expected_ == 0) {
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, bytes.data() + i, 8);
                if (word & 0x8080808080808080ULL) break;
                i += 8;
            }
            if (i == n) break;
        }
        if (!feed(static_cast<std::uint8_t>(bytes[i]))) return false;
        ++i;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    Utf8Validator validator;
    return validator.feed(text) && validator.complete();
}

bool strict_utf8(std::string_view text) { return text.find('\0') == std::string_view::npos && is_valid_utf8(text); }

}  // namespace palvorin::driver

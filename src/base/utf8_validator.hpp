#pragma once

#include <cstdint>
#include <string_view>

namespace palvorin::driver {

// Incremental check of strict UTF-8 (RFC 3629): lead bytes 0xC2..0xF4, no
// overlong forms, no surrogates, nothing above U+10FFFF. NUL is allowed.
// The state survives between calls, so a text can be checked piece by piece
// (WebSocket fragments may split a character).
class Utf8Validator {
public:
    // Feeds one byte; false at the first byte that cannot continue a valid text.
    // After a false the validator must be reset before further use.
    bool feed(std::uint8_t byte) {
        if (expected_ > 0) {
            if (byte < lower_ || byte > upper_) return false;
            lower_ = 0x80;
            upper_ = 0xBF;
            --expected_;
            return true;
        }
        if (byte < 0x80) return true;
        if (byte >= 0xC2 && byte <= 0xDF) {
            expected_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            expected_ = 2;
            if (byte == 0xE0) lower_ = 0xA0;
            if (byte == 0xED) upper_ = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            expected_ = 3;
            if (byte == 0xF0) lower_ = 0x90;
            if (byte == 0xF4) upper_ = 0x8F;
        } else {
            return false;
        }
        return true;
    }

    // Feeds every byte; false at the first invalid one.
    bool feed(std::string_view bytes);

    // True when no character is left open.
    bool complete() const { return expected_ == 0; }

    void reset() {
        expected_ = 0;
        lower_ = 0x80;
        upper_ = 0xBF;
    }

private:
    std::uint8_t expected_ = 0;
    std::uint8_t lower_ = 0x80;
    std::uint8_t upper_ = 0xBF;
};

// Whole-text check: every byte valid and no character left open at the end.
bool is_valid_utf8(std::string_view text);

// Well-formed UTF-8 without NUL bytes.
bool strict_utf8(std::string_view text);

}  // namespace palvorin::driver

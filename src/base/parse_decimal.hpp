#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace palvorin::driver {

struct DecimalParseResult {
    const char* ptr;
    std::errc ec;
};

// Reads one decimal number at the start of [first, last):
//   ['-'] (digits ['.' digits*] | '.' digits) [('e'|'E') ['+'|'-'] digits]
// No '+' sign, no white space, no "inf"/"nan", no hex. The conversion is
// done in the classic "C" locale whatever the process locale is.
// On success `value` is written and `ptr` points after the match; on failure
// `value` is untouched and `ptr` is `first` (invalid argument, not enough
// memory) or the end of the match (result out of range).
DecimalParseResult parse_decimal(const char* first, const char* last, double& value);

// parse_decimal that also takes one '+' in front of the number ("+1.5"); a
// second sign behind it ("+-1", "++1") is no number.
DecimalParseResult parse_signed_decimal(const char* first, const char* last, double& value);

// The end of the number [+-] (digits ['.' digits*] | '.' digits) that begins
// at `at` in `text`, with parse_decimal's exponent behind it when `exponent`
// is true and one is there; npos when no number begins at `at`.
std::size_t decimal_end(std::string_view text, std::size_t at, bool exponent);

}  // namespace palvorin::driver

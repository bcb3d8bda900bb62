#pragma once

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

}  // namespace palvorin::driver

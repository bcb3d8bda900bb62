#pragma once

#include <string_view>

// Number readers shared by the controller's lenient text parsers. They read
// what the C library's "%f"/"%d" conversions read (leading white space, an
// optional sign, the longest numeric prefix) but only plain decimals in the
// classic locale: "inf", "nan" and hexadecimal never become numbers, and a
// value outside the target type's range is refused.

// White space as the classic locale's isspace: blank, \t, \n, \v, \f, \r.
bool IsClassicSpace(char c);

// Reads a float at `p`; on success stores it, moves `p` behind the number
// and returns true. On failure leaves both untouched.
bool ScanFloat(const char*& p, const char* end, float& out);

// Reads a base-10 int at `p` the same way (no fraction, no exponent).
bool ScanInt(const char*& p, const char* end, int& out);

// The whole text (no blanks) is one finite decimal with an optional sign.
bool ParseWholeDouble(std::string_view text, double& out);

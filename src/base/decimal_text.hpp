#pragma once

#include <cstddef>
#include <string>

namespace palvorin::driver {

// Whether a negative value that prints as zero keeps its sign ("-0.000").
enum class ZeroSign { Keep, Drop };

// Longest text write_fixed writes for `decimals` digits after the point:
// sign, 309 integer digits, point and the decimals.
constexpr std::size_t fixed_text_capacity(int decimals) {
    return 311 + static_cast<std::size_t>(decimals < 0 ? 0 : decimals);
}

// `value` in fixed notation with `decimals` digits after the point (a
// negative count counts as 0), digit for digit what printf("%.*f") prints in
// the classic locale whatever the process locale is: correctly rounded, ties
// to even, no point for 0 decimals, "inf" and "nan" for those. With
// ZeroSign::Drop a value that prints as zero is written without a sign.
// Writes at most fixed_text_capacity(decimals) bytes at `out`; returns their end.
char* write_fixed(char* out, double value, int decimals, ZeroSign zero = ZeroSign::Keep);
std::string fixed_text(double value, int decimals, ZeroSign zero = ZeroSign::Keep);

// Appends `value` as printf("%.17g") prints it in the classic locale: 17
// significant digits, enough to read the same double back.
void append_full_precision(std::string& out, double value);

}  // namespace palvorin::driver

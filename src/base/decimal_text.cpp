#include "base/decimal_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace palvorin::driver {
namespace {

// Longest "%.17g" text: sign, 17 digits, point, "e-308".
constexpr std::size_t kFullPrecisionBytes = 32;

// The exact path below serves up to this many decimals ...
constexpr int kExactMaxDecimals = 18;
constexpr std::array<std::uint64_t, kExactMaxDecimals + 1> kPowersOfTen = [] {
    std::array<std::uint64_t, kExactMaxDecimals + 1> powers{};
    std::uint64_t power = 1;
    for (auto& p : powers) {
        p = power;
        power *= 10;
    }
    return powers;
}();
// ... for magnitudes below 2^52 (so that the value has a binary point) whose
// value * 10^decimals stays below 10^19 < 2^64.
// GCC's 128-bit integer (an extension of the language).
__extension__ typedef unsigned __int128 Uint128;

constexpr double kBelowBinaryPoint = 4503599627370496.0;  // 2^52
constexpr std::array<double, kExactMaxDecimals + 1> kExactBelow = {
    1e19, 1e18, 1e17, 1e16, 1e15, 1e14, 1e13, 1e12, 1e11, 1e10, 1e9, 1e8, 1e7, 1e6, 1e5, 1e4, 1e3, 1e2, 1e1};

// magnitude * 10^decimals correctly rounded, ties to even. magnitude = m * 2^-shift
// exactly, so the quotient of m * 10^decimals by 2^shift is computed without
// error in 128 bits.
std::uint64_t scaled_units(double magnitude, int decimals) {
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction_bits = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = biased == 0 ? fraction_bits : fraction_bits | (std::uint64_t{1} << 52);
    const int shift = 1075 - (biased == 0 ? 1 : biased);  // > 0 for every magnitude below 2^52
    // m * 10^18 < 2^113: a shift of 128 or more leaves less than a half.
    if (shift >= 128) return 0;
    const Uint128 scaled = static_cast<Uint128>(m) * kPowersOfTen[static_cast<std::size_t>(decimals)];
    auto quotient = scaled >> shift;
    const Uint128 rest = scaled - (quotient << shift);
    const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
    if (rest > half || (rest == half && (quotient & 1) != 0)) ++quotient;
    return static_cast<std::uint64_t>(quotient);
}

bool prints_as_zero(const char* first, const char* last) {
    return std::all_of(first, last, [](char c) { return c == '0' || c == '.'; });
}

}  // namespace

char* write_fixed(char* out, double value, int decimals, ZeroSign zero) {
    decimals = std::max(decimals, 0);
    const double magnitude = std::fabs(value);
    if (decimals > kExactMaxDecimals || !(magnitude < std::min(kBelowBinaryPoint, kExactBelow[static_cast<std::size_t>(decimals)]))) {
        char* end = std::to_chars(out, out + fixed_text_capacity(decimals), value, std::chars_format::fixed,
                                  decimals).ptr;
        if (zero == ZeroSign::Drop && *out == '-' && prints_as_zero(out + 1, end)) {
            end = std::copy(out + 1, end, out);
        }
        return end;
    }
    const std::uint64_t units = scaled_units(magnitude, decimals);
    if (std::signbit(value) && (units != 0 || zero == ZeroSign::Keep)) *out++ = '-';
    const std::uint64_t power = kPowersOfTen[static_cast<std::size_t>(decimals)];
    out = std::to_chars(out, out + fixed_text_capacity(decimals), units / power).ptr;
    if (decimals == 0) return out;
    *out++ = '.';
    std::uint64_t fraction = units % power;
    for (int i = decimals - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + decimals;
}

std::string fixed_text(double value, int decimals, ZeroSign zero) {
    std::string text(fixed_text_capacity(decimals), '\0');
    text.resize(static_cast<std::size_t>(write_fixed(text.data(), value, decimals, zero) - text.data()));
    return text;
}

void append_full_precision(std::string& out, double value) {
    std::array<char, kFullPrecisionBytes> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::general, 17);
    out.append(buffer.data(), result.ptr);
}

}  // namespace palvorin::driver

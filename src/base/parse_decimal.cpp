#include "base/parse_decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace palvorin::driver {
namespace {

struct ClassicLocale {
    locale_t handle = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    ClassicLocale() = default;
    ClassicLocale(const ClassicLocale&) = delete;
    ClassicLocale& operator=(const ClassicLocale&) = delete;
    ~ClassicLocale() {
        if (handle != static_cast<locale_t>(nullptr)) freelocale(handle);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the unsigned number (digits ['.' digits*] | '.' digits) at `p`,
// with an exponent (e|E) [+-] digits behind it when `exponent` is true and
// one is there; nullptr when no number begins at `p`.
const char* match_end(const char* p, const char* last, bool exponent) {
    if (p < last && is_digit(*p)) {
        while (p < last && is_digit(*p)) ++p;
        if (p < last && *p == '.') {
            ++p;
            while (p < last && is_digit(*p)) ++p;
        }
    } else if (p < last && *p == '.' && p + 1 < last && is_digit(p[1])) {
        ++p;
        while (p < last && is_digit(*p)) ++p;
    } else {
        return nullptr;
    }
    if (exponent && p < last && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q < last && (*q == '+' || *q == '-')) ++q;
        if (q < last && is_digit(*q)) {
            while (q < last && is_digit(*q)) ++q;
            p = q;
        }
    }
    return p;
}

// One pass over the number at `first` (the grammar of parse_decimal) for
// Clinger's exact case: a mantissa of at most 2^53 is an exact double, 10^k
// is exact for k <= 22, and one multiplication or division of two exact
// doubles is correctly rounded, so the result equals strtod's. Returns the
// end of the match with `value` set, or nullptr (nothing written) when there
// is no number or the case is not exact.
const char* convert_exactly(const char* first, const char* last, double& value) {
    // More digits than this could overflow the 64-bit mantissa.
    constexpr std::ptrdiff_t kMaxDigits = 19;
    constexpr unsigned long long kMaxExactMantissa = 1ull << 53;
    constexpr int kMaxPower = 22;
    // Beyond this many exponent digits' worth, strtod decides.
    constexpr int kMaxExponent = 1000;
    static constexpr double kPowers[kMaxPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = first;
    const bool negative = p < last && *p == '-';
    if (negative) ++p;
    unsigned long long mantissa = 0;
    const char* const whole = p;
    for (; p < last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    std::ptrdiff_t digits = p - whole;
    int scale = 0;
    if (p < last && *p == '.') {
        const char* const fraction = ++p;
        for (; p < last && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        digits += p - fraction;
        scale = -static_cast<int>(std::min<std::ptrdiff_t>(p - fraction, kMaxDigits + 1));
    }
    if (digits == 0 || digits > kMaxDigits || mantissa > kMaxExactMantissa) return nullptr;
    if (p < last && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        const bool minus = q < last && *q == '-';
        if (q < last && (*q == '+' || *q == '-')) ++q;
        if (q < last && is_digit(*q)) {
            int exponent = 0;
            for (; q < last && is_digit(*q); ++q) {
                if (exponent > kMaxExponent) return nullptr;
                exponent = exponent * 10 + (*q - '0');
            }
            scale += minus ? -exponent : exponent;
            p = q;
        }
    }
    double result = static_cast<double>(mantissa);
    if (mantissa != 0) {
        if (scale < -kMaxPower || scale > kMaxPower) return nullptr;
        result = scale < 0 ? result / kPowers[-scale] : result * kPowers[scale];
    }
    value = negative ? -result : result;
    return p;
}

// What the exact case leaves: no number, or strtod in the "C" locale.
[[gnu::noinline]] DecimalParseResult parse_general(const char* first, const char* last, double& value) {
    const char* p = match_end(first < last && *first == '-' ? first + 1 : first, last, true);
    if (p == nullptr) return {first, std::errc::invalid_argument};

    static const ClassicLocale classic;
    if (classic.handle == static_cast<locale_t>(nullptr)) return {first, std::errc::not_enough_memory};

    const std::string text(first, p);
    errno = 0;
    char* end = nullptr;
    const double converted = strtod_l(text.c_str(), &end, classic.handle);
    if (errno == ERANGE) {
        if (std::isfinite(converted) && converted != 0.0) {
            value = converted;
            return {p, std::errc{}};
        }
        return {p, std::errc::result_out_of_range};
    }
    value = converted;
    return {p, std::errc{}};
}

}  // namespace

DecimalParseResult parse_decimal(const char* first, const char* last, double& value) {
    if (const char* end = convert_exactly(first, last, value)) return {end, std::errc{}};
    return parse_general(first, last, value);
}

DecimalParseResult parse_signed_decimal(const char* first, const char* last, double& value) {
    if (first == last || *first != '+') return parse_decimal(first, last, value);
    if (first + 1 < last && first[1] == '-') return {first, std::errc::invalid_argument};
    const DecimalParseResult result = parse_decimal(first + 1, last, value);
    return result.ptr == first + 1 ? DecimalParseResult{first, result.ec} : result;
}

std::size_t decimal_end(std::string_view text, std::size_t at, bool exponent) {
    if (at > text.size()) return std::string_view::npos;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    if (first < last && (*first == '+' || *first == '-')) ++first;
    const char* end = match_end(first, last, exponent);
    return end == nullptr ? std::string_view::npos : static_cast<std::size_t>(end - text.data());
}

}  // namespace palvorin::driver

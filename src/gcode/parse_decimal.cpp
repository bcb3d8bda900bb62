/*
 * Finds the extent of a decimal number by hand, then converts exactly that stretch with strtod_l
 * in the "C" locale. The scan alone decides what counts as a number, so the wider forms strtod
 * accepts, such as hex or "inf", never reach it.
 */
#include "gcode/parse_decimal.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace palvorin::driver {
namespace {

// Owns the locale handle; copying is deleted so that it is freed only once.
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

}  // namespace

DecimalParseResult parse_decimal(const char* first, const char* last, double& value) {
    const char* p = first;
    if (p < last && *p == '-') ++p;

    bool mantissa = false;
    if (p < last && is_digit(*p)) {
        while (p < last && is_digit(*p)) ++p;
        // A point needs no digits behind it here: "5." is matched whole, while "." alone is
        // refused.
        if (p < last && *p == '.') {
            ++p;
            while (p < last && is_digit(*p)) ++p;
        }
        mantissa = true;
    } else if (p < last && *p == '.' && p + 1 < last && is_digit(p[1])) {
        ++p;
        while (p < last && is_digit(*p)) ++p;
        mantissa = true;
    }
    if (!mantissa) return {first, std::errc::invalid_argument};

    if (p < last && (*p == 'e' || *p == 'E')) {
        // The exponent is taken only if a digit follows: "2e+" yields 2 and leaves ptr at the 'e'.
        const char* q = p + 1;
        if (q < last && (*q == '+' || *q == '-')) ++q;
        if (q < last && is_digit(*q)) {
            while (q < last && is_digit(*q)) ++q;
            p = q;
        }
    }

    // Created on the first call that gets here and shared by later ones.
    static const ClassicLocale classic;
    if (classic.handle == static_cast<locale_t>(nullptr)) return {first, std::errc::not_enough_memory};

    // strtod_l needs a terminating null, which the input range need not have.
    const std::string text(first, p);
    errno = 0;
    char* end = nullptr;
    const double converted = strtod_l(text.c_str(), &end, classic.handle);
    // A tiny nonzero result such as 1e-310 may raise ERANGE and is kept; 1e400 (infinite) and
    // 1e-400 (zero) are refused.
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

}  // namespace palvorin::driver

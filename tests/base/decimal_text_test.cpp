/*
 * Compares the project's number formatting with the C library's own output, used as the reference.
 * One list of awkward values, extended with seeded random ones, feeds both the fixed-decimals and
 * the 17-digit comparison. A table of literal results covers what the comparison leaves out, such
 * as dropping the sign of a zero, and a last test repeats a few cases under a German locale.
 */
#include "base/decimal_text.hpp"
#include "support/scoped_locale.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using palvorin::driver::append_full_precision;
using palvorin::driver::fixed_text;
using palvorin::driver::ZeroSign;

// What the C library prints in the classic locale (the tests run in it).
std::string printf_fixed(double value, int decimals) {
    // The largest double has 309 digits before the point, so 400 plus the decimals also holds the
    // sign, the point and the terminating NUL. The output is never cut, and n is the true length.
    std::vector<char> text(400 + static_cast<std::size_t>(decimals));
    const int n = std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return std::string(text.data(), static_cast<std::size_t>(n));
}

std::string printf_g17(double value) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.17g", value);
    return std::string(text, static_cast<std::size_t>(n));
}

// Values around every place where the writer could go wrong: exact ties at
// each decimal count, the edges of its exact range, tiny, huge and special values.
std::vector<double> awkward_values() {
    std::vector<double> values{0.0,     -0.0,    0.5,    1.5,     2.5,      12.5,   13.5,    0.125,  0.0625,
                               1e-7,    5e-7,    4.999999e-7,     0.0001,   0.0005, 0.00015, 1234567.5,
                               0.1,     0.2,     0.3,    1e13,    9.999999999999e12,         1e19,   1e20,
                               4503599627370495.5,       4503599627370496.0, 9007199254740993.0, 1e300,
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(), 2.2250738585072009e-308};
    for (int d = 0; d <= 20; ++d) {
        const double unit = std::pow(10.0, -d);
        // Decimal near-ties: k = 1 and d = 2 give 0.015, which a double can't hold exactly, so the
        // stored value lies slightly to one side and must round that way.
        for (const double k : {1.0, 3.0, 7.0, 123456.0}) values.push_back((k + 0.5) * unit);
        // For d = 2 this is 0.125, whose last digit is a 5 in the third decimal: an exact tie when
        // two decimals are asked for.
        values.push_back(std::ldexp(1.0, -d - 1));  // exact binary ties
        values.push_back(std::ldexp(3.0, -d - 2));
        values.push_back(1e19 / std::pow(10.0, d));
        // The closest double below the value before it, so both sides of that edge are tried.
        values.push_back(std::nextafter(1e19 / std::pow(10.0, d), 0.0));
    }
    // The count is taken before the loop because each push_back grows the vector; testing against
    // size() would never end.
    const std::size_t count = values.size();
    for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
    return values;
}

TEST(DecimalText, FixedIsWhatPrintfPrintsInTheClassicLocale) {
    std::vector<double> values = awkward_values();
    // A fixed seed makes a failing value come back on the next run.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> exponent(-30, 25);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    for (int i = 0; i < 5000; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    for (const double value : values) {
        for (int decimals = 0; decimals <= 22; ++decimals) {
            ASSERT_EQ(fixed_text(value, decimals), printf_fixed(value, decimals)) << value << " " << decimals;
        }
    }
}

TEST(DecimalText, FixedCases) {
    struct Case {
        double value;
        int decimals;
        const char* keep;
        const char* drop;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The third column is the text with the default sign handling, the fourth with ZeroSign::Drop.
    // They differ only where the result rounds to zero: at three decimals -0.0004 loses its sign,
    // while -0.0006 becomes -0.001 in both. Exact ties go to the even digit, so 12.5 gives 12 and
    // 13.5 gives 14, and a negative count of decimals acts like zero.
    const Case cases[] = {
        {2.5, 3, "2.500", "2.500"},
        {2, 3, "2.000", "2.000"},
        {-0.0001, 3, "-0.000", "0.000"},
        {-0.0004, 3, "-0.000", "0.000"},
        {-0.0006, 3, "-0.001", "-0.001"},
        {-5e-7, 6, "-0.000000", "0.000000"},
        {-1e-30, 20, "-0.00000000000000000000", "0.00000000000000000000"},
        {-0.0, 0, "-0", "0"},
        {12.5, 0, "12", "12"},
        {13.5, 0, "14", "14"},
        {12000, 0, "12000", "12000"},
        {1234567.5, 1, "1234567.5", "1234567.5"},
        {1e20, 2, "100000000000000000000.00", "100000000000000000000.00"},
        {0.1, 30, "0.100000000000000005551115123126", "0.100000000000000005551115123126"},
        {1.5, -2, "2", "2"},
        {-inf, 2, "-inf", "-inf"},
        {std::nan(""), 2, "nan", "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed_text(c.value, c.decimals), c.keep) << c.value;
        EXPECT_EQ(fixed_text(c.value, c.decimals, ZeroSign::Drop), c.drop) << c.value;
    }
}

TEST(DecimalText, FullPrecisionIsPrintfSeventeenDigits) {
    std::vector<double> values = awkward_values();
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns reach every exponent, including subnormals; infinities and NaNs are
        // left out by the check below.
        const double value = std::bit_cast<double>(bits(rng));
        if (std::isfinite(value)) values.push_back(value);
    }
    for (const double value : values) {
        // The leading x proves that the function appends and leaves existing text alone.
        std::string text = "x";
        append_full_precision(text, value);
        ASSERT_EQ(text.substr(1), printf_g17(value)) << value;
        ASSERT_EQ(text[0], 'x');
        // Seventeen significant digits are enough to read back the same double.
        EXPECT_EQ(std::strtod(text.c_str() + 1, nullptr), value);
    }
    std::string text;
    append_full_precision(text, 0.1);
    EXPECT_EQ(text, "0.10000000000000001");
}

TEST(DecimalText, IndependentOfTheProcessLocale) {
    // German writes a decimal comma, so a formatter that followed the process locale would give
    // "2,500" here.
    palvorin::test::ScopedLocale german("de_DE.UTF-8");
    if (!german.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    EXPECT_EQ(fixed_text(2.5, 3), "2.500");
    EXPECT_EQ(fixed_text(1e20, 1), "100000000000000000000.0");
    std::string text;
    append_full_precision(text, 1.25);
    EXPECT_EQ(text, "1.25");
}

}  // namespace

/*
 * Checks a decimal parser that takes a first and last pointer and returns an end pointer with a
 * std::errc, in the manner of std::from_chars. Two tables of Case rows fix the grammar, one for
 * the plain form and one for the form that allows a leading plus, while decimal_end is checked for
 * finding where a number ends without converting it. The remaining tests hold the parser to its
 * range, to independence from the process locale, and to the same bits as strtod on chosen limits
 * and on a repeatable stream of generated numbers.
 */
#include "base/parse_decimal.hpp"
#include "support/scoped_locale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

using palvorin::driver::parse_decimal;

namespace {

// Stored before a call so that a failed parse can be told from one that wrote zero; no row expects
// this number as its result.
constexpr double kUntouched = 12345.678;

struct Case {
    const char* text;
    std::errc ec;
    double value;      // expected value on success
    // Out-of-range rows have a stop beyond 0, because the text did match the grammar: "1e400" ends
    // at 5 although no value is stored.
    std::size_t stop;  // where the match ends (or 0 for failure at first)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseDecimalCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseDecimalCases, MatchesGrammar) {
    const Case& c = GetParam();
    const std::string text = c.text;
    double value = kUntouched;
    const auto result = parse_decimal(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ec, c.ec) << "input '" << text << "'";
    // The offset is taken from the start of the copied text, the same buffer the parser was given,
    // since subtracting pointers into different arrays has no meaning.
    EXPECT_EQ(result.ptr - text.data(), static_cast<std::ptrdiff_t>(c.stop)) << "input '" << text << "'";
    if (c.ec == std::errc{}) {
        EXPECT_DOUBLE_EQ(value, c.value) << "input '" << text << "'";
    } else {
        // An exact comparison is right here: the variable must still hold the very bits it was
        // given.
        EXPECT_EQ(value, kUntouched) << "value must stay untouched for '" << text << "'";
    }
}

// The match ends before the first part that does not fit. "1e" and "1e+" stop at 1 because an
// exponent without digits is not part of the number, and "0x1A" is just the 0. "4e-320" is a
// subnormal double and succeeds, whereas "1e-400" is too small for any double and is reported as
// out of range, not as zero.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseDecimalCases,
    ::testing::Values(Case{"12", std::errc{}, 12.0, 2}, Case{"-.5", std::errc{}, -0.5, 3},
                      Case{"5.", std::errc{}, 5.0, 2}, Case{".5e3", std::errc{}, 500.0, 4},
                      Case{"5.25", std::errc{}, 5.25, 4}, Case{"1e5x", std::errc{}, 100000.0, 3},
                      Case{"1e", std::errc{}, 1.0, 1}, Case{"1e+", std::errc{}, 1.0, 1},
                      Case{"1E-2", std::errc{}, 0.01, 4}, Case{"0x1A", std::errc{}, 0.0, 1},
                      Case{"7,5", std::errc{}, 7.0, 1}, Case{"1.5.5", std::errc{}, 1.5, 3},
                      Case{"00012.50", std::errc{}, 12.5, 8}, Case{"4e-320", std::errc{}, 4e-320, 6},
                      Case{".", std::errc::invalid_argument, 0, 0}, Case{"-", std::errc::invalid_argument, 0, 0},
                      Case{"-.", std::errc::invalid_argument, 0, 0}, Case{"+5", std::errc::invalid_argument, 0, 0},
                      Case{" 5", std::errc::invalid_argument, 0, 0}, Case{"e5", std::errc::invalid_argument, 0, 0},
                      Case{"inf", std::errc::invalid_argument, 0, 0}, Case{"nan", std::errc::invalid_argument, 0, 0},
                      Case{"-inf", std::errc::invalid_argument, 0, 0}, Case{"", std::errc::invalid_argument, 0, 0},
                      Case{"--1", std::errc::invalid_argument, 0, 0},
                      Case{"1e400", std::errc::result_out_of_range, 0, 5},
                      Case{"-1e400", std::errc::result_out_of_range, 0, 6},
                      Case{"1e-400", std::errc::result_out_of_range, 0, 6}));

// With one optional '+' in front; every failure at the start leaves `ptr` at `first`.
class ParseSignedDecimalCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseSignedDecimalCases, MatchesGrammar) {
    const Case& c = GetParam();
    const std::string text = c.text;
    double value = kUntouched;
    const auto result = palvorin::driver::parse_signed_decimal(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ec, c.ec) << "input '" << text << "'";
    EXPECT_EQ(result.ptr - text.data(), static_cast<std::ptrdiff_t>(c.stop)) << "input '" << text << "'";
    // Equality can be exact, as the expected values 5, -2.5 and 7 have exact binary forms.
    EXPECT_EQ(value, c.ec == std::errc{} ? c.value : kUntouched) << "input '" << text << "'";
}

// In "+.5e1x" the plus takes one place and ".5e1" four, so the match ends at 5 with 0.5 * 10 = 5.
// After a plus no second sign may follow, and the refusal goes back to 0 instead of staying behind
// the plus.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseSignedDecimalCases,
    ::testing::Values(Case{"+5", std::errc{}, 5.0, 2}, Case{"+.5e1x", std::errc{}, 5.0, 5},
                      Case{"-2.5", std::errc{}, -2.5, 4}, Case{"7", std::errc{}, 7.0, 1},
                      Case{"+-1", std::errc::invalid_argument, 0, 0}, Case{"++1", std::errc::invalid_argument, 0, 0},
                      Case{"-+1", std::errc::invalid_argument, 0, 0}, Case{"+", std::errc::invalid_argument, 0, 0},
                      Case{"+ 1", std::errc::invalid_argument, 0, 0}, Case{"", std::errc::invalid_argument, 0, 0},
                      Case{"+1e400", std::errc::result_out_of_range, 0, 6}));

// decimal_end returns the index just past a number that begins exactly at the given position, or
// npos if none begins there; it does not search ahead, as " 1" from 0 shows. Here a leading plus
// is part of the number.
TEST(DecimalEnd, FindsTheNumberThatBeginsThere) {
    using palvorin::driver::decimal_end;
    constexpr auto npos = std::string_view::npos;
    struct EndCase {
        std::string_view text;
        // May equal or exceed the length: "12" from 2 and from 3 both give npos instead of reading
        // outside the text.
        std::size_t at;
        // An index into the whole text, not a length: the number in "X12.5Y" starts at 1 and ends
        // at 5.
        std::size_t without_exponent;
        std::size_t with_exponent;
    };
    const EndCase cases[] = {
        {"X12.5Y", 1, 5, 5},     {"+.5e3", 0, 3, 5},   {"-7.e-2,", 0, 3, 6}, {"5e", 0, 1, 1}, {"5E+", 0, 1, 1},
        {"1.5.5", 0, 3, 3},      {"X-.", 1, npos, npos}, {"+", 0, npos, npos}, {"--1", 0, npos, npos},
        {" 1", 0, npos, npos},   {"12", 2, npos, npos}, {"12", 3, npos, npos},
    };
    // The flag decides whether an exponent belongs to the number: "-7.e-2," ends at 3 without it
    // and at 6 with it. "5e" ends at 1 either way, since no digit follows the e.
    for (const EndCase& c : cases) {
        EXPECT_EQ(decimal_end(c.text, c.at, false), c.without_exponent) << c.text << " at " << c.at;
        EXPECT_EQ(decimal_end(c.text, c.at, true), c.with_exponent) << c.text << " at " << c.at;
    }
}

TEST(ParseDecimal, NegativeZeroKeepsItsSign) {
    const std::string text = "-0";
    double value = 1.0;
    const auto result = parse_decimal(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ec, std::errc{});
    // -0.0 compares equal to 0.0, so this line alone would accept a lost sign; signbit below tells
    // them apart.
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(std::signbit(value));
}

TEST(ParseDecimal, NeverReadsPastTheRange) {
    // The digits after `last` must not join the number.
    const std::string text = "12345";
    double value = 0;
    const auto result = parse_decimal(text.data(), text.data() + 2, value);
    EXPECT_EQ(result.ec, std::errc{});
    EXPECT_EQ(value, 12.0);
    EXPECT_EQ(result.ptr, text.data() + 2);

    // The range ends after "1e", so the 5 must not be seen. The exponent then has no digits and
    // the number is the 1 alone, ending at offset 1.
    const std::string exponent = "1e5";
    const auto cut = parse_decimal(exponent.data(), exponent.data() + 2, value);
    EXPECT_EQ(cut.ptr, exponent.data() + 1);
    EXPECT_EQ(value, 1.0);
}

// strtod follows the process locale, so a parser resting on it would take "3,75" as 3.75 here and
// stop at the point of "3.75". The expected results are the other way round: the point joins the
// fraction and the comma ends the number.
TEST(ParseDecimal, IgnoresACommaDecimalProcessLocale) {
    const palvorin::test::ScopedLocale german("de_DE.UTF-8");
    // Without the locale both parses would succeed under "C" rules and the test would prove
    // nothing, so its absence is a failure.
    ASSERT_TRUE(german.active())
        << "locale de_DE.UTF-8 is missing: `make test` installs it (scripts/install-deps.sh test)";
    const std::string point = "3.75";
    const std::string comma = "3,75";
    double a = 0, b = 0;
    const auto ra = parse_decimal(point.data(), point.data() + point.size(), a);
    const auto rb = parse_decimal(comma.data(), comma.data() + comma.size(), b);
    EXPECT_EQ(ra.ec, std::errc{});
    EXPECT_EQ(a, 3.75);
    EXPECT_EQ(ra.ptr, point.data() + point.size());
    EXPECT_EQ(rb.ec, std::errc{});
    EXPECT_EQ(b, 3.0);
    EXPECT_EQ(rb.ptr, comma.data() + 1);
}

}  // namespace

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
// 9007199254740992. 18446744073709551615 is the last integer that fits 64 bits and the next row is
// the first that does not. Leading zeros must not use up the digits that can be held.
TEST(ParseDecimal, AgreesWithStrtodAtTheLimitsOfTheExactCase) {
    // Around 2^53 (the largest exact mantissa), 19 and 20 digits (the 64-bit
    // mantissa's reach) and 10^22 (the largest exact power).
    const char* cases[] = {"9007199254740992",      "9007199254740993",        "9007199254740993.0",
                           "900719925474099.3e1",   "-9007199254740995",       "1844674407370955161.5",
                           "18446744073709551615",  "18446744073709551616",    "99999999999999999999",
                           "0.0000000000000000000001", "0.00000000000000000000001", "1e22",
                           "1e23",                  "123456789012345678e-3",   "4.9e-324",
                           "000000000000000000000000001.5"};
    for (const char* text : cases) {
        const std::string number = text;
        double value = 0;
        const auto result = parse_decimal(number.data(), number.data() + number.size(), value);
        ASSERT_EQ(result.ec, std::errc{}) << number;
        EXPECT_EQ(result.ptr, number.data() + number.size()) << number;
        const double expected = std::strtod(text, nullptr);
        // Comparing bytes makes a difference in the last bit or in the sign of a zero count as a
        // failure, with no tolerance.
        EXPECT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << number << " " << value << " " << expected;
    }
}

TEST(ParseDecimal, AgreesWithStrtodBitForBit) {
    // Numbers of every length and exponent around the exact conversion's
    // limits (15 digits, 10^22), compared with the C library in the "C" locale.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // An xorshift generator. The fixed start makes each run test the same texts, so a failure can
    // be repeated; the state must not be zero, as shifts and xors of zero stay zero.
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 100000; ++i) {
        std::string text = (next() % 2) ? "-" : "";
        // 0 to 17 integer digits, and 0 to 25 fraction digits below, take the digit count well
        // past what a double holds exactly.
        const int int_digits = static_cast<int>(next() % 18);
        const int frac_digits = static_cast<int>(next() % 26);
        for (int d = 0; d < int_digits; ++d) text += static_cast<char>('0' + next() % 10);
        // The point is needed before fraction digits and also when there are no integer digits.
        if (int_digits == 0 || frac_digits > 0) text += '.';
        for (int d = 0; d < frac_digits; ++d) text += static_cast<char>('0' + next() % 10);
        // With neither kind of digit the text is "." or "-.", which the grammar refuses; the 5
        // turns it into ".5" or "-.5".
        if (int_digits == 0 && frac_digits == 0) text += '5';
        if (next() % 3 == 0) {
            text += 'e';
            // The remainder 0 to 60 less 30 gives exponents from -30 to 30. Together with at most
            // 17 integer and 25 fraction digits this stays far inside the range of double, which
            // is why success can be demanded for each text.
            text += std::to_string(static_cast<int>(next() % 61) - 30);
        }
        double value = 0;
        const auto result = parse_decimal(text.data(), text.data() + text.size(), value);
        // An assertion that ends the test keeps one defect from printing up to 100000 failures.
        ASSERT_EQ(result.ec, std::errc{}) << text;
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        const double expected = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << text << " " << value << " " << expected;
    }
}

/*
 * Checks scanners that read a number from the front of a character range and advance the caller's
 * pointer past it, and a parser that accepts a text only if all of it is one number. The rows run
 * through a common loop per table, and the -99 put in the output before a scan shows that a failed
 * scan stores nothing.
 */
#include "base/number_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NumberScan, FloatPrefixes) {
    const struct {
        const char* text;
        bool ok;
        float value;
        // Offset of the pointer after the call. Blanks and sign count, so " \t+2" stops at 4; a
        // failure stays at 0, even after a leading plus as in "+-1".
        std::size_t stop;
    } cases[] = {
        {"10.5Y3", true, 10.5f, 4}, {" \t+2", true, 2.0f, 4},   {"-.5,", true, -0.5f, 3},
        {"1e3X", true, 1000.0f, 3}, {"7.", true, 7.0f, 2},      {"+-1", false, 0, 0},
        {"nan", false, 0, 0},       {"inf", false, 0, 0},       {"0x1p3", true, 0.0f, 1},
        {"1e39", false, 0, 0},      {"", false, 0, 0},          {"-", false, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        const char* p = text.data();
        float value = -99.0f;
        EXPECT_EQ(ScanFloat(p, text.data() + text.size(), value), c.ok) << c.text;
        EXPECT_EQ(static_cast<std::size_t>(p - text.data()), c.stop) << c.text;
        EXPECT_FLOAT_EQ(value, c.ok ? c.value : -99.0f) << c.text;
    }
}

TEST(NumberScan, IntPrefixesAndWholeDoubles) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } ints[] = {{"1200.5", true, 1200}, {" -3,", true, -3}, {"+7", true, 7}, {"2147483648", false, 0}, {"x", false, 0}};
    // "1200.5" gives 1200, as the scan ends at the point. "2147483648" is one above the largest
    // 32-bit int and must fail instead of wrapping.
    for (const auto& c : ints) {
        const std::string text = c.text;
        const char* p = text.data();
        int value = -99;
        EXPECT_EQ(ScanInt(p, text.data() + text.size(), value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -99) << c.text;
    }
    const struct {
        const char* text;
        // A leading plus is accepted, but a blank on either side makes the text more than a
        // number.
        bool ok;
    } wholes[] = {{"1.5", true}, {"+1e3", true}, {"1.5 ", false}, {" 1.5", false}, {"1,5", false}, {"NaN", false},
                  {"1e400", false}};
    for (const auto& c : wholes) {
        double value = 0.0;
        EXPECT_EQ(ParseWholeDouble(c.text, value), c.ok) << c.text;
    }
}

}  // namespace

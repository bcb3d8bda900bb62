/*
 * Pins down which jog lines parse_jog_line accepts, what it reads from them and how it refuses the
 * rest. Accepted lines are compared as a whole JogLine, so a stray value in an unnamed axis shows
 * up too. Refusals must be std::invalid_argument carrying the exact message constant of the rule
 * that was broken.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "session/jog_line.hpp"
#include "support/scoped_locale.hpp"

namespace palvorin::driver {
namespace {

// Axes and feed that a line leaves out stay zero, and a repeated axis takes its last value, so "X1
// X2" gives 2. The feed loses its fraction: F1200.9 reads as 1200.
TEST(JogLineTest, ReadsAxesAndFeed) {
    const struct {
        const char* line;
        JogLine expected;
    } cases[] = {
        {"$J=G91 G21 X10 F500", {10.0f, 0.0f, 0.0f, 500}},
        {"$J=G21 G91 Y-2.5 Z0.25 F1200.9", {0.0f, -2.5f, 0.25f, 1200}},
        {"$J=", {0.0f, 0.0f, 0.0f, 0}},
        {"  $J=X.5\tY1e1  F100\r\n", {0.5f, 10.0f, 0.0f, 100}},
        {"$J=X1 X2", {2.0f, 0.0f, 0.0f, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_jog_line(c.line), c.expected) << c.line;
    }
}

// Words are case-sensitive, hence "x1" is an invalid word and not a bad number. Both large feeds
// lie outside a 32-bit int.
TEST(JogLineTest, RefusesWhatItCannotRead) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"G91 X10 F500", kExpectedJog},
        {"$J=G91 X F500", kInvalidJogCommand},
        {"$J=G91 Q5 X1", kInvalidJogWord},
        {"$J=G90 X1", kInvalidJogWord},
        {"$J=x1", kInvalidJogWord},
        {"$J=X10abc F500", kInvalidJogNumber},
        {"$J=X1,5", kInvalidJogNumber},
        {"$J=X+1", kInvalidJogNumber},
        {"$J=Xinf", kInvalidJogNumber},
        {"$J=Xnan", kInvalidJogNumber},
        {"$J=X0x10", kInvalidJogNumber},
        {"$J=X2e9", kInvalidJogNumber},
        {"$J=X1 F1e10", kInvalidJogNumber},
        {"$J=X1 F-3000000000", kInvalidJogNumber},
    };
    for (const auto& c : cases) {
        try {
            parse_jog_line(c.line);
            ADD_FAILURE() << "accepted " << c.line;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message) << c.line;
        }
    }
}

TEST(JogLineTest, DecimalPointDoesNotDependOnTheLocale) {
    // A locale with a decimal comma must not change how "1.5" reads.
    test::ScopedLocale locale("de_DE.UTF-8");
    if (!locale.active()) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    EXPECT_EQ(parse_jog_line("$J=X1.5 F10").x, 1.5f);
    EXPECT_THROW(parse_jog_line("$J=X1,5"), std::invalid_argument);
}

}  // namespace
}  // namespace palvorin::driver

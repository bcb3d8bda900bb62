/*
 * Checks the table of known Grbl settings and the functions that read, validate and write
 * settings. ParseGrblSettingLine handles one "$number=value" line, and ParseGrblConfigurationText
 * a whole text, which it returns sorted by number. ValidateGrblSettingValue judges a value by its
 * setting's number, and SerializeGrblConfiguration writes text that the parser reads back. Results
 * and error texts are often filled with stale values first, to show what a call overwrites and
 * what it leaves alone.
 */
#include "controller/grbl_settings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(GrblSettingsTable, RowsAreOrderedAndFindable) {
    std::set<int> numbers;
    int previous = -1;
    int booleans = 0;
    for (const GrblSettingMetadata& row : kSettings) {
        // Strictly rising numbers also rule out duplicates; starting from -1 lets setting 0 pass.
        EXPECT_GT(row.number, previous);
        previous = row.number;
        numbers.insert(row.number);
        // Compares addresses: the lookup has to return the table's own row, not an equal one.
        EXPECT_EQ(FindGrblSettingMetadata(row.number), &row);
        EXPECT_EQ(row.is_boolean, std::string(row.unit_en) == "boolean") << row.number;
        booleans += row.is_boolean ? 1 : 0;
    }
    EXPECT_EQ(numbers.size(), kGrblSettingCount);
    EXPECT_EQ(booleans, 8);
    EXPECT_STREQ(FindGrblSettingMetadata(32)->name_en, "Laser mode");
    EXPECT_STREQ(FindGrblSettingMetadata(30)->unit_zh_cn, "转速/功率刻度");
    // Numbers in the gaps between rows and outside the table's range give null, so a caller has to
    // check before using the result.
    for (const int missing : {-1, 7, 33, 99, 133, 999}) EXPECT_EQ(FindGrblSettingMetadata(missing), nullptr) << missing;
}

// A comment is cut off only right after the first word of the value: "10 #note" gives "10", but
// "10 abc ;x" stays whole. Blanks may stand before the dollar sign and around the value, but not
// between the number and the equals sign. 99999999999 does not fit a 32-bit int and is refused.
TEST(GrblSettingLine, Parses) {
    const struct {
        const char* line;
        bool ok;
        int number;
        const char* value;
    } cases[] = {
        {"$110=5000.000", true, 110, "5000.000"},
        {"  $0= 10 \r", true, 0, "10"},
        {"$0=10 (step pulse, usec)", true, 0, "10"},
        {"$0=10\t; pulse", true, 0, "10"},
        {"$0=10 #note", true, 0, "10"},
        {"$0=10 abc ;x", true, 0, "10 abc ;x"},
        {"$132=200.000", true, 132, "200.000"},
        {"$0 =10", false, 0, ""},
        {"$=5", false, 0, ""},
        {"$x1=5", false, 0, ""},
        {"$N0=G20", false, 0, ""},
        {"$1=", false, 0, ""},
        {"$12", false, 0, ""},
        {"$1= \t", false, 0, ""},
        {"110=5", false, 0, ""},
        {"$99999999999=1", false, 0, ""},
        {"ok", false, 0, ""},
    };
    for (const auto& c : cases) {
        // Neither value can come from a row of the table, so a refused line that wrote to its
        // output would show.
        GrblMachineSetting out{-7, "untouched"};
        EXPECT_EQ(ParseGrblSettingLine(c.line, out), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(out.number, c.number) << c.line;
            EXPECT_EQ(out.value, c.value) << c.line;
        } else {
            EXPECT_EQ(out.number, -7) << c.line;
            EXPECT_EQ(out.value, "untouched") << c.line;
        }
    }
}

TEST(GrblConfigurationText, ParsesSortsAndReportsTheFirstProblem) {
    const struct {
        const char* text;
        bool ok;
        const char* error;
        std::size_t count;
    } cases[] = {
        {"# exported\n\n$110=500\r\n; note\n$0=10\n$32=1", true, "", 3},
        {"#\n$x=1\n$0=10\n", false, "Invalid GRBL setting at line 2", 0},
        {"$0=10\n\n$0=11\n", false, "Duplicate GRBL setting $0", 0},
        {"$0=10\nok\n", false, "Invalid GRBL setting at line 2", 0},
        {"\n# only\n ; comments \n", false, "No GRBL settings found", 0},
        {"", false, "No GRBL settings found", 0},
    };
    for (const auto& c : cases) {
        // Unlike the single-line parser, this one empties its output on failure; on success it
        // clears the old error.
        std::vector<GrblMachineSetting> settings{{1, "stale"}};
        std::string error = "stale";
        EXPECT_EQ(ParseGrblConfigurationText(c.text, settings, error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(settings.size(), c.count) << c.text;
    }
    std::vector<GrblMachineSetting> settings;
    std::string error;
    ASSERT_TRUE(ParseGrblConfigurationText("$110=500\n$0=10\n$32=1\n", settings, error));
    // The order is numeric; sorting as text would put 110 before 32.
    EXPECT_EQ(settings[0].number, 0);
    EXPECT_EQ(settings[1].number, 32);
    EXPECT_EQ(settings[2].number, 110);
    EXPECT_EQ(settings[2].value, "500");
}

TEST(GrblSettingValue, Validates) {
    // The frame "$999=\n" takes 6 bytes, which leaves 121 for the value. The full line is then
    // exactly 127 bytes and passes; one more digit makes 128 and fails.
    const std::string long_value(127 - std::string("$999=\n").size(), '7');
    // Three numbers stand for three kinds of setting: 32 is boolean, 110 numeric, and 999 has no
    // row in the table, so only its bytes and length are checked. A boolean is compared as trimmed
    // text, not by value, so "01" and "1.0" fail. Bytes such as "!", "~", "?" and 0x18 are refused
    // because Grbl acts on them as they arrive, even inside a line.
    const struct {
        int number;
        std::string value;
        const char* error;  // "" when valid
    } cases[] = {
        {32, "1", ""},
        {32, " 0 ", ""},
        {32, "1.0", "Boolean settings accept only 0 or 1"},
        {32, "01", "Boolean settings accept only 0 or 1"},
        {32, "2", "Boolean settings accept only 0 or 1"},
        {110, "-1", "Value must be a non-negative number"},
        {110, "1e3", ""},
        {110, "+500.5", ""},
        {110, "nan", "Value must be a non-negative number"},
        {110, "inf", "Value must be a non-negative number"},
        {110, "0x10", "Value must be a non-negative number"},
        {110, "5 0", "Value must be a non-negative number"},
        {110, "", "Value is empty or contains an invalid character"},
        {110, " \t", "Value is empty or contains an invalid character"},
        {110, "1=2", "Value is empty or contains an invalid character"},
        {110, "500\n", "Value is empty or contains an invalid character"},
        {110, "500\r", "Value is empty or contains an invalid character"},
        {999, "anything goes", ""},
        {999, "G20 G54", ""},
        {999, "a\nb", "Value is empty or contains an invalid character"},
        {999, "stop!", "Value contains a byte that GRBL executes as a realtime command"},
        {999, "~", "Value contains a byte that GRBL executes as a realtime command"},
        {999, "what?", "Value contains a byte that GRBL executes as a realtime command"},
        {999, std::string("a\x18"), "Value contains a byte that GRBL executes as a realtime command"},
        {999, std::string("\x85"), "Value contains a byte that GRBL executes as a realtime command"},
        {999, "\xE5\x8F\x82", "Value contains a byte that GRBL executes as a realtime command"},
        {999, long_value, ""},
        {999, long_value + "7", "Setting line exceeds the 127-byte receive buffer of the controller"},
    };
    for (const auto& c : cases) {
        std::string error = "stale";
        const bool valid = ValidateGrblSettingValue(c.number, c.value, error);
        EXPECT_EQ(valid, std::string(c.error).empty()) << c.number << " '" << c.value << "'";
        // A valid value has to clear the stale error as well.
        EXPECT_EQ(error, c.error) << c.number << " '" << c.value << "'";
    }
}

// An empty list gives empty text, which the parser refuses with "No GRBL settings found", so only
// a list with settings makes the round trip.
TEST(GrblConfigurationSerialize, WritesSortedLinesThatParseBack) {
    EXPECT_EQ(SerializeGrblConfiguration({}), "");
    const std::vector<GrblMachineSetting> settings{{110, "500"}, {0, "10"}, {32, "1"}};
    const std::string text = SerializeGrblConfiguration(settings);
    EXPECT_EQ(text, "$0=10\n$32=1\n$110=500\n");
    std::vector<GrblMachineSetting> back;
    std::string error;
    ASSERT_TRUE(ParseGrblConfigurationText(text, back, error)) << error;
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].number, 110);
    EXPECT_EQ(back[2].value, "500");
}

}  // namespace

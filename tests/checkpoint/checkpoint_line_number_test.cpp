/*
 * Pins down which JSON values pass as a checkpoint line number: a whole number from 0 to
 * 2147483647, whether stored as signed, unsigned or floating point. Everything else in the tables,
 * like a missing member, throws std::runtime_error with a fixed prefix followed by the member's
 * name. The last test covers the check of a whole document, which refuses a damaged member but
 * lets an absent one pass.
 */
#include "checkpoint/checkpoint_line_number.hpp"

#include "support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using nlohmann::json;
using palvorin::driver::check_checkpoint_lines;
using palvorin::driver::checkpoint_line;
using palvorin::driver::kInvalidCheckpointLine;
using palvorin::test::thrown_message;

TEST(CheckpointLineNumber, WholeNumbersInRangeAreRead) {
    struct Case {
        json value;
        int line;
    };
    const Case cases[] = {
        {0, 0}, {12, 12}, {json(12u), 12}, {12.0, 12}, {2147483647, 2147483647}, {2147483647.0, 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkpoint_line(json{{"resumeLine", c.value}}, "resumeLine"), c.line) << c.value.dump();
    }
}

TEST(CheckpointLineNumber, AnythingElseIsRefusedWithTheMembersName) {
    // 2147483648 is one more than an int can hold, and 2147483647.5 exceeds the top by a fraction
    // that truncation would hide. The unsigned entry is 2^64 - 1, which would turn into -1 if it
    // were narrowed without a range check.
    const json refused[] = {
        1e300, -1e300, -1, 2147483648, json(std::uint64_t{18446744073709551615u}), -9223372036854775807 - 1,
        12.5,  2147483647.5, -0.5, "12", true, nullptr, json::array({1}), json::object(),
    };
    const std::string message = std::string(kInvalidCheckpointLine) + "resumeLine";
    for (const json& value : refused) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { checkpoint_line(json{{"resumeLine", value}}, "resumeLine"); }),
                  message)
            << value.dump();
    }
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { checkpoint_line(json::object(), "resumeLine"); }), message);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { checkpoint_line(json::array(), "resumeLine"); }), message);
}

TEST(CheckpointLineNumber, ADocumentsLineNumbersAreCheckedWhereTheyAre) {
    const json good{{"completedLine", 7}, {"resumeLine", 8}, {"totalPreparedLines", 40}};
    EXPECT_NO_THROW(check_checkpoint_lines(good));
    for (const char* member : {"completedLine", "resumeLine", "totalPreparedLines"}) {
        json damaged = good;
        damaged[member] = 1e300;
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { check_checkpoint_lines(damaged); }),
                  std::string(kInvalidCheckpointLine) + member);
        json missing = good;
        missing.erase(member);
        EXPECT_NO_THROW(check_checkpoint_lines(missing)) << "refused where it is read";
    }
}

}  // namespace

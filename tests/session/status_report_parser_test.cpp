/*
 * Checks the parser of bracketed status lines from both sides: which spellings it accepts and what
 * it extracts, and which defects make it give up the whole line. Accepted lines are compared with
 * complete expected reports built by small helpers, so a field filled in by mistake fails as
 * surely as one left out. Refused lines yield an empty optional, never a partial report.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/status_report_parser.hpp"

namespace palvorin::driver {
namespace {

using Axes = std::vector<double>;

// Arguments left out stay nullopt, so a row also states that the parser found no such field.
StatusReport report(std::string state, std::optional<PositionReport> position = std::nullopt,
                    std::optional<bool> tool_change = std::nullopt,
                    std::optional<Axes> work_offset = std::nullopt) {
    return StatusReport{std::move(state), std::move(position), tool_change, std::move(work_offset)};
}

PositionReport machine(Axes axes) { return {CoordinateBasis::Machine, std::move(axes)}; }
PositionReport work(Axes axes) { return {CoordinateBasis::Work, std::move(axes)}; }

TEST(StatusReportParserTest, ReadsTheFieldsItCaresAbout) {
    // Numbers may have spaces around them, a leading plus or an exponent, so 2e1 reads as 20.
    // Empty items at the end of a list are dropped: "-1.5,2e1,3,," gives three axes.
    const std::pair<std::string, StatusReport> cases[] = {
        {"<Idle>", report("Idle")},
        {"<Idle|>", report("Idle")},
        {"<Idle|MPos:1,2,3|FS:0,0|WCO:0.5,0,-1>", report("Idle", machine({1, 2, 3}), std::nullopt, Axes{0.5, 0, -1})},
        {"<Hold:0|WPos: +1, 2 ,3.5,4,|TC:1>", report("Hold:0", work({1, 2, 3.5, 4}), true)},
        {"<Run|MPos:-1.5,2e1,3,,|TC:0>", report("Run", machine({-1.5, 20, 3}), false)},
        {"<Idle||MPos:1,2,3||>", report("Idle", machine({1, 2, 3}))},
        {"<Idle|mpos:1,2>", report("Idle")},               // names are case-sensitive
        {"<Idle|FS:x|Ov:nan|Pn:PZ|A:?>", report("Idle")},  // other fields are not read
        {"<Alarm:1|WCO:1,2,3>", report("Alarm:1", std::nullopt, std::nullopt, Axes{1, 2, 3})},
    };
    for (const auto& [line, expected] : cases) {
        const std::optional<StatusReport> parsed = parse_status_report(line);
        // This must be the fatal form, because the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << line;
        EXPECT_EQ(*parsed, expected) << line;
    }
}

TEST(StatusReportParserTest, RefusesTheWholeReportAtAMalformedField) {
    // An empty item between numbers is refused although one at the end is accepted, and so is
    // 1e999, which overflows a double. The entry with an embedded NUL passes its length of 7,
    // because a plain literal would end at the NUL.
    const std::string refused[] = {
        "", "<>", "<", "Idle", "<Idle", "Idle>", "<|MPos:1,2,3>",
        "<Idle|MPos:1,2>", "<Idle|MPos:1,,2,3>", "<Idle|MPos:1,2,inf>", "<Idle|MPos:nan,2,3>",
        "<Idle|MPos:1e999,2,3>", "<Idle|MPos:+,2,3>", "<Idle|MPos:++1,2,3>", "<Idle|MPos:+-1,2,3>",
        "<Idle|MPos:-+1,2,3>", "<Idle|MPos:1,2,3x>", "<Idle|MPos:,>", "<Idle|MPos:>", "<Idle|MPos>",
        "<Idle|MPos:0x1,2,3>", "<Idle|MPos:1,2,\v3>",
        "<Idle|MPos:1,2,3|WPos:1,2,3>", "<Idle|MPos:1,2,3|MPos:1,2,3>", "<Idle|WCO:1,2,3|WCO:1,2,3>",
        "<Idle|TC:2>", "<Idle|TC:01>", "<Idle|TC>", "<Idle|TC:>", "<Idle|TC:0|TC:0>", "<Idle|WCO:1,2>",
        "<Idle|MPos:1,2,3\n>", "<Idle|MPos:1,2,3\r>", "<Id<le>", "<Idle|A>B>", std::string("<Id\0le>", 7),
        "<Idle|MPos:1,2,3> ",
    };
    for (const std::string& line : refused) {
        EXPECT_FALSE(parse_status_report(line).has_value()) << testing::PrintToString(line);
    }
}

TEST(StatusReportParserTest, LengthLimitIsTheWholeLine) {
    // The brackets, the state and the bar take 7 bytes, so 4089 filler bytes bring the line to
    // exactly 4096.
    std::string longest = "<Idle|" + std::string(4096 - 7, 'x') + ">";
    ASSERT_EQ(longest.size(), kMaxStatusReportBytes);
    EXPECT_TRUE(parse_status_report(longest).has_value());
    // Putting "<I" in place of "<" adds one byte and leaves a well-formed line, so only the length
    // of 4097 can cause the refusal.
    longest = "<I" + longest.substr(1);
    EXPECT_FALSE(parse_status_report(longest).has_value());
}

}  // namespace
}  // namespace palvorin::driver

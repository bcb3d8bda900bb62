/*
 * Builds job headers with build_job_info_header and checks the single "; JOB:" comment line that
 * comes back. The inputs are the program text, a configuration object, a number selecting the
 * tool, and a laser summary. Two tests compare the whole line as text, which pins number formats
 * and member order. The table tests read the line back through header_object and look at single
 * members. A readable tool diameter in the configuration leads to a cnc header with cutting data,
 * and without one the header is laser and carries the summary.
 */
#include "gcode/job_info_header.hpp"

#include "gcode/laser_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;
using palvorin::driver::build_job_info_header;

namespace {

// The first six characters are "; JOB:", so the text handed to the parser begins at the brace. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value; a malformed
// line therefore still reaches json::parse, which throws.
json header_object(const std::string& line) {
    EXPECT_EQ(line.rfind("; JOB:{", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    return json::parse(line.substr(6));
}

// The tables for bounds and depth need this diameter: it makes the job cnc, and the laser headers
// checked here have no "z" member.
const json kCnc = {{"firstToolDiameter", 3.175}};

TEST(JobInfoHeader, LaserJobCarriesTheSummary) {
    const json summary = palvorin::driver::summarize_laser_svg(
        R"(<svg><path><desc>{"cutType":"Line","feedRate":900,"laserPower":30}</desc></path></svg>)");
    const std::string line = build_job_info_header("; Bounds: 0 0 20 10\nG1 X20 Y10\n", json::object(), 1, summary);
    EXPECT_EQ(line,
              R"(; JOB:{"feed_rate":900,"laser_power_percent":30.0,"mode":"laser","operations":[{"feed_rate":900,)"
              R"("laser_power_percent":30.0,"passes":1,"process_type":"trace"}],"parameter_mode":"uniform",)"
              R"("parameter_source":"svg","passes":1,"x":20.0,"y":10.0})");
    // A summary that is not an object counts as unknown parameters, and a program without bounds
    // still gets both sizes, as 0.0.
    EXPECT_EQ(build_job_info_header("", json::object(), 1, "not an object"),
              R"(; JOB:{"mode":"laser","parameter_mode":"unknown","x":0.0,"y":0.0})");
}

TEST(JobInfoHeader, CncJobCarriesTheCuttingData) {
    const json config = {{"firstToolDiameter", "3.175"}, {"material", "Oak"},       {"spindleSpeed", "12000"},
                         {"feedRate", 1500},             {"zFeedRate", "300.5"},   {"depthPerPass", 0.5}};
    // Width is 90 - (-10) = 100 and height is 45.004 - (-5) = 50.004, written as 50.0 after
    // rounding to two places. Depth is 3.5 from the lowest G1 move; the deeper G0 move does not
    // count.
    const std::string program = "; Bounds: -10 -5 90 45.004\nG0 Z5\nG1 X5 Z-1.25\nG1 Z-3.5 F100\nG0 Z-10\n";
    EXPECT_EQ(build_job_info_header(program, config, 1, nullptr),
              R"(; JOB:{"depth_per_pass":0.5,"feed_rate":1500.0,"material":"Oak","mode":"cnc",)"
              R"("spindle_speed":12000,"tool":"3.175mm","x":100.0,"y":50.0,"z":3.5,"z_feed_rate":300.5})");
}

TEST(JobInfoHeader, WorkSizeComesFromTheLastValidBoundsComment) {
    struct Case {
        std::string program;
        double x, y;
    };
    // The comment must open its line, carry a colon and hold exactly four decimal numbers, with
    // each maximum not below its minimum. A later malformed one resets the size to zero instead of
    // keeping the earlier 7 by 8. In the signed case the height is 5 - (-0.5) = 5.5.
    const std::vector<Case> cases = {
        {"; Bounds: -10 -5 90 45.004", 100, 50},
        {";bounds:0 0 10", 0, 0},
        {"; boundsX: 0 0 1 1", 0, 0},
        {"; bounds_: 0 0 1 1", 0, 0},
        {"; BOUNDS 0 0 1 1", 0, 0},
        {"; Bounds: 0 0 1 1 1", 0, 0},
        {"; Bounds: 10 0 5 5", 0, 0},
        {"; Bounds: 0 0 1e400 1", 0, 0},
        {"; Bounds: 0 0 0x10 1", 0, 0},
        {"; Bounds: 0 0 1. 1", 1, 1},
        {"; Bounds: 0 0 1e 1", 0, 0},
        {"; Bounds: +0 -.5 .5e1 5.", 5, 5.5},
        {"\xEF\xBB\xBF ; Bounds:\t0 0 1.006 2", 1.01, 2},
        {"; Bounds: 0 0 1 1\r; bounds: 0 0 7 8", 7, 8},
        {"; Bounds: 0 0 7 8\n; Bounds: broken", 0, 0},
        {"(Bounds: 0 0 7 8)", 0, 0},
        {"G1 X1 ; Bounds: 0 0 7 8", 0, 0},
    };
    for (const auto& c : cases) {
        const json h = header_object(build_job_info_header(c.program, kCnc, 1, nullptr));
        EXPECT_EQ(h["x"], c.x) << c.program;
        EXPECT_EQ(h["y"], c.y) << c.program;
        // The comparisons above treat 0 and 0.0 as equal, so the floating type needs its own
        // check.
        EXPECT_TRUE(h["x"].is_number_float());
    }
}

TEST(JobInfoHeader, CutDepthReadsZWordsOfG1Lines) {
    struct Case {
        std::string program;
        double z;
    };
    // Depth is the lowest negative Z, given as a positive number rounded to two places: -2.345
    // becomes 2.35. A Z directly after a digit, as in "G1Z-7", is not read, nor is one parted from
    // its number by a space.
    const std::vector<Case> cases = {
        {"G1 X5 Z-1.25\nG1 Z-3.5 F100\nG0 Z-10", 3.5},
        {"G0 Z-1\nG2 Z-4", 0},
        {"G1 X1 Y1", 0},
        {"  G1 Z-2.004  \r\n", 2},
        {"G10 L2 Z-7", 7},
        {"G01 Z-7", 0},
        {"g1 Z-7", 0},
        {"G1Z-7", 0},
        {"G1 z-7", 0},
        {"G1 Z- 7 Z-.5 Z-1.", 1},
        {"G1 Z5", 0},
        {"G1 (Z-2.345)", 2.35},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header_object(build_job_info_header(c.program, kCnc, 1, nullptr))["z"], c.z) << c.program;
    }
}

TEST(JobInfoHeader, ToolTextAndNumbers) {
    struct Case {
        json config;
        int identity;
        const char* tool;  // nullptr: no "tool" member
    };
    // For the first tool the name wins over "tool", which wins over the diameter; a name without
    // usable text falls through to the next. Identity 2 reads the second tool's members and
    // ignores "tool".
    const std::vector<Case> cases = {
        {{{"firstToolDiameter", 3}, {"firstToolName", "V-bit"}, {"tool", "x"}}, 1, "V-bit"},
        {{{"firstToolDiameter", 3}, {"tool", "End mill"}}, 1, "End mill"},
        {{{"firstToolDiameter", 6}}, 1, "6.0mm"},
        {{{"firstToolDiameter", 3.175}}, 0, "3.175mm"},
        {{{"secondToolDiameter", 2}, {"tool", "x"}}, 2, "2.0mm"},
        {{{"firstToolDiameter", 2}, {"tool", "x"}}, 2, nullptr},
        {{{"secondToolDiameter", 2}, {"secondToolName", 7}}, 2, "7"},
        {{{"firstToolDiameter", 2}, {"firstToolName", json::object()}, {"tool", false}}, 1, "false"},
    };
    for (const auto& c : cases) {
        const json h = header_object(build_job_info_header("", c.config, c.identity, nullptr));
        EXPECT_EQ(h["mode"], "cnc");
        if (c.tool == nullptr) {
            EXPECT_FALSE(h.contains("tool")) << c.config.dump();
        } else {
            EXPECT_EQ(h["tool"], c.tool) << c.config.dump();
        }
    }
    const json big = header_object(
        build_job_info_header("", {{"firstToolDiameter", 1}, {"spindleSpeed", 1e12}, {"material", 5}}, 1, nullptr));
    // Out-of-range speeds are clamped to the 32-bit limits, here from 1e12, while a missing feed
    // rate is written as 0.0.
    EXPECT_EQ(big["spindle_speed"], 2147483647);
    EXPECT_TRUE(big["spindle_speed"].is_number_integer());
    EXPECT_EQ(big["material"], "5");
    EXPECT_EQ(big["feed_rate"], 0.0);
    const json odd = header_object(build_job_info_header(
        "", {{"firstToolDiameter", "0x3"}, {"spindleSpeed", -1e12}, {"material", json::object()}}, 1, nullptr));
    EXPECT_EQ(odd["mode"], "laser");  // hexadecimal is no number
    EXPECT_FALSE(odd.contains("material"));
    EXPECT_FALSE(odd.contains("spindle_speed"));
    const json negative = header_object(build_job_info_header("", {{"firstToolDiameter", 1}, {"spindleSpeed", -1e12}}, 1, nullptr));
    EXPECT_EQ(negative["spindle_speed"], -2147483648LL);
}

TEST(JobInfoHeader, InvalidTextIsReplacedNotThrown) {
    json summary = {{"parameter_mode", "uniform"}, {"note", std::string("bad \xff byte")}};
    const std::string line = build_job_info_header("", json::object(), 1, summary);
    // By default the JSON library throws on invalid UTF-8 when writing. The three bytes expected
    // here are the replacement character U+FFFD.
    EXPECT_NE(line.find("\"note\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << line;
}

}  // namespace

/*
 * Checks the text side of a merge: how batch::transform rewrites one line, and how batch::merge
 * joins the rewritten lines into a program. The line cases pass an offset and a flag and compare
 * the exact result, where an empty string means the line is left out. The program tests run two
 * analysed files through merge, compare header, item blocks and footer, and feed one result back
 * into batch::analyze.
 */
#include "gcode/batch_program.hpp"

#include "gcode/batch_analysis.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;
namespace batch = palvorin::driver::batch;

namespace {

// The offsets dx and dy count only when apply is true; with 3, 4 and false the line keeps its
// coordinates.
struct Case {
    std::string line;
    double dx, dy;
    bool apply;
    std::string expected;
};

// A program end such as M30 drops its whole line, moves included, because it would stop the merged
// program early. Lines with nothing but modes go too, while G90 stays when a move shares its line.
TEST(BatchTransform, KeepsDropsAndShiftsBodyLines) {
    // Shifted numbers keep at least the decimals they were written with (10.000 + 5 gives 15.000)
    // and gain more when needed (10 + 0.125 gives 10.125), up to nine for one third. A tiny
    // negative result rounds to -0 and keeps its sign. A plus sign or a bare trailing point is
    // lost, and only X and Y words move.
    const std::vector<Case> cases = {
        {"G0 X0 Y0 M30", 0, 0, false, ""},
        {"M02", 0, 0, false, ""},
        {"M2.0000001 X1", 0, 0, false, ""},
        {"M5", 0, 0, false, "M5"},
        {"G90 G21", 0, 0, false, ""},
        {"G17 G94 (setup)", 5, 5, true, ""},
        {"G90 G0 X5", 0, 0, false, "G90 G0 X5"},
        {"%", 0, 0, false, ""},
        {"(only a comment)", 0, 0, false, ""},
        {"G1 X10 Y10 ; corner", 0, 0, false, "G1 X10 Y10"},
        {"G1 X10 Y10 ; corner", 0, 0, true, "G1 X10 Y10"},
        {"G1 X10 Y10 ; corner", 3, 4, false, "G1 X10 Y10"},
        {"G1 X1 Y2 Z3 I4 J5 F6 S7", 0, 7, true, "G1 X1 Y9 Z3 I4 J5 F6 S7"},
        {"G1 X10", 5, 0, true, "G1 X15"},
        {"G1 X10.000", 5, 0, true, "G1 X15.000"},
        {"G1 X 10.5", 5, 0, true, "G1 X 15.5"},
        {"G1 X10", 0.125, 0, true, "G1 X10.125"},
        {"g1 x-2.5 y+1", 2.5, -1, true, "g1 x0.0 y0"},
        {"G1X1.23456789012Y2", 1, 0, true, "G1X2.23456789012Y2"},
        {"G1 X0", 1.0 / 3.0, 0, true, "G1 X0.333333333"},
        {"G1 X0", -1e-12, 0, true, "G1 X-0"},
        {"G1 X0.0", -1e-12, 0, true, "G1 X-0.0"},
        {"G1 X10. Y.5", 1, 1, true, "G1 X11 Y1.5"},
        {"G1 X1 X2 Y3", 10, 0, true, "G1 X11 X12 Y3"},
        {"$KNIFE_REPL=#6 (tool)", 5, 5, true, "$KNIFE_REPL=#6"},
        {"$KNIFE_RELEASE", 0, 0, false, "$KNIFE_RELEASE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batch::transform(c.line, c.dx, c.dy, c.apply), c.expected) << c.line;
    }
}

TEST(BatchTransform, ShiftsEveryWordOfALongLineInOnePass) {
    std::string line = "G1";
    std::string expected = "G1";
    // Some words grow when shifted, as X8 becomes X10, so later words no longer sit at the
    // position they had in the input.
    for (int i = 0; i < 20'000; ++i) {
        line += " X" + std::to_string(i);
        expected += " X" + std::to_string(i + 2);
    }
    EXPECT_EQ(batch::transform(line, 2, 0, true), expected);
}

batch::Project two_files() {
    batch::Project project;
    // This file brings its own modes and an M30, the next one CRLF line ends and a comment; none
    // of these may reach the item blocks.
    project.files.push_back(batch::analyze("a", "a.gcode", "G21\nG90\nG0 X0 Y0\nG1 X10 Y5 F300\nM30\n"));
    project.files.push_back(batch::analyze("b", "b.gcode", "G0 X20 Y0 (start)\r\nG1 X30 Y5\r\n"));
    return project;
}

TEST(BatchProgram, MergedProgramHasTheExactLayout) {
    // The line break in the batch id must become a space, or the rest of the id would land outside
    // the comment.
    const batch::Result result = batch::merge(two_files(), "batch\n7", json::object());
    ASSERT_TRUE(result.errors.empty()) << json(result.errors).dump();
    EXPECT_EQ(result.text,
              "; driver generated batch merged G-code\n; batchId: batch 7\n; mode: KEEP_ORIGINAL_COORDS\n"
              "G21\nG90\nG17\nG94\n\n"
              "; BEGIN ITEM a file=a.gcode mode=KEEP_ORIGINAL_COORDS offsetX=0.000000 offsetY=0.000000\n"
              "M5\nG0 Z5.000000\nG0 X0 Y0\nG1 X10 Y5 F300\nG0 Z5.000000\nM5\n; END ITEM a\n\n"
              "; BEGIN ITEM b file=b.gcode mode=KEEP_ORIGINAL_COORDS offsetX=0.000000 offsetY=0.000000\n"
              "M5\nG0 Z5.000000\nG0 X20 Y0\nG1 X30 Y5\nG0 Z5.000000\nM5\n; END ITEM b\n\n"
              "M5\nM2\n; Bounds: 0.000000 0.000000 30.000000 5.000000\n");
    EXPECT_EQ(result.rows, 4);

    // Uploaded again, the merged program keeps its extent from the footer.
    const batch::File again = batch::analyze("m", "merged.gcode", result.text);
    // The merged program must itself pass as an input file, with its own modes, M5 lines and
    // closing M2.
    EXPECT_TRUE(again.errors.empty()) << json(again.errors).dump();
    EXPECT_EQ(again.bounds.json(), result.bounds.json());
}

TEST(BatchProgram, AppliedOffsetsMoveTheBodiesAndAreNamedInTheBlocks) {
    // a is 10 wide and the X spacing is 2, so b starts at 12. Its own minimum is 20, which gives
    // the offset 12 - 20 = -8 and turns X20 into X12 and X30 into X22.
    const json request = {{"mode", "APPLY_CLIENT_OFFSET"},
                          {"safeZ", 12.5},
                          {"board", {{"width", 100}, {"height", 100}}},
                          {"layout", {{"offsetX", 2}}}};
    const batch::Result result = batch::merge(two_files(), "b1", request);
    ASSERT_TRUE(result.errors.empty()) << json(result.errors).dump();
    EXPECT_NE(result.text.find("; BEGIN ITEM b file=b.gcode mode=APPLY_CLIENT_OFFSET offsetX=-8.000000 "
                               "offsetY=0.000000\nM5\nG0 Z12.500000\nG0 X12 Y0\nG1 X22 Y5\nG0 Z12.500000\n"),
              std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("; Bounds: 0.000000 0.000000 22.000000 5.000000\n"), std::string::npos);
    EXPECT_EQ(result.rows, 4);
}

}  // namespace

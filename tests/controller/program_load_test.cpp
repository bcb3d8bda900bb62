// Loading programs into the compact job lines: odd files, the per-line
// estimate, the records while streaming, and a load that cannot get its
// memory.

#include "controller/cnc_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "controller/gcode_parser.hpp"
#include "controller/motion_interpreter.hpp"
#include "scripted_board.hpp"

namespace palvorin::test {
namespace {

using ProgramLoad = ScriptedBoard;

struct OddProgram {
    const char* name;
    std::string text;
    // Index of the line refused at load, -1 for none.
    int refused_line;
};

std::string Line(std::size_t length) {
    std::string line = "G1 X1";
    line += std::string(length - line.size() - 1, '0');
    return line + "1";
}

void PrintTo(const OddProgram& c, std::ostream* out) { *out << c.name; }

class ProgramLoadOdd : public ScriptedBoard, public ::testing::WithParamInterface<OddProgram> {};

// Each program loads the lines the file parser reads from it, numbered from
// 1, "Pending", without response; only a line beyond the window is refused.
TEST_P(ProgramLoadOdd, LoadsTheLinesTheParserReads) {
    const OddProgram& c = GetParam();
    write_file(dir / "odd.gcode", c.text);
    controller->LoadGCode((dir / "odd.gcode").string());

    std::istringstream input(c.text);
    const std::vector<GCodeCommand> expected = GCodeParser::Parse(input, true, true).commands.Commands();
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    ASSERT_EQ(queue.size(), expected.size());
    EXPECT_EQ(controller->GetJobLineCount(), expected.size());
    for (std::size_t i = 0; i < queue.size(); ++i) {
        EXPECT_EQ(queue[i].number, expected[i].number);
        EXPECT_EQ(queue[i].text, expected[i].text);
        const bool refused = static_cast<int>(i) == c.refused_line;
        EXPECT_EQ(queue[i].state, refused ? "Error" : "Pending") << i;
        EXPECT_EQ(queue[i].response, refused ? "Command exceeds the 127-byte send window." : "") << i;
    }
    GCodeCommand failed;
    EXPECT_EQ(controller->GetFirstErrorJobLine(failed), c.refused_line >= 0);
    if (c.refused_line >= 0) {
        EXPECT_EQ(failed.number, c.refused_line + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProgramLoadOdd,
    ::testing::Values(OddProgram{"Empty", "", -1}, OddProgram{"OnlyBlankLines", "\n  \n\t\r\n", -1},
                      OddProgram{"OneLine", "G0 X1 Y2\n", -1},
                      OddProgram{"NoFinalLineFeed", "G21\nG0 X1\nG1 X2 F100", -1},
                      OddProgram{"CarriageReturnLineFeed", "G21\r\n(comment)\r\nG0 X1 ; move\r\nG1 X2 F100\r\n", -1},
                      OddProgram{"Line126", "G21\n" + Line(126) + "\nG0 X0\n", -1},
                      OddProgram{"Line127", "G21\n" + Line(127) + "\nG0 X0\n", 1},
                      OddProgram{"Line127WithoutFinalLineFeed", "G21\nG0 X0\n" + Line(127), 2}),
    [](const ::testing::TestParamInfo<OddProgram>& info) { return std::string(info.param.name); });

// The estimate is summed while the interpreter runs; the seconds of each
// line are those of the segments the interpreter keeps for that line when
// asked to keep them all: arcs by centre and by radius, a full circle, other
// planes, inches, a spline, a rotary move, a refused arc and lines without
// motion.
TEST_F(ProgramLoad, PerLineSecondsEqualTheSumOverTheKeptSegments) {
    const std::vector<std::string> program = {
        "G21 G90",      "G0 X10 Y0 Z2",        "G1 Z-1 F300",          "G2 X0 Y10 I-10 J0 F1200",
        "G3 X-10 Y0 R10", "G2 X-10 Y0 I10 J0", "G18 G2 X0 Z-1 I5 K0", "G17",
        "G20 G1 X1 Y1 F20", "G21",             "G5 I5 J0 P-5 Q0 X20 Y10", "G1 A90 F500",
        "M3 S1000",     "G2 X0 Y0 I1 J0 P5000", "G91 G1 X5 Y5",        "G90 G0 X0 Y0",
    };
    controller->LoadGCode(ProgramFile(program));

    preview::MotionInterpreter interpreter;
    interpreter.reset();
    interpreter.update_from_commands(program, 0.1, false);
    std::vector<double> seconds(program.size(), 0.0);
    for (const auto& segment : interpreter.segments) {
        const auto delta = [](float from, float to) {
            return std::isnan(from) || std::isnan(to) ? 0.0 : static_cast<double>(to) - static_cast<double>(from);
        };
        const double dx = delta(segment.start.x, segment.end.x);
        const double dy = delta(segment.start.y, segment.end.y);
        const double dz = delta(segment.start.z, segment.end.z);
        const bool rapid = (segment.flags & preview::kSegmentRapid) != 0;
        const double speed = rapid || !(segment.speed > 0.0) ? 2000.0 : segment.speed;
        seconds[static_cast<std::size_t>(segment.line_index)] += std::sqrt(dx * dx + dy * dy + dz * dz) / speed * 60.0;
    }
    ASSERT_GT(interpreter.segments.size(), 1000u) << "the arcs are cut into many chords";

    const std::vector<GCodeCommand> queue = controller->GetQueue();
    ASSERT_EQ(queue.size(), program.size());
    double total = 0.0;
    for (std::size_t i = 0; i < program.size(); ++i) {
        total += seconds[i];
        EXPECT_EQ(queue[i].cumulative_seconds, total) << "line " << i + 1;
    }
    EXPECT_GT(total, 10.0);
    EXPECT_EQ(controller->GetEstimatedRemainingSeconds(), total);
}

// States, responses, the first failed line and the remaining time follow the
// stream line by line, and a start at a later line begins afresh.
TEST_F(ProgramLoad, JobLineRecordsFollowTheStream) {
    ConnectIdle();
    LoadAndStart({"G1 X60 F600", "G1 X120", "G1 X180", "G1 X240"});
    const std::vector<GCodeCommand> loaded = controller->GetQueue();
    ASSERT_TRUE(WaitWritten("G1 X60 F600\nG1 X120\nG1 X180\nG1 X240\n"));
    for (const GCodeCommand& line : controller->GetQueue()) EXPECT_EQ(line.state, "Sent");

    Reply("[MSG:first]");
    Reply("ok");
    Reply("ok");
    ASSERT_TRUE(poll_until([&] { return controller->GetProcessedLines() == 2; }));
    EXPECT_NEAR(controller->GetEstimatedRemainingSeconds(), loaded[3].cumulative_seconds - loaded[1].cumulative_seconds,
                1e-9);
    Reply("error:20");
    ASSERT_TRUE(WaitLog("Stream stopped on GRBL error at queued line 3: error:20 [G1 X180]"));

    // Each line's state and response; text and seconds stay as loaded.
    const auto expect_lines = [&](const std::vector<std::pair<std::string, std::string>>& expected) {
        const std::vector<GCodeCommand> queue = controller->GetQueue();
        ASSERT_EQ(queue.size(), expected.size());
        for (std::size_t i = 0; i < queue.size(); ++i) {
            EXPECT_EQ(queue[i].state, expected[i].first) << i;
            EXPECT_EQ(queue[i].response, expected[i].second) << i;
            EXPECT_EQ(queue[i].text, loaded[i].text) << i;
            EXPECT_EQ(queue[i].cumulative_seconds, loaded[i].cumulative_seconds) << i;
        }
    };
    expect_lines({{"Processed", "[MSG:first]\nok"}, {"Processed", "ok"}, {"Error", "error:20"}, {"Sent", ""}});
    GCodeCommand failed;
    ASSERT_TRUE(controller->GetFirstErrorJobLine(failed));
    EXPECT_EQ(failed.number, 3);
    EXPECT_EQ(failed.text, "G1 X180");
    EXPECT_EQ(failed.response, "error:20");

    // Stop (the board stands: held, then reset), then enter the program at
    // its third line.
    controller->StopJob();
    Reply("ok");
    ASSERT_TRUE(AnswerUntil(kIdleReport, [&] { return Written().find('\x18') != std::string::npos; }));
    Reply("Grbl 1.1h ['$' for help]");
    Reply(kIdleReport);
    ASSERT_TRUE(poll_until([&] { return controller->GetState().state == "Idle" && controller->CanStartJob(); }));
    ASSERT_TRUE(controller->StartJobAtLine(2));
    ASSERT_TRUE(WaitWritten("G1 X180\nG1 X240\n"));
    expect_lines({{"Processed", ""}, {"Processed", ""}, {"Sent", ""}, {"Sent", ""}});
    EXPECT_FALSE(controller->GetFirstErrorJobLine(failed));
    EXPECT_NEAR(controller->GetEstimatedRemainingSeconds(), loaded[3].cumulative_seconds - loaded[1].cumulative_seconds,
                1e-9);
}

// A program whose memory cannot be obtained is refused with a message that
// names it; the loaded program, the machine and the link stay as they were.
TEST_F(ProgramLoad, ProgramBeyondTheMemoryLimitLeavesEverythingAsItWas) {
    ConnectIdle();
    controller->LoadGCode(ProgramFile({"G21", "G0 X1 Y1"}, "small.gcode"));
    ASSERT_TRUE(controller->CanStartJob());
    const double estimate = controller->GetEstimatedRemainingSeconds();

    std::vector<std::string> large;
    for (int i = 0; i < 20000; ++i) large.push_back("G1 X" + std::to_string(i % 100) + " Y1 F900");
    const std::string path = ProgramFile(large, "large.gcode");
    controller->SetProgramMemoryLimit(64 * 1024);
    controller->LoadGCode(path);

    EXPECT_EQ(LogTexts().back(), "<< Not enough memory to load " + path + ": the program was not loaded.");
    const std::vector<GCodeCommand> queue = controller->GetQueue();
    ASSERT_EQ(queue.size(), 2u) << "the previous program stays loaded";
    EXPECT_EQ(queue[1].text, "G0 X1 Y1");
    EXPECT_EQ(controller->GetEstimatedRemainingSeconds(), estimate);
    EXPECT_TRUE(controller->CanStartJob());
    EXPECT_EQ(controller->GetState().state, "Idle");
    SettlePasses();
    EXPECT_EQ(WrittenSinceCursor(), "") << "nothing was written to the machine";

    controller->SetProgramMemoryLimit(JobLines::kUnlimited);
    controller->LoadGCode(path);
    EXPECT_EQ(controller->GetJobLineCount(), large.size());
}

}  // namespace
}  // namespace palvorin::test

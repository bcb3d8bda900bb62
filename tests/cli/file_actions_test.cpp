/*
 * Runs the prepare and compensate file actions against real files in a temporary folder and checks
 * three things: the bytes written, the summary line sent to the stream, and the exception text on
 * refusal. Each test builds an Options value from a fixture helper, adjusts it, and passes it to
 * the action with its own string stream. Successful runs are compared with golden files. Refused
 * or failed runs must leave existing files as they were and the stream empty.
 */
#include "cli/file_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "golden_files.hpp"
#include "gcode/level_map_file.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

namespace fs = std::filesystem;
using palvorin::driver::AtomicWriteOptions;
using palvorin::driver::AtomicWriteStep;
using palvorin::driver::compensate_job_file;
using palvorin::driver::Mode;
using palvorin::driver::Options;
using palvorin::driver::prepare_job_file;
using palvorin::test::golden;
using palvorin::test::golden_path;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;
using palvorin::test::write_plane_level_map;

namespace {

// A folder with the golden inputs copied in.
class FileActions : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests work on copies because some of them aim the output at an input; a broken
        // refusal then damages only the copy, not the golden file.
        for (const char* name : {"body.gcode", "finish.gcode"}) fs::copy_file(golden_path(name), dir / name);
        write_plane_level_map(dir / "surface.map");
    }

    // Leaves the tool slots unset, and a single-tool job without first_tool_slot is refused. A
    // test that expects success, or a different error, has to set the slot itself.
    Options prepare(const std::string& output) const {
        Options options;
        options.mode = Mode::prepare;
        options.input = (dir / "body.gcode").string();
        options.output = output;
        return options;
    }

    Options compensate(const std::string& output) const {
        Options options;
        options.mode = Mode::compensate;
        options.input = (dir / "body.gcode").string();
        options.level_map = (dir / "surface.map").string();
        options.output = output;
        options.leveling.initial_z = 5.0;
        return options;
    }

    // GoogleTest builds a new fixture for each test, so the folder exists before SetUp fills it
    // and no output carries over between tests.
    TempDir dir;
};

TEST_F(FileActions, PreparedJobsMatchTheirGoldenFiles) {
    struct Case {
        const char* golden;
        // Applied on top of the options from prepare(), so a case states only what differs from a
        // plain single-tool job.
        std::function<void(Options&)> set;
        std::size_t commands;
    };
    const std::vector<Case> cases = {
        {"prepared_single.gcode", [](Options& o) { o.tools.first_tool_slot = "A"; }, 16},
        {"prepared_dual.gcode",
         [this](Options& o) {
             // Adding a finish body makes this a two-tool job, which is why both slots are given;
             // the expected count rises from 16 to 27.
             o.finish = (dir / "finish.gcode").string();
             o.tools = {"A", "B"};
         },
         27},
        {"prepared_tool2.gcode",
         [](Options& o) {
             o.tool_id = 2;
             o.tools.second_tool_slot = "B";
         },
         15},
    };
    for (const Case& c : cases) {
        const std::string output = (dir / c.golden).string();
        Options options = prepare(output);
        c.set(options);
        std::ostringstream out;
        prepare_job_file(options, out);
        // The composed text itself is written, not its normalized lines.
        EXPECT_EQ(palvorin::test::read_file(output), golden(c.golden)) << c.golden;
        // The summary repeats the output path exactly as given in the options, so the expected
        // text is built from the same string. The first case must end in "(16 executable
        // commands); no machine connected".
        EXPECT_EQ(out.str(), "Prepared " + output + " (" + std::to_string(c.commands) +
                                 " executable commands); no machine connected\n");
    }
}

TEST_F(FileActions, LeveledJobMatchesItsGoldenFile) {
    const std::string output = (dir / "leveled.gcode").string();
    std::ostringstream out;
    compensate_job_file(compensate(output), out);
    const std::string text = palvorin::test::read_file(output);
    EXPECT_EQ(text, golden("leveled.gcode"));
    // The header first, every line ends with a line break, the count leaves the header out.
    EXPECT_EQ(text.rfind("; Locally leveled Python machining body; compose $KNIFE controls afterwards\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    // Counting line breaks equals counting lines only because the text ends with one, as checked
    // just above. A header plus 20 commands has 21 breaks, and 21 - 1 gives the 20 reported.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(out.str(), "Compensated " + output + " (" + std::to_string(lines - 1) +
                             " executable commands); no machine connected\n");
}

TEST_F(FileActions, RefusesToWriteOverAnInput) {
    const std::string same = "Output file must differ from the source machining body";
    palvorin::test::write_file(dir / "keep.gcode", "previous\n");
    const std::vector<std::pair<Options, std::string>> cases = {
        // The body through another relative path.
        {[&] {
             // This spelling differs from the input string, so comparing the two paths as plain
             // text would miss that they name the same file.
             Options o = prepare((dir / "sub" / ".." / "body.gcode").string());
             o.tools.first_tool_slot = "A";
             return o;
         }(),
         "body.gcode"},
        {[&] {
             Options o = prepare((dir / "finish.gcode").string());
             o.finish = (dir / "finish.gcode").string();
             o.tools = {"A", "B"};
             return o;
         }(),
         "finish.gcode"},
        {compensate((dir / "body.gcode").string()), "body.gcode"},
        {compensate((dir / "surface.map").string()), "surface.map"},
    };
    for (const auto& [options, input] : cases) {
        // Taken before the call, so the later comparison shows that the refusal came before
        // anything was written to the input.
        const std::string before = palvorin::test::read_file(dir / input);
        std::ostringstream out;
        // The init-capture gives the lambda a real reference to bind, since C++17 does not let a
        // lambda capture a structured binding by name.
        const std::string message = thrown_message<std::invalid_argument>([&, &options = options] {
            if (options.mode == Mode::prepare) prepare_job_file(options, out);
            else compensate_job_file(options, out);
        });
        EXPECT_EQ(message, same) << input;
        EXPECT_EQ(palvorin::test::read_file(dir / input), before) << input;
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(FileActions, RefusedInputOrFailedWriteLeavesThePreviousOutput) {
    const fs::path output = dir / "job.gcode";
    palvorin::test::write_file(output, "previous\n");

    // A body the controller could not stream.
    palvorin::test::write_file(dir / "bad.gcode", "G0 X1\nG1 X2 ?\n");
    Options bad = prepare(output.string());
    bad.input = (dir / "bad.gcode").string();
    // With the slot set, the "?" in the second line is the only reason left for a refusal.
    bad.tools.first_tool_slot = "A";
    std::ostringstream out;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { prepare_job_file(bad, out); }),
              "G-code contains invalid ordinary bytes; use the realtime command channel");

    // A composition refusal.
    Options no_slot = prepare(output.string());
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { prepare_job_file(no_slot, out); }),
              "Single-tool job requires first_tool_slot");

    // An arc cannot be leveled.
    palvorin::test::write_file(dir / "arc.gcode", "G21\nG90\nG1 Z-1 F100\nG2 X10 Y0 I5 J0\n");
    // The leveling options stay valid and only the body is swapped, so the G2 move is what gets
    // refused. The wording is left open; the check asks only that std::invalid_argument was
    // thrown.
    Options arc = compensate(output.string());
    arc.input = (dir / "arc.gcode").string();
    EXPECT_NE(thrown_message<std::invalid_argument>([&] { compensate_job_file(arc, out); }), "<no exception>");

    // A write that fails half-way.
    Options good = prepare(output.string());
    good.tools.first_tool_slot = "A";
    AtomicWriteOptions failing;
    // Returning true for the Sync step makes the write fail there, after valid input has passed
    // the earlier refusals.
    failing.fail_at = [](AtomicWriteStep step) { return step == AtomicWriteStep::Sync; };
    // rfind with position 0 can match only at the start, so this is a prefix test that lets
    // further detail follow the path.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { prepare_job_file(good, out, failing); })
                  .rfind("Unable to write the complete output file: " + output.string(), 0),
              0u);

    // Checked once after all four failures, which share this output and stream, so a stray write
    // or summary from one of them would show here.
    EXPECT_EQ(palvorin::test::read_file(output), "previous\n");
    EXPECT_EQ(out.str(), "");
}

TEST_F(FileActions, MissingLevelMapIsReported) {
    Options options = compensate((dir / "leveled.gcode").string());
    options.level_map = (dir / "missing.map").string();
    std::ostringstream out;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { compensate_job_file(options, out); }),
              "Cannot open level map");
    // The output did not exist beforehand, so a failed run must not leave even an empty file
    // behind.
    EXPECT_FALSE(fs::exists(dir / "leveled.gcode"));
}

}  // namespace

/*
 * Checks how a driver command line turns into an Options record and which lines are refused with
 * which text. Refused and accepted lines stand in tables, and loops send them through parse, which
 * builds an argv for parse_options. A refusal is read back as the message of a
 * std::invalid_argument; thrown_message yields "<no exception>" when nothing was thrown, so one
 * string comparison covers both outcomes. The last tests call the map-output, scan and number
 * checks directly, which reaches values such as NaN that the option parser already refuses as
 * text. The tests share no changing state.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/thrown_message.hpp"

using palvorin::driver::LevelScanPlan;
using palvorin::driver::Mode;
using palvorin::driver::Options;
using palvorin::driver::parse_number;
using palvorin::driver::parse_options;
using palvorin::driver::parse_unsigned;
using palvorin::driver::validate_map_output;
using palvorin::driver::validate_scan;
using palvorin::test::TempDir;
using palvorin::test::thrown_message;

namespace {

// Puts a program name in front of the arguments, because parse_options takes argc and argv as main
// does and must not read element 0 as an option. The pointers borrow from arguments and are needed
// only during the call. The scan test reads its record after the argument list is gone, so Options
// has to hold its own copies of the text.
Options parse(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"palvorin-driver"};
    // The loop variable must stay a reference: c_str() of a per-iteration copy would dangle as
    // soon as that iteration ends.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    // No null pointer follows the last argument, unlike the argv that main gets, so the parser has
    // to stop by the count. A line ending in "--run" depends on this to give "Missing value for
    // --run".
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

// Returns the text of the refusal. For a line that is accepted it returns "<no exception>", which
// equals none of the expected messages, so a rule that stops refusing shows up as a failed
// comparison.
std::string refusal(const std::vector<std::string>& arguments) {
    return thrown_message<std::invalid_argument>([&] { parse(arguments); });
}

// Quotes each argument for failure output, so that empty values and blanks stay visible: {"--run",
// ""} becomes " '--run' ''".
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += " '";
        text += argument;
        text += '\'';
    }
    return text;
}

// One command line with the exact text it must be refused with. The whole message is compared, so
// rewording one in the parser means changing it here too.
struct Refusal {
    std::vector<std::string> arguments;
    std::string message;
};

// Every token, value and combination rule with its message. A combination
// case also names what an earlier rule would have said, through the order
// of its arguments and rules.
const std::vector<Refusal> kRefusals = {
    // Tokens and values.
    {{"status"}, "Unknown option: status"},
    {{"--port", "p", "--Status"}, "Unknown option: --Status"},
    {{"--port", "a", "--port", "b", "--status"}, "Repeated option: --port"},
    {{"--first-contact", "--first-contact"}, "Repeated option: --first-contact"},
    {{"-h", "--help"}, "Choose exactly one action"},
    // The second action is refused before its (missing) value is read.
    {{"--status", "--run"}, "Choose exactly one action"},
    {{"--status", "--run", "job.gcode"}, "Choose exactly one action"},
    {{"--run"}, "Missing value for --run"},
    {{"--port", "p", "--run", ""}, "Empty value for --run"},
    {{"--port"}, "Missing value for --port"},
    {{"--scan-level", "2", "2", "0", "0", "10"}, "Missing value for --scan-level"},
    {{"--scan-level", "2", "2", "0", "", "10", "10"}, "Empty value for --scan-level"},
    // Numbers.
    {{"--port", "p", "--baud", "0", "--status"}, "Baud rate must be positive"},
    {{"--baud", "+9600"}, "Baud rate must be an unsigned integer"},
    {{"--baud", "96 00"}, "Baud rate must be an unsigned integer"},
    {{"--baud", " 9600"}, "Baud rate must be an unsigned integer"},
    {{"--baud", "-1"}, "Baud rate must be an unsigned integer"},
    {{"--baud", "4294967296"}, "Baud rate must be an unsigned integer"},
    {{"--baud", "0x10"}, "Baud rate must be an unsigned integer"},
    {{"--timeout", "0"}, "Timeout must be positive"},
    {{"--timeout", "1.5"}, "Timeout must be an unsigned integer"},
    {{"--tool-id", "3"}, "Tool identity must be 1 or 2"},
    {{"--tool-id", "0"}, "Tool identity must be 1 or 2"},
    {{"--tool-id", "one"}, "Tool identity must be an unsigned integer"},
    {{"--initial-x", "nan"}, "Initial X must be a finite number"},
    {{"--initial-y", "1x"}, "Initial Y must be a finite number"},
    {{"--initial-z", "inf"}, "Initial Z must be a finite number"},
    {{"--reference-z", "1e999"}, "Reference Z must be a finite number"},
    {{"--depth", "0x1p3"}, "Probe depth must be a finite number"},
    {{"--feed", "1,5"}, "Probe feed must be a finite number"},
    {{"--safe-height", "--5"}, "Safe height must be a finite number"},
    {{"--scan-level", "x", "2", "0", "0", "10", "10"}, "Scan rows must be an unsigned integer"},
    {{"--scan-level", "2", "-2", "0", "0", "10", "10"}, "Scan columns must be an unsigned integer"},
    {{"--scan-level", "2", "2", "a", "0", "10", "10"}, "Minimum X must be a finite number"},
    {{"--scan-level", "2", "2", "0", "b", "10", "10"}, "Minimum Y must be a finite number"},
    {{"--scan-level", "2", "2", "0", "0", "c", "10"}, "X step must be a finite number"},
    {{"--scan-level", "2", "2", "0", "0", "10", "d"}, "Y step must be a finite number"},
    // Rule 1: scan parameters, checked before the no-extra-options rule.
    {{"--list-ports", "--depth", "3"}, "Scan parameters require --scan-level"},
    {{"--port", "p", "--status", "--first-contact"}, "Scan parameters require --scan-level"},
    {{"--port", "p", "--status", "--map-output", "m"}, "Scan parameters require --scan-level"},
    {{"--safe-height", "2", "--level-map", "m"}, "Scan parameters require --scan-level"},
    // Rule 2: level map and positions.
    {{"--port", "p", "--status", "--level-map", "m"}, "Level map/position parameters require --compensate"},
    {{"--prepare", "a", "--output", "b", "--tool1-slot", "A", "--reference-z", "0"},
     "Level map/position parameters require --compensate"},
    {{"--initial-x", "1", "--output", "o"}, "Level map/position parameters require --compensate"},
    // Rule 3: output.
    {{"--port", "p", "--run", "f", "--output", "o"}, "--output requires --prepare or --compensate"},
    {{"--output", "o", "--tool-id", "1"}, "--output requires --prepare or --compensate"},
    // Rule 4: preparation options.
    {{"--port", "p", "--status", "--tool1-slot", "A"}, "Output, finishing and tool-selection options require --prepare"},
    {{"--compensate", "a", "--output", "b", "--level-map", "m", "--initial-x", "0", "--initial-y", "0", "--initial-z",
      "0", "--reference-z", "0", "--finish", "f"},
     "Output, finishing and tool-selection options require --prepare"},
    {{"--tool2-slot", "B"}, "Output, finishing and tool-selection options require --prepare"},
    {{"--tool-id", "2"}, "Output, finishing and tool-selection options require --prepare"},
    // Rule 5: preparation.
    {{"--prepare", "a"}, "--prepare requires an input file and --output file"},
    {{"--prepare", "a", "--output", "b", "--port", "p"}, 
     "--prepare is a file-only action; serial options do not apply"},
    {{"--prepare", "a", "--output", "b", "--baud", "9600"},
     "--prepare is a file-only action; serial options do not apply"},
    {{"--prepare", "a", "--output", "b", "--timeout", "5"},
     "--prepare is a file-only action; serial options do not apply"},
    {{"--prepare", "a", "--output", "b", "--finish", "f", "--tool-id", "1"},
     "--finish and --tool-id select different preparation modes"},
    // Rule 6: compensation.
    {{"--compensate", "a", "--output", "b", "--level-map", "m", "--initial-x", "0", "--initial-y", "0", "--initial-z",
      "0"},
     "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z"},
    {{"--compensate", "a", "--level-map", "m", "--initial-x", "0", "--initial-y", "0", "--initial-z", "0",
      "--reference-z", "0"},
     "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z"},
    {{"--compensate", "a", "--output", "b", "--initial-x", "0", "--initial-y", "0", "--initial-z", "0",
      "--reference-z", "0"},
     "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z"},
    {{"--compensate", "a", "--output", "b", "--level-map", "m", "--initial-x", "0", "--initial-y", "0", "--initial-z",
      "0", "--reference-z", "0", "--baud", "9600"},
     "--compensate is a file-only action; serial options do not apply"},
    // Rule 7: scan plan.
    {{"--port", "p", "--scan-level", "100", "101", "0", "0", "1", "1"},
     "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height"},
    {{"--port", "p", "--scan-level", "1", "2", "0", "0", "1", "1"},
     "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height"},
    {{"--port", "p", "--scan-level", "2", "2", "0", "0", "1", "1", "--depth", "0"},
     "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height"},
    {{"--port", "p", "--scan-level", "2", "2", "0", "0", "1", "1", "--feed", "100000.5"},
     "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height"},
    {{"--port", "p", "--scan-level", "2", "2", "0", "0", "1", "1", "--safe-height", "-1"},
     "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height"},
    // The level map's own geometry check: a step of zero, more lines than a map holds.
    {{"--port", "p", "--scan-level", "2", "2", "0", "0", "0", "1"},
     "Level map must be a finite complete rectangular grid"},
    {{"--port", "p", "--scan-level", "5000", "2", "0", "0", "1", "1"},
     "Level map must be a finite complete rectangular grid"},
    {{"--port", "p", "--scan-level", "2", "2", "0", "0", "1", "1"}, "A map output file is required"},
    // Rule 8: actions without options.
    {{"--version", "--timeout", "5"}, "This action takes no additional options"},
    {{"--help", "--port", "p"}, "This action takes no additional options"},
    {{"--list-ports", "--baud", "9600"}, "This action takes no additional options"},
    // Rule 9: the service chooses no port.
    {{"--serve", "--port", "p"}, "WebSocket clients select the port and baud with the connect action"},
    {{"--baud", "9600", "--serve"}, "WebSocket clients select the port and baud with the connect action"},
    // Rule 10: machine actions need a port.
    {{"--baud", "9600"}, "Machine control requires --port COMn"},
    {{"--timeout", "5"}, "Machine control requires --port COMn"},
    {{"--status"}, "Machine control requires --port COMn"},
    {{"--command", "G0 X1"}, "Machine control requires --port COMn"},
    {{"--run", "job.gcode"}, "Machine control requires --port COMn"},
};

// Uses EXPECT rather than ASSERT, so one wrong message does not hide the rows after it. Many rows
// break two rules at once and thereby fix the order of the checks: "--list-ports --depth 3" has to
// fail as a scan parameter without a scan, not as an action with extra options.
TEST(ParseOptions, RefusesEveryMalformedOrIllCombinedCommandLine) {
    for (const Refusal& refused : kRefusals) {
        EXPECT_EQ(refusal(refused.arguments), refused.message) << joined(refused.arguments);
    }
}

// An accepted command line with its own check function, since each action fills different fields
// of the record.
struct Accepted {
    std::vector<std::string> arguments;
    std::function<void(const Options&)> check;
};

// Covers the lines that must parse. Options may come before or after the action, as the --run case
// shows by giving its port and timeout last.
TEST(ParseOptions, ReadsEveryActionAndValue) {
    const std::vector<Accepted> cases = {
        {{},
         [](const Options& o) {
             // No arguments at all selects the service. An option without an action gives the
             // console instead, as the case with only --port shows further down, so an empty line
             // is not the same as a line without an action.
             EXPECT_EQ(o.mode, Mode::serve);
             // The timeout is left unset when it is not given, so a caller can tell "not given"
             // from a number.
             EXPECT_FALSE(o.timeout);
         }},
        {{"--serve", "--timeout", "30"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::serve);
             // The timeout is the one serial setting shown to go with --serve; port and baud are
             // refused there because clients choose them when they connect.
             EXPECT_EQ(o.timeout, 30u);
         }},
        {{"--help"}, [](const Options& o) { EXPECT_EQ(o.mode, Mode::help); }},
        {{"-h"}, [](const Options& o) { EXPECT_EQ(o.mode, Mode::help); }},
        {{"--version"}, [](const Options& o) { EXPECT_EQ(o.mode, Mode::version); }},
        {{"--list-ports"}, [](const Options& o) { EXPECT_EQ(o.mode, Mode::list_ports); }},
        {{"--port", "/dev/ttyUSB0", "--baud", "0009600", "--status"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::status);
             EXPECT_EQ(o.port, "/dev/ttyUSB0");
             // Leading zeros do not switch to octal: "0009600" is read in base ten as 9600.
             EXPECT_EQ(o.baud, 9600u);
         }},
        {{"--port", "p", "--baud", "4294967295", "--status"},
         [](const Options& o) { EXPECT_EQ(o.baud, 4294967295u); }},
        // A value is never read as an option, even when it looks like one.
        {{"--port", "p", "--command", "--status"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::command);
             // The token after --command is consumed as its value before it could be matched as an
             // option. If it were matched, this line would count as a second action and be
             // refused.
             EXPECT_EQ(o.command, "--status");
         }},
        {{"--port", "--status"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::console);
             // The same rule for --port: "--status" becomes the port name, so no action is left
             // and the mode falls back to the console.
             EXPECT_EQ(o.port, "--status");
         }},
        {{"--run", "job.gcode", "--port", "p", "--timeout", "007"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::run);
             EXPECT_EQ(o.input, "job.gcode");
             // Another base-ten reading with leading zeros: "007" gives 7.
             EXPECT_EQ(o.timeout, 7u);
             // No --baud was given, so the default of the record remains.
             EXPECT_EQ(o.baud, 115200u);
         }},
        {{"--prepare", "rough.gcode", "--finish", "finish.gcode", "--output", "job.gcode", "--tool1-slot", "A",
          "--tool2-slot", "B"},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::prepare);
             EXPECT_EQ(o.input, "rough.gcode");
             EXPECT_EQ(o.finish, "finish.gcode");
             EXPECT_EQ(o.output, "job.gcode");
             EXPECT_EQ(o.tools.first_tool_slot, "A");
             EXPECT_EQ(o.tools.second_tool_slot, "B");
             // The tool identity stays unset here. It belongs to the other preparation mode, and a
             // line with both --finish and --tool-id is refused.
             EXPECT_FALSE(o.tool_id);
         }},
        {{"--prepare", "raw.gcode", "--output", "job.gcode", "--tool-id", "2", "--tool2-slot", "B"},
         [](const Options& o) { EXPECT_EQ(o.tool_id, 2); }},
        {{"--compensate", "raw.gcode", "--level-map", "surface.map", "--output", "leveled.gcode", "--initial-x", "1e2",
          "--initial-y", "-2.5", "--initial-z", " 5", "--reference-z", "0.25 "},
         [](const Options& o) {
             EXPECT_EQ(o.mode, Mode::compensate);
             EXPECT_EQ(o.level_map, "surface.map");
             // The expected numbers are exactly representable in binary, so plain equality is
             // enough: "1e2" is 100 and "-2.5" is not mistaken for an option despite its dash.
             EXPECT_EQ(o.leveling.initial_x, 100.0);
             EXPECT_EQ(o.leveling.initial_y, -2.5);
             // Decimal values may have blanks around them, here " 5" and "0.25 ". Unsigned values
             // may not: " 9600" is refused as a baud rate.
             EXPECT_EQ(o.leveling.initial_z, 5.0);
             EXPECT_EQ(o.leveling.reference_z, 0.25);
             // Never changed from the command line.
             EXPECT_EQ(o.leveling.travel_z, 3.0);
             EXPECT_TRUE(o.leveling.travel_z_enabled);
             EXPECT_EQ(o.leveling.max_segment_length, 0.0);
             // Together with the three lines above, this holds the leveling values that no option
             // sets, so a changed default shows up here.
             EXPECT_EQ(o.leveling.max_output_lines, 1'000'000u);
         }},
    };
    for (const Accepted& accepted : cases) {
        // Declared outside the lambda, which fills it by reference, so that the record is still
        // there for the check once the parse has succeeded.
        Options options;
        // ASSERT ends the test at a refused line, because the check would otherwise run on a
        // default record and report misleading differences.
        ASSERT_EQ(thrown_message<std::invalid_argument>([&] { options = parse(accepted.arguments); }),
                  "<no exception>")
            << joined(accepted.arguments);
        accepted.check(options);
    }
}

// Looks at a record that no parser has touched. The parser starts from rules of its own for the
// mode, so these defaults are not the same as the result of an empty command line.
TEST(ParseOptions, DefaultsOfAnEmptyRecord) {
    const Options options;
    // A fresh record says console, whereas parsing no arguments gives serve; the parser has to
    // make that change itself.
    EXPECT_EQ(options.mode, Mode::console);
    EXPECT_EQ(options.baud, 115200u);
    EXPECT_FALSE(options.tool_id);
    EXPECT_FALSE(options.timeout);
    // The smallest grid that the scan check accepts, 2 by 2 points, so the default plan is valid
    // as it stands.
    EXPECT_EQ(options.scan.rows, 2u);
    EXPECT_EQ(options.scan.columns, 2u);
    EXPECT_EQ(options.scan.min_x, 0.0);
    EXPECT_EQ(options.scan.min_y, 0.0);
    EXPECT_EQ(options.scan.x_step, 10.0);
    EXPECT_EQ(options.scan.y_step, 10.0);
    EXPECT_EQ(options.scan.safe_height, 5.0);
    EXPECT_EQ(options.scan.depth, 10.0);
    EXPECT_EQ(options.scan.feed, 100.0);
    EXPECT_FALSE(options.scan.first_contact);
}

// Gives each scan option a value that differs from its default, so a value that was dropped or
// stored in the wrong field cannot go unnoticed.
TEST(ParseOptions, ScanLevelReadsItsGridAndProbingValues) {
    const TempDir dir;
    // The path lies in a directory that exists, as the map-output check demands. The file itself
    // is not created by this test.
    const std::string map = (dir / "surface.map").string();
    // The six values after --scan-level are taken by position: rows, columns, minimum X, minimum
    // Y, X step, Y step. The negative minimum is read as a value and not as an option.
    const Options options = parse({"--port", "p", "--scan-level", "100", "100", "-5", "2.5", "0.5", "0.25", "--depth",
                                   "3", "--feed", "250", "--safe-height", "7", "--first-contact", "--map-output", map});
    EXPECT_EQ(options.mode, Mode::scan_level);
    EXPECT_EQ(options.scan.rows, 100u);  // 10,000 points: the limit itself passes
    EXPECT_EQ(options.scan.columns, 100u);
    EXPECT_EQ(options.scan.min_x, -5.0);
    EXPECT_EQ(options.scan.min_y, 2.5);
    EXPECT_EQ(options.scan.x_step, 0.5);
    EXPECT_EQ(options.scan.y_step, 0.25);
    EXPECT_EQ(options.scan.depth, 3.0);
    EXPECT_EQ(options.scan.feed, 250.0);
    EXPECT_EQ(options.scan.safe_height, 7.0);
    EXPECT_TRUE(options.scan.first_contact);
    EXPECT_EQ(options.map_output, map);

    // The scan is a machine action: it needs a port, checked after the plan.
    EXPECT_EQ(refusal({"--scan-level", "2", "2", "0", "0", "1", "1", "--map-output", map}),
              "Machine control requires --port COMn");
}

// Fixes the rules for a map path: it needs a file name, and its parent must be an existing
// directory. The file may or may not exist already.
TEST(ValidateMapOutput, NeedsAFileNameInAnExistingDirectory) {
    const TempDir dir;
    const std::string place = "Map output must name a file in an existing directory";
    // Turns the check into a string, the refusal text or "<no exception>", so good and bad paths
    // are compared in the same way.
    const auto message = [](const std::filesystem::path& path) {
        return thrown_message<std::invalid_argument>([&] { validate_map_output(path); });
    };
    EXPECT_EQ(message(""), "A map output file is required");
    // A directory itself is no file name, even though its parent exists.
    EXPECT_EQ(message(dir.path()), place);
    // Appending an empty path adds a trailing separator, which leaves the path with an empty file
    // name.
    EXPECT_EQ(message(dir.path() / ""), place);
    // The parent directory "missing" does not exist, and the check has to refuse that instead of
    // accepting a path that could not be opened for writing.
    EXPECT_EQ(message(dir / "missing/surface.map"), place);
    // Creates a regular file to serve as the parent in the next check: that parent exists but is
    // no directory, so testing for existence alone would not be enough.
    palvorin::test::write_file(dir / "plain", "x");
    EXPECT_EQ(message(dir / "plain/surface.map"), place);
    EXPECT_EQ(message(dir / "surface.map"), "<no exception>");
    // A file that is already there is accepted, so a scan may name the map of an earlier one.
    palvorin::test::write_file(dir / "existing.map", "old");
    EXPECT_EQ(message(dir / "existing.map"), "<no exception>");
    // A relative name is taken from the working directory.
    EXPECT_EQ(message("surface.map"), "<no exception>");
}

// Tests the limits on both sides by changing a valid plan in one place at a time, mostly. Where
// both the scan bounds and the map geometry could object, the expected text tells which check
// spoke.
TEST(ValidateScan, BoundsOfTheGridAndTheProbingValues) {
    const std::string bounds =
        "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height";
    const auto message = [](const std::function<void(LevelScanPlan&)>& change) {
        // Each case starts from a fresh default plan, so changes do not add up from case to case.
        LevelScanPlan plan = palvorin::driver::default_scan_plan();
        change(plan);
        return thrown_message<std::invalid_argument>([&] { validate_scan(plan); });
    };
    // The limit is on the product of rows and columns: 4 x 2,500 is exactly 10,000 and passes, 2 x
    // 5,001 is 10,002 and fails. The untouched plan passes, so it has at least 2 columns, and
    // 10,001 rows then give at least 20,002 points. Depth and safe height may reach 1,000 and feed
    // 100,000, the limits included. NaN fails its bounds, while an infinite minimum or a negative
    // step is left to the grid check.
    const std::vector<std::pair<std::function<void(LevelScanPlan&)>, std::string>> cases = {
        {[](LevelScanPlan&) {}, "<no exception>"},
        {[](LevelScanPlan& p) { p.columns = 1; }, bounds},
        {[](LevelScanPlan& p) { p.rows = 10'001; }, bounds},
        {[](LevelScanPlan& p) { p.rows = 2; p.columns = 5'001; }, bounds},
        {[](LevelScanPlan& p) { p.rows = 4; p.columns = 2'500; }, "<no exception>"},
        {[](LevelScanPlan& p) { p.depth = 1'000.0; p.feed = 100'000.0; p.safe_height = 1'000.0; }, "<no exception>"},
        {[](LevelScanPlan& p) { p.depth = 1'000.5; }, bounds},
        {[](LevelScanPlan& p) { p.feed = std::numeric_limits<double>::quiet_NaN(); }, bounds},
        {[](LevelScanPlan& p) { p.safe_height = 0.0; }, bounds},
        {[](LevelScanPlan& p) { p.min_x = std::numeric_limits<double>::infinity(); },
         "Level map must be a finite complete rectangular grid"},
        {[](LevelScanPlan& p) { p.y_step = -1.0; }, "Level map must be a finite complete rectangular grid"},
    };
    // The index is printed because a change function has no readable form of its own.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(message(cases[i].first), cases[i].second) << "case " << i;
}

// Checks the two number readers alone. The second argument is the name that opens the message,
// which is how the options get texts such as "Baud rate must be an unsigned integer".
TEST(ParseValues, UnsignedAndNumberRules) {
    EXPECT_EQ(parse_unsigned("0", "N"), 0u);
    // The limit applies to the value and not to the number of digits: 21 digits with leading zeros
    // still give 4294967295, the largest 32-bit value.
    EXPECT_EQ(parse_unsigned("000000000004294967295", "N"), 4294967295u);
    // Signs are refused even where the value would fit, as in "-0", and so are blanks and
    // exponents. 4294967296 is one above the limit, and the last entry would overflow 64 bits as
    // well, so the reader must notice overflow instead of wrapping around.
    for (const char* bad : {"", "+1", "-0", " 1", "1 ", "1e3", "4294967296", "99999999999999999999999"}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { parse_unsigned(bad, "Count"); }),
                  "Count must be an unsigned integer")
            << "'" << bad << "'";
    }
    // Decimal numbers are read more freely than unsigned ones: either sign, an exponent, a missing
    // leading zero and blanks around the number, tabs included, are accepted.
    EXPECT_EQ(parse_number("-0.5", "V"), -0.5);
    EXPECT_EQ(parse_number("+2", "V"), 2.0);
    EXPECT_EQ(parse_number("1e2", "V"), 100.0);
    EXPECT_EQ(parse_number(" 3 \t", "V"), 3.0);
    EXPECT_EQ(parse_number(".5", "V"), 0.5);
    // The whole text has to be one finite number. "1e309" is too large for a double, "1,5" and
    // "1x" leave characters over, and "1 2" shows that blanks are allowed around a number but not
    // inside it.
    for (const char* bad : {"", " ", "nan", "inf", "-inf", "1e309", "1x", "1 2", "1,5", "x1", "--1"}) {
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { parse_number(bad, "Value"); }),
                  "Value must be a finite number")
            << "'" << bad << "'";
    }
}

}  // namespace

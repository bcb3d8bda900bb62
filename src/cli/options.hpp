#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gcode/level_compensation.hpp"
#include "gcode/tool_magazine_job.hpp"
#include "session/level_scan_plan.hpp"

namespace palvorin::driver {

// The one action a run of palvorin-driver performs.
enum class Mode : std::int32_t {
    console,  // no action option, but other arguments
    serve,    // "--serve", or no argument at all
    help,
    version,
    list_ports,
    status,
    command,
    run,
    prepare,
    compensate,
    scan_level,
};

// The scan plan a level scan starts from when only "--scan-level" is given.
LevelScanPlan default_scan_plan();

// The parsed command line.
struct Options {
    Mode mode = Mode::console;
    std::string port;                      // as typed; checked when the port is opened
    std::uint32_t baud = 115200;
    std::string command;                   // "--command"
    std::string input;                     // "--run", "--prepare" or "--compensate"
    std::string output;                    // "--output"
    std::string finish;                    // "--finish": second body of a two-tool job
    ToolMagazineConfiguration tools;       // "--tool1-slot", "--tool2-slot"
    std::optional<std::int32_t> tool_id;   // "--tool-id": 1 or 2
    std::optional<std::uint64_t> timeout;  // "--timeout", whole seconds
    LevelScanPlan scan = default_scan_plan();
    std::string map_output;                // "--map-output"
    std::string level_map;                 // "--level-map"
    LevelingOptions leveling;              // "--initial-x/y/z", "--reference-z"
};

// Messages of the option parser (std::invalid_argument).
inline constexpr const char* kRepeatedOptionMessage = "Repeated option: ";
inline constexpr const char* kUnknownOptionMessage = "Unknown option: ";
inline constexpr const char* kMissingValueMessage = "Missing value for ";
inline constexpr const char* kEmptyValueMessage = "Empty value for ";
inline constexpr const char* kOneActionMessage = "Choose exactly one action";
inline constexpr const char* kUnsignedSuffix = " must be an unsigned integer";
inline constexpr const char* kFiniteSuffix = " must be a finite number";
inline constexpr const char* kBaudPositiveMessage = "Baud rate must be positive";
inline constexpr const char* kTimeoutPositiveMessage = "Timeout must be positive";
inline constexpr const char* kScanOptionsMessage = "Scan parameters require --scan-level";
inline constexpr const char* kLevelOptionsMessage = "Level map/position parameters require --compensate";
inline constexpr const char* kOutputOptionMessage = "--output requires --prepare or --compensate";
inline constexpr const char* kPrepareOptionsMessage =
    "Output, finishing and tool-selection options require --prepare";
inline constexpr const char* kPrepareFilesMessage = "--prepare requires an input file and --output file";
inline constexpr const char* kPrepareSerialMessage =
    "--prepare is a file-only action; serial options do not apply";
inline constexpr const char* kPrepareModesMessage = "--finish and --tool-id select different preparation modes";
inline constexpr const char* kCompensateFilesMessage =
    "--compensate requires --output, --level-map, --initial-x/y/z and --reference-z";
inline constexpr const char* kCompensateSerialMessage =
    "--compensate is a file-only action; serial options do not apply";
inline constexpr const char* kNoExtraOptionsMessage = "This action takes no additional options";
inline constexpr const char* kServePortMessage =
    "WebSocket clients select the port and baud with the connect action";
inline constexpr const char* kPortRequiredMessage = "Machine control requires --port COMn";
inline constexpr const char* kScanPlanMessage =
    "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height";
inline constexpr const char* kMapOutputRequiredMessage = "A map output file is required";
inline constexpr const char* kMapOutputPlaceMessage = "Map output must name a file in an existing directory";

// Limits of a level-scan plan.
inline constexpr std::uint64_t kScanMinLines = 2;
inline constexpr std::uint64_t kScanMaxLines = 10'000;
inline constexpr std::uint64_t kScanMaxPoints = 10'000;
inline constexpr double kScanMaxDepth = 1'000.0;
inline constexpr double kScanMaxFeed = 100'000.0;
inline constexpr double kScanMaxSafeHeight = 1'000.0;

// Reads the argument vector (argv[0] is the program). Throws
// std::invalid_argument with one of the messages above, or with the level
// map's own geometry message for a scan grid it refuses. Touches no file or
// device, except that a level scan checks its map output's directory.
Options parse_options(int argc, const char* const* argv);

// Decimal digits only (leading zeros allowed), fitting in 32 bits; otherwise
// std::invalid_argument(label + kUnsignedSuffix).
std::uint32_t parse_unsigned(std::string_view text, std::string_view label);

// A finite number read by stream extraction in the classic locale, followed
// by nothing but white space; otherwise std::invalid_argument(label + kFiniteSuffix).
double parse_number(std::string_view text, std::string_view label);

// The plan's grid and probing values are within bounds and form a level map.
void validate_scan(const LevelScanPlan& plan);

// The path names a file (not a directory) in an existing directory.
void validate_map_output(const std::filesystem::path& path);

}  // namespace palvorin::driver

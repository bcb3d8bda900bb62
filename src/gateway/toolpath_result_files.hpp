#pragma once

#include "cloud/toolpath_service.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace palvorin::driver {

// A tool configuration that asks for a paired inlay ("operation" "v_inlay"
// with "inlaySide" "both").
bool paired_inlay(const nlohmann::json& tool_config);

// The prepared program lines of a generated body; "Empty G-code output" for
// an empty one, normalize_gcode's refusals otherwise.
std::vector<std::string> normalize_body(std::string_view text);

// normalize_body's checks without its list: a body of millions of lines
// gets no string for each of them. `visit` sees each prepared line.
void check_body(std::string_view text, const std::function<void(std::string_view)>& visit = {});

// The cutter identity of a result file's type (1 roughing, 2 finishing) and
// the inlay side its binary message names.
int file_identity(const std::string& file_type);
std::uint8_t file_side(const std::string& file_type);

// A file of a result before it is written: the body it came from and its
// cutter identity.
struct PendingResultFile {
    std::string text;
    bool checked = false;  // the text passed normalize_body as it is
    int identity = 1;
};

// Why the outputs of a toolpath result are refused.
inline constexpr const char* kInvalidOutputCount = "Invalid number of toolpath outputs";
inline constexpr const char* kInvalidCutter = "Toolpath output has invalid cutter identity";
inline constexpr const char* kInvalidSide = "Toolpath output has invalid inlay side";
inline constexpr const char* kFileTypeDisagrees = "Toolpath fileType disagrees with its cutter identity";
inline constexpr const char* kDuplicateCutter = "Duplicate cutter identity in toolpath outputs";
inline constexpr const char* kOutputNotUtf8 = "Generated G-code is not valid UTF-8";
inline constexpr const char* kEmptyOutput = "Empty G-code output";
inline constexpr const char* kFirmwareCommands = "Cloud machining body contains firmware control commands";

// Checks the outputs of a result and composes the files to store, by file
// type ("roughing", "finishing", or "female/..." and "male/..." for a paired
// inlay; one composed job with a tool magazine). Takes the outputs' bodies.
std::map<std::string, PendingResultFile> result_files(std::vector<ToolpathOutput>& outputs,
                                                      const nlohmann::json& tool_config);

}  // namespace palvorin::driver

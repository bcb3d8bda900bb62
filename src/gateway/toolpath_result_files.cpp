/*
 * Turns the outputs of a toolpath generation into the files to be kept, keyed by file type.
 * result_files checks each output and collects the bodies by side and cutter, then either composes
 * a single tool-magazine program or names the bodies one by one. paired_inlay decides which set of
 * rules applies, and check_body and normalize_body share one line limit. The outputs are consumed:
 * their text is moved out as they pass.
 */
#include "gateway/toolpath_result_files.hpp"

#include "base/utf8_validator.hpp"
#include "gateway/binary_result.hpp"
#include "gcode/program_normalization.hpp"
#include "gcode/tool_magazine_job.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace palvorin::driver {

namespace {

// Generated programs are prepared for GRBL's 128-byte line buffer.
constexpr std::size_t kProgramWindow = 127;

}  // namespace

bool paired_inlay(const nlohmann::json& tool_config) {
    if (!tool_config.is_object()) return false;
    const auto operation = tool_config.find("operation");
    const auto side = tool_config.find("inlaySide");
    return operation != tool_config.end() && side != tool_config.end() && *operation == "v_inlay" && *side == "both";
}

std::vector<std::string> normalize_body(std::string_view text) {
    if (text.empty()) throw std::invalid_argument(kEmptyOutput);
    return normalize_gcode(text, kProgramWindow);
}

void check_body(std::string_view text, const std::function<void(std::string_view)>& visit) {
    if (text.empty()) throw std::invalid_argument(kEmptyOutput);
    check_gcode(text, kProgramWindow, visit);
}

// "finishing" and "female/finishing" give 2; anything else, "gcode" included, gives 1.
int file_identity(const std::string& file_type) { return file_type.ends_with("finishing") ? 2 : 1; }

// Without a slash there is no side; with one, every prefix but "female/" counts as male.
std::uint8_t file_side(const std::string& file_type) {
    if (file_type.find('/') == std::string::npos) return kNoInlaySide;
    return file_type.starts_with("female/") ? kFemaleSide : kMaleSide;
}

std::map<std::string, PendingResultFile> result_files(std::vector<ToolpathOutput>& outputs,
                                                      const nlohmann::json& tool_config) {
    const bool paired = paired_inlay(tool_config);
    // Two sides and two cutters make four keys, and duplicates are refused below, so a paired
    // result that passes has each combination exactly once.
    if (paired ? outputs.size() != 4 : (outputs.empty() || outputs.size() > 2)) {
        throw std::invalid_argument(kInvalidOutputCount);
    }
    // Bodies by (side, identity): "" before "female" before "male".
    std::map<std::pair<std::string, int>, PendingResultFile> bodies;
    for (ToolpathOutput& output : outputs) {
        if (output.toolId != 1 && output.toolId != 2) throw std::invalid_argument(kInvalidCutter);
        if (paired ? output.side != "female" && output.side != "male" : !output.side.empty()) {
            throw std::invalid_argument(kInvalidSide);
        }
        const char* expected = output.toolId == 1 ? "roughing" : "finishing";
        if (output.fileType != expected && (paired || output.fileType != "gcode")) {
            throw std::invalid_argument(kFileTypeDisagrees);
        }
        const std::pair<std::string, int> key{output.side, output.toolId};
        if (bodies.contains(key)) throw std::invalid_argument(kDuplicateCutter);
        if (!strict_utf8(output.content)) throw std::invalid_argument(kOutputNotUtf8);
        bool firmware = false;
        // The flag is carried across lines, so a single line starting with $ refuses the whole
        // output.
        check_body(output.content, [&firmware](std::string_view line) { firmware = firmware || line.starts_with('$'); });
        if (firmware) throw std::invalid_argument(kFirmwareCommands);
        PendingResultFile& pending = bodies[key];
        pending.text = std::move(output.content);
        pending.checked = true;
        pending.identity = output.toolId;
    }
    outputs.clear();

    const auto magazine = tool_config.find("toolMagazine");
    const bool with_magazine = magazine != tool_config.end() && !magazine->is_null();
    // Keys sort by side, then cutter, so an unpaired result with both cutters starts at 1 and
    // gives "roughing". It is read here because bodies is cleared before the name is used.
    const std::string first_type = bodies.begin()->first.second == 1 ? "roughing" : "finishing";
    std::map<std::string, PendingResultFile> files;
    if (with_magazine) {
        ToolMagazineConfiguration slots;
        if (magazine->is_object()) {
            slots.first_tool_slot = magazine->value("firstToolSlot", std::string());
            slots.second_tool_slot = magazine->value("secondToolSlot", std::string());
        }
        PendingResultFile composed;
        // Two bodies can only be an unpaired result, with an empty side and the distinct cutters 1
        // and 2, so both at() calls find their key.
        if (bodies.size() == 2) {
            composed.text = compose_dual(bodies.at({"", 1}).text, bodies.at({"", 2}).text, slots);
        } else {
            composed.identity = bodies.begin()->first.second;
            composed.text = compose_selected(bodies.begin()->second.text, slots, composed.identity);
        }
        bodies.clear();
        files.emplace(first_type, std::move(composed));
    } else {
        for (auto& [key, pending] : bodies) {
            // The name comes from the cutter, not from the output's own type: a "gcode" output of
            // cutter 1 is filed as "roughing", and a paired one as, say, "female/roughing".
            const std::string type = (paired ? key.first + "/" : std::string()) +
                                     (key.second == 1 ? "roughing" : "finishing");
            files.emplace(type, std::move(pending));
        }
        bodies.clear();
    }
    return files;
}

}  // namespace palvorin::driver

/*
 * Builds the one-line JSON comment that describes a job. The tool configuration decides between
 * CNC and laser; the G-code text is scanned for the work size and, for CNC only, again for the cut
 * depth. The remaining values come from the configuration or the laser summary. Bad or absent
 * bounds do not fail the header: they become a size of 0 x 0.
 */
#include "gcode/job_info_header.hpp"

#include "base/number_scan.hpp"
#include "gcode/laser_summary.hpp"
#include "base/parse_decimal.hpp"
#include "base/trim_space.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace palvorin::driver {
namespace {

using nlohmann::json;
using laser_json::field;
using laser_json::number;

constexpr std::string_view kPrefix = "; JOB:";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBoundsWord = "bounds";
// Range of a 32-bit signed integer. The spindle speed is clamped to it before the cast, because
// converting a double outside the range is undefined.
constexpr double kMinSpindle = -2'147'483'648.0;
constexpr double kMaxSpindle = 2'147'483'647.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Calls `visit` with every line of `text`, split at each character for
// which `is_break` holds.
template <typename IsBreak, typename Visit>
void for_each_line(std::string_view text, IsBreak is_break, Visit visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_break(text[i])) continue;
        visit(text.substr(start, i - start));
        start = i + 1;
    }
    // The piece after the last break is visited too, so a text without a final line end loses
    // nothing; an empty text gives one empty line.
    visit(text.substr(start));
}

// Text after the last "; bounds" comment (any letter case, the word not
// running on into a letter, digit or '_').
std::optional<std::string_view> last_bounds_text(std::string_view gcode) {
    std::optional<std::string_view> bounds;
    for_each_line(gcode, [](char c) { return c == '\n' || c == '\r'; }, [&](std::string_view line) {
        line = trim_space(line);
        if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line = trim_space(line.substr(kByteOrderMark.size()));
        if (line.empty() || line.front() != ';') return;
        const std::string_view comment = trim_space(line.substr(1));
        if (comment.size() < kBoundsWord.size()) return;
        for (std::size_t i = 0; i < kBoundsWord.size(); ++i) {
            const char c = comment[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kBoundsWord[i]) return;
        }
        if (comment.size() > kBoundsWord.size() && is_word_char(comment[kBoundsWord.size()])) return;
        // Each match replaces the one before, so a malformed last comment hides an earlier good
        // one and the size becomes 0 x 0.
        bounds = trim_space(comment.substr(kBoundsWord.size()));
    });
    return bounds;
}

// Rounds halves up; fma rounds the product and the sum once, not twice.
double round_to_hundredths(double value) { return std::floor(std::fma(value, 100, 0.5)) / 100; }

// Work width and height from "; Bounds: minX minY maxX maxY", else 0 x 0.
std::pair<double, double> work_size(std::string_view gcode) {
    const auto bounds = last_bounds_text(gcode);
    if (!bounds || bounds->empty() || bounds->front() != ':') return {0, 0};
    std::vector<double> values;
    bool valid = true;
    std::string_view rest = bounds->substr(1);
    while (valid) {
        while (!rest.empty() && IsClassicSpace(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t end = 0;
        while (end < rest.size() && !IsClassicSpace(rest[end])) ++end;
        const char* last = rest.data() + end;
        double value = 0;
        const auto parsed = parse_signed_decimal(rest.data(), last, value);
        rest.remove_prefix(end);
        // A fifth number or a word that is not wholly a number spoils the whole line.
        if (parsed.ec != std::errc{} || parsed.ptr != last || values.size() == 4) {
            valid = false;
        } else {
            values.push_back(value);
        }
    }
    // Minimum may not exceed maximum on either axis. "; Bounds: 0 0 10.126 5" gives 10.13 x 5.
    if (!valid || values.size() != 4 || values[0] > values[2] || values[1] > values[3]) return {0, 0};
    return {round_to_hundredths(values[2] - values[0]), round_to_hundredths(values[3] - values[1])};
}

// Deepest cut of the G1 lines (G10 to G19 included by the prefix test).
double cut_depth(std::string_view gcode) {
    // Starts at 0, so Z values above zero do not count and a program without cuts has depth 0.
    double lowest = 0;
    for_each_line(gcode, [](char c) { return c == '\n'; }, [&](std::string_view line) {
        line = trim_space(line);
        if (line.substr(0, 2) != "G1") return;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != 'Z' || (i > 0 && is_word_char(line[i - 1]))) continue;
            std::size_t end = i + 1;
            if (end < line.size() && line[end] == '-') ++end;
            const std::size_t digits_start = end;
            while (end < line.size() && is_digit(line[end])) ++end;
            // At least one digit must follow the optional minus, so "Z.5" is passed over; "Z-2."
            // is read as -2.
            if (end == digits_start) continue;
            if (end + 1 < line.size() && line[end] == '.' && is_digit(line[end + 1])) {
                end += 2;
                while (end < line.size() && is_digit(line[end])) ++end;
            }
            double value = 0;
            if (parse_decimal(line.data() + i + 1, line.data() + end, value).ec == std::errc{}) {
                lowest = std::min(lowest, value);
            }
        }
    });
    // The sign is dropped and two decimals are kept: -3.256 becomes 3.26.
    return std::floor(std::fabs(lowest) * 100 + 0.5) / 100;
}

std::string tool_text(const json& config, int identity) {
    std::string tool = laser_json::text(field(config, identity == 2 ? "secondToolName" : "firstToolName"));
    // Only identities other than 2 fall back to the plain "tool" field. If no name is found, a
    // positive diameter of 3.175 gives "3.175mm".
    if (identity != 2 && tool.empty()) tool = laser_json::text(field(config, "tool"));
    if (tool.empty()) {
        const double diameter = number(field(config, identity == 2 ? "secondToolDiameter" : "firstToolDiameter"), 0);
        if (diameter > 0) tool = json(diameter).dump() + "mm";
    }
    return tool;
}

}  // namespace

std::string build_job_info_header(std::string_view gcode, const json& tool_config, int identity,
                                  const json& laser_summary) {
    const bool cnc = number(field(tool_config, "firstToolDiameter"), 0) > 0 ||
                     number(field(tool_config, "secondToolDiameter"), 0) > 0;
    const auto [width, height] = work_size(gcode);
    json header{{"mode", cnc ? "cnc" : "laser"}, {"x", width}, {"y", height}};
    const std::string material = laser_json::text(field(tool_config, "material"));
    if (!material.empty()) header["material"] = material;
    if (cnc) {
        header["z"] = cut_depth(gcode);
        const std::string tool = tool_text(tool_config, identity);
        if (!tool.empty()) header["tool"] = tool;
        const double spindle = std::clamp(number(field(tool_config, "spindleSpeed"), 0), kMinSpindle, kMaxSpindle);
        header["spindle_speed"] = static_cast<std::int32_t>(spindle);
        header["feed_rate"] = number(field(tool_config, "feedRate"), 0);
        header["z_feed_rate"] = number(field(tool_config, "zFeedRate"), 0);
        header["depth_per_pass"] = number(field(tool_config, "depthPerPass"), 0);
    } else if (laser_summary.is_object()) {
        // Summary entries are written last, so a key such as "x" in the summary replaces the value
        // set above.
        for (const auto& [key, value] : laser_summary.items()) header[key] = value;
    } else {
        header["parameter_mode"] = "unknown";
    }
    // Indent -1 keeps the JSON on one line and line breaks inside strings are escaped, so the
    // header stays a single comment. Invalid UTF-8 is replaced; the default handler would throw.
    return std::string(kPrefix) + header.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace palvorin::driver

/*
 * Splits one status line into state and fields and fills a StatusReport, or gives an empty result.
 * parse_status_report() checks the frame first, then walks the fields between bars, handing the
 * coordinate lists to parse_position(), which reads each number with read_axis(). A failure in
 * either helper travels up as an empty result, so a caller never sees a half-filled report.
 */
#include "session/status_report_parser.hpp"

#include <cmath>
#include <vector>

#include "gcode/parse_decimal.hpp"
#include "session/protocol_text.hpp"

namespace palvorin::driver {
namespace {

constexpr std::size_t kMinimumAxes = 3;

// One axis value: an optional '+' (not before another sign), then a number
// parse_decimal reads whole, finite.
bool read_axis(std::string_view text, double& value) {
    if (text.empty()) return false;
    const char* const last = text.data() + text.size();
    const DecimalParseResult parsed = parse_signed_decimal(text.data(), last, value);
    // Comparing the end pointer refuses trailing text: "1.5mm" stops at the "m" and fails.
    return parsed.ec == std::errc{} && parsed.ptr == last && std::isfinite(value);
}

// One comma-separated axis list; any number of trailing commas closes it.
std::optional<PositionReport> parse_position(CoordinateBasis basis, std::string_view value) {
    value = trim_protocol_blanks(value);
    if (value.empty()) return std::nullopt;
    // Blanks are trimmed again after each comma, so "1,2,3, ," shrinks to "1,2,3". The emptiness
    // test inside the loop must stay, because back() on an empty view is undefined.
    while (value.back() == ',') {
        value = trim_protocol_blanks(value.substr(0, value.size() - 1));
        if (value.empty()) return std::nullopt;
    }
    PositionReport report{basis, {}};
    report.axes.reserve(4);
    for (;;) {
        const std::size_t comma = value.find(',');
        double axis = 0.0;
        // Without a comma, find() gives npos and substr() takes the whole remainder as the last
        // axis. An inner gap such as "1,,3" reaches read_axis() as empty text and refuses the
        // list.
        if (!read_axis(trim_protocol_blanks(value.substr(0, comma)), axis)) return std::nullopt;
        report.axes.push_back(axis);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (report.axes.size() < kMinimumAxes) return std::nullopt;
    return report;
}

bool forbidden_in_content(char c) { return c == '\n' || c == '\r' || c == '<' || c == '>' || c == '\0'; }

}  // namespace

std::optional<StatusReport> parse_status_report(std::string_view line) {
    // The shortest accepted line is three bytes, such as "<I>". The size test comes first because
    // front() and back() need a non-empty view.
    if (line.size() < 3 || line.size() > kMaxStatusReportBytes || line.front() != '<' || line.back() != '>') {
        return std::nullopt;
    }
    const std::string_view content = line.substr(1, line.size() - 2);
    for (const char c : content) {
        // An inner bracket or line break means that two reports ran together or one was cut, so
        // neither is read.
        if (forbidden_in_content(c)) return std::nullopt;
    }
    const std::size_t first_bar = content.find('|');
    const std::string_view state = content.substr(0, first_bar);
    if (state.empty()) return std::nullopt;

    StatusReport report;
    report.state.assign(state);
    // A state with no fields is a complete report; its optional members stay empty.
    if (first_bar == std::string_view::npos) return report;

    std::string_view rest = content.substr(first_bar + 1);
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        const std::string_view field = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        // Doubled or trailing bars leave empty fields, which are skipped rather than refused.
        if (field.empty()) continue;
        const std::size_t colon = field.find(':');
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
        if (name == "TC") {
            // The size test guards value[0]: "TC" without a colon, or "TC:", has an empty value
            // and is refused here.
            if (report.tool_change || value.size() != 1 || (value[0] != '0' && value[0] != '1')) {
                return std::nullopt;
            }
            report.tool_change = value[0] == '1';
        } else if (name == "WCO") {
            if (report.work_offset) return std::nullopt;
            std::optional<PositionReport> offset = parse_position(CoordinateBasis::Work, value);
            if (!offset) return std::nullopt;
            // Only the axes are kept; the basis passed to parse_position() plays no part in an
            // offset.
            report.work_offset = std::move(offset->axes);
        } else if (name == "MPos" || name == "WPos") {
            // Both names fill the same member, so this one test catches a repeated field as well
            // as a mix of the two.
            if (report.position) return std::nullopt;
            report.position = parse_position(name == "MPos" ? CoordinateBasis::Machine : CoordinateBasis::Work, value);
            if (!report.position) return std::nullopt;
        }
    }
    return report;
}

}  // namespace palvorin::driver

#include "controller/grbl_status_parser.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "base/number_scan.hpp"

namespace {

constexpr std::size_t kMinReportLength = 3;
constexpr std::size_t kMinReportedAxes = 3;

// The text after the first occurrence of `name` in the line, if any.
bool FindField(std::string_view line, std::string_view name, const char*& at) {
    const std::size_t pos = line.find(name);
    if (pos == std::string_view::npos) return false;
    at = line.data() + pos + name.size();
    return true;
}

// Scans a comma-separated list ("%f,%f,%f" or "%d,%d") into `out` one value
// at a time, stopping at the first mismatch; values read so far stay.
// Returns how many were read.
template <typename T>
int ScanList(const char* p, const char* end, T* const* out, int count,
             bool (*scan)(const char*&, const char*, T&)) {
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (p >= end || *p != ',') return i;
            ++p;
        }
        if (!scan(p, end, *out[i])) return i;
    }
    return count;
}

// to[i] = a[i] + sign * b[i] per axis in single precision; an axis whose
// result would not be finite keeps its value.
void Combine(float* to, const float* a, const float* b, float sign) {
    for (int i = 0; i < 3; ++i) {
        const float value = a[i] + sign * b[i];
        if (std::isfinite(value)) to[i] = value;
    }
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Strict reading of one position value: comma-separated finite decimals, at
// least three; a comma at the very end closes the list. `out` is replaced
// only on success.
bool ParseReportedPosition(std::string_view value, std::vector<double>& out) {
    std::vector<double> numbers;
    std::size_t start = 0;
    while (start < value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view element = TrimBlanks(value.substr(start, comma - start));
        double number = 0.0;
        if (element.empty() || !ParseWholeDouble(element, number)) return false;
        numbers.push_back(number);
        start = comma + 1;
    }
    if (numbers.size() < kMinReportedAxes) return false;
    out = std::move(numbers);
    return true;
}

// The value of the only field beginning with `prefix`; false when there is
// none or more than one.
bool OnlyField(const std::vector<std::string_view>& fields, std::string_view prefix, std::string_view& value) {
    int found = 0;
    for (const std::string_view field : fields) {
        if (field.substr(0, prefix.size()) == prefix) {
            value = field.substr(prefix.size());
            ++found;
        }
    }
    return found == 1;
}

}  // namespace

bool GrblStatusParser::IsStatusReport(const std::string& line) {
    if (line.size() < kMinReportLength) return false;
    if (line.front() != '<' || line.back() != '>') return false;
    if (line.find('<', 1) != std::string::npos) return false;
    if (line.find('>') != line.size() - 1) return false;
    if (line[1] == '|') return false;
    return line.find_first_of("\r\n") == std::string::npos;
}

bool GrblStatusParser::Apply(const std::string& line, GrblState& state) {
    if (line.empty() || line.front() != '<') return false;
    state.tool_change_reported = false;
    state.feed_reported = false;
    state.position_source.clear();
    state.reported_axes.clear();
    if (!IsStatusReport(line)) return false;

    const std::string_view text = line;
    const std::size_t first_bar = text.find('|');
    std::vector<std::string_view> fields;
    if (first_bar != std::string_view::npos) {
        std::string_view rest = text.substr(first_bar + 1, text.size() - first_bar - 2);
        while (true) {
            const std::size_t bar = rest.find('|');
            fields.push_back(rest.substr(0, bar));
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
    }

    std::string_view tc;
    if (OnlyField(fields, "TC:", tc) && tc.size() == 1 && (tc[0] == '0' || tc[0] == '1')) {
        state.tool_change_active = tc[0] == '1';
        state.tool_change_reported = true;
    }

    std::string_view position;
    if (OnlyField(fields, "MPos:", position) && ParseReportedPosition(position, state.reported_axes)) {
        state.position_source = "MPos";
    } else if (OnlyField(fields, "WPos:", position) && ParseReportedPosition(position, state.reported_axes)) {
        state.position_source = "WPos";
    }

    if (first_bar == std::string_view::npos) return true;
    state.state.assign(line, 1, first_bar - 1);
    // GRBL leaves the field out while every pin is clear.
    state.input_pins.clear();
    for (const std::string_view field : fields) {
        if (field.substr(0, 3) == "Pn:") {
            state.input_pins.assign(field.substr(3));
            break;
        }
    }

    const char* end = line.data() + line.size();
    const char* at = nullptr;
    float* const wco[3] = {&state.wco[0], &state.wco[1], &state.wco[2]};
    float* const mpos[3] = {&state.mpos[0], &state.mpos[1], &state.mpos[2]};
    float* const wpos[3] = {&state.wpos[0], &state.wpos[1], &state.wpos[2]};
    const bool has_wco = FindField(text, "WCO:", at);
    if (has_wco) ScanList(at, end, wco, 3, ScanFloat);
    if (FindField(text, "MPos:", at)) {
        ScanList(at, end, mpos, 3, ScanFloat);
        Combine(state.wpos, state.mpos, state.wco, -1.0f);
    } else if (FindField(text, "WPos:", at)) {
        ScanList(at, end, wpos, 3, ScanFloat);
        Combine(state.mpos, state.wpos, state.wco, 1.0f);
    } else if (has_wco) {
        Combine(state.wpos, state.mpos, state.wco, -1.0f);
    }

    int* const feed_speed[2] = {&state.feed, &state.spindle};
    if (FindField(text, "FS:", at)) {
        state.feed_reported = ScanList(at, end, feed_speed, 2, ScanInt) > 0;
    } else if (FindField(text, "F:", at)) {
        state.feed_reported = ScanList(at, end, feed_speed, 1, ScanInt) > 0;
    }
    int* const overrides[3] = {&state.feed_override, &state.rapid_override, &state.spindle_override};
    if (FindField(text, "Ov:", at)) ScanList(at, end, overrides, 3, ScanInt);
    return true;
}

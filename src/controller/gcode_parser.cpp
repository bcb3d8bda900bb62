#include "controller/gcode_parser.hpp"

#include <cmath>
#include <cstdint>
#include <streambuf>
#include <string_view>
#include <utility>

#include "base/number_scan.hpp"
#include "base/stop_point.hpp"

namespace {

// Bytes read from the stream at a time.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Chunks between two stop points (base/stop_point.hpp) of a parse on a
// worker: a mask, every 16th chunk (1 MiB).
constexpr std::size_t kStopPointChunks = 0xF;

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimPrepared(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
    while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
    return text;
}

// The line without comments, trimmed. A line without '(' and ';' is only
// trimmed and comes back as a view into itself; otherwise the text is built
// in `buffer` and the view points there.
std::string_view PrepareInto(std::string_view line, std::string& buffer) {
    std::size_t special = 0;
    while (special < line.size() && line[special] != '(' && line[special] != ';') ++special;
    if (special == line.size()) return TrimPrepared(line);

    buffer.assign(line.data(), special);
    int depth = 0;
    for (std::size_t i = special; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ';' && depth == 0) break;
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            buffer.push_back(c);
        }
    }
    return TrimPrepared(buffer);
}

// Distance-mode words of the line: reads each G word as the firmware does
// (blanks after the letter, leading zeros, an optional fraction); any G91
// makes `absolute` false, then any G90 makes it true. G90.1 and G91.1 select
// the arc-centre mode and leave the distance mode alone.
void ScanDistanceMode(std::string_view line, bool& absolute) {
    bool saw_g90 = false;
    bool saw_g91 = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (UpperAscii(line[i]) != 'G') continue;
        std::size_t j = i + 1;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        if (j >= line.size() || !IsDigit(line[j])) continue;
        long whole = 0;
        while (j < line.size() && IsDigit(line[j])) {
            if (whole < 1000) whole = whole * 10 + (line[j] - '0');
            ++j;
        }
        bool fraction_zero = true;
        if (j < line.size() && line[j] == '.') {
            ++j;
            while (j < line.size() && IsDigit(line[j])) {
                if (line[j] != '0') fraction_zero = false;
                ++j;
            }
        }
        if (fraction_zero && whole == 90) saw_g90 = true;
        if (fraction_zero && whole == 91) saw_g91 = true;
        i = j - 1;
    }
    if (saw_g91) absolute = false;
    if (saw_g90) absolute = true;
}

// The value after the first `letter` (either case) of the line, read as a
// float; false when there is no such letter or no readable number.
bool ReadAxisWord(std::string_view line, char letter, float& value) {
    const char lower = static_cast<char>(letter - 'A' + 'a');
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != letter && line[i] != lower) continue;
        const char* p = line.data() + i + 1;
        return ScanFloat(p, line.data() + line.size(), value);
    }
    return false;
}

// Moves the running coordinate by one word; a result that is not finite
// (accumulated relative moves beyond float range) is not taken.
bool Advance(float& coordinate, float value, bool absolute) {
    const float next = absolute ? value : coordinate + value;
    if (!std::isfinite(next)) return false;
    coordinate = next;
    return true;
}

class ProgramReader {
public:
    ProgramReader(bool skip_empty, bool prepare, const GCodeParser::LineSink& keep)
        : skip_empty_(skip_empty), prepare_(prepare), keep_(keep) {}

    void Line(std::string_view line, GCodeParser::ParseResult& result) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t first = 0;
        while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
        line.remove_prefix(first);
        if (skip_empty_ && line.empty()) return;
        if (prepare_) {
            line = PrepareInto(line, prepared_);
            if (line.empty() || line.front() == '%') return;
        }
        if (line.size() >= 3) ScanDistanceMode(line, absolute_);
        float value = 0.0f;
        bool moved = false;
        if (ReadAxisWord(line, 'X', value)) moved = Advance(x_, value, absolute_) || moved;
        if (ReadAxisWord(line, 'Y', value)) moved = Advance(y_, value, absolute_) || moved;
        if (moved) {
            if (x_ < result.min_x) result.min_x = x_;
            if (x_ > result.max_x) result.max_x = x_;
            if (y_ < result.min_y) result.min_y = y_;
            if (y_ > result.max_y) result.max_y = y_;
            result.has_bounds = true;
        }
        keep_(line);
    }

private:
    bool skip_empty_;
    bool prepare_;
    const GCodeParser::LineSink& keep_;
    bool absolute_ = true;
    float x_ = 0.0f;
    float y_ = 0.0f;
    std::string prepared_;
};

}  // namespace

std::string GCodeParser::PrepareCommand(const std::string& line) {
    std::string buffer;
    return std::string(PrepareInto(line, buffer));
}

GCodeParser::ParseResult GCodeParser::Parse(std::istream& input, bool skip_empty, bool prepare) {
    return Parse(input, skip_empty, prepare, JobLines());
}

GCodeParser::ParseResult GCodeParser::Parse(std::istream& input, bool skip_empty, bool prepare, JobLines lines) {
    // The kept text is never longer than what is left of the stream: when
    // that is known, the text buffer is reserved once instead of growing.
    // The buffer is asked directly, so that a stream that cannot seek keeps
    // its state.
    if (std::streambuf* buffer = input.rdbuf(); buffer != nullptr && input.good()) {
        const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
        if (here != std::streampos(-1)) {
            const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
            buffer->pubseekpos(here, std::ios::in);
            if (end != std::streampos(-1) && end > here) {
                const auto remaining = static_cast<std::uint64_t>(static_cast<std::streamoff>(end - here));
                if (remaining <= JobLines::kMaxTextBytes) lines.ReserveText(static_cast<std::size_t>(remaining));
            }
        }
    }
    ParseResult result = ParseEach(input, skip_empty, prepare, [&lines](std::string_view line) { lines.Append(line); });
    result.commands = std::move(lines);
    return result;
}

GCodeParser::ParseResult GCodeParser::ParseEach(std::istream& input, bool skip_empty, bool prepare,
                                                const LineSink& keep) {
    ParseResult result;
    ProgramReader reader(skip_empty, prepare, keep);
    std::string pending;
    std::string chunk(kReadChunkBytes, '\0');
    std::size_t chunks = 0;
    while (input) {
        if ((chunks++ & kStopPointChunks) == 0) palvorin::driver::stop_point();
        input.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::size_t got = static_cast<std::size_t>(input.gcount());
        if (got == 0) break;
        std::string_view data(chunk.data(), got);
        std::size_t newline = data.find('\n');
        if (!pending.empty() && newline != std::string_view::npos) {
            pending.append(data.substr(0, newline));
            reader.Line(pending, result);
            pending.clear();
            data.remove_prefix(newline + 1);
            newline = data.find('\n');
        }
        while (newline != std::string_view::npos) {
            reader.Line(data.substr(0, newline), result);
            data.remove_prefix(newline + 1);
            newline = data.find('\n');
        }
        pending.append(data);
    }
    if (!pending.empty()) reader.Line(pending, result);
    return result;
}

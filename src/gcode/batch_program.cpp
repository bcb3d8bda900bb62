#include "gcode/batch_program.hpp"

#include "base/decimal_text.hpp"
#include "base/stop_point.hpp"
#include "base/trim_space.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace palvorin::driver::batch {
namespace {

constexpr int kMinShiftedDecimals = 9;

// Ids and names on one comment line.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return std::string(trim_space(text));
}

std::string f6(double x) { return fixed_text(x, 6); }

bool is_setup_word(const Word& w) {
    return w.letter == 'G' && (counts_as(w.value, 17) || counts_as(w.value, 21) || counts_as(w.value, 90) ||
                               counts_as(w.value, 94));
}

// The word text `t` with its value moved by `offset`.
std::string shifted(std::string_view t, double value, double offset) {
    const auto point = t.find('.');
    const std::size_t decimals = point == std::string_view::npos ? 0 : t.size() - point - 1;
    std::string s = fixed_text(offset + value, static_cast<int>(std::max<std::size_t>(decimals, kMinShiftedDecimals)));
    const auto s_point = s.find('.');
    if (s_point != std::string::npos) {
        std::size_t end = s.size();
        while (end > s_point + 1 + decimals && s[end - 1] == '0') --end;
        if (end == s_point + 1) --end;
        s.erase(end);
    }
    const auto number_start = t.find_first_of("0123456789+-.");
    std::string word(t.substr(0, number_start));
    return word + s;
}

// The buffers one merge keeps across its lines.
struct LineBuffers {
    std::string code;
    std::vector<Word> words;
};

// transform's work on reused buffers: appends the line as it goes into the
// merged program to `out` and returns true, or returns false when it is left
// out. `executable` tells whether the appended line counts as executable.
bool append_line(std::string_view line, double dx, double dy, bool apply, LineBuffers& buffers, std::string& out,
                 bool& executable) {
    const std::string& code = buffers.code;
    std::vector<Word>& line_words = buffers.words;
    code_part(line, buffers.code);
    words(code, line_words, false);
    if (line_words.empty()) {
        if (code.empty() || code.front() != '$') return false;
        out += code;
        executable = false;
        return true;
    }
    const bool ends_program = std::any_of(line_words.begin(), line_words.end(), [](const Word& w) {
        return w.letter == 'M' && (counts_as(w.value, 2) || counts_as(w.value, 30));
    });
    if (ends_program || std::all_of(line_words.begin(), line_words.end(), is_setup_word)) return false;
    executable = is_executable(line_words);
    if (!apply) {
        out += code;
        return true;
    }

    // One pass from left to right gives what replacing from the last word to
    // the first gives, without moving the rest of a long line every time.
    const std::size_t start = out.size();
    std::size_t copied = 0;
    bool finite = true;
    for (const Word& w : line_words) {
        const double offset = w.letter == 'X' ? dx : w.letter == 'Y' ? dy : 0.0;
        if (offset == 0) continue;
        out.append(code, copied, w.position - copied);
        out += shifted(std::string_view(code).substr(w.position, w.length), w.value, offset);
        copied = w.position + w.length;
        finite = finite && std::isfinite(offset + w.value);
    }
    out.append(code, copied, std::string::npos);
    // A shifted word keeps its letter and its number's extent, so the line
    // keeps its words; only a sum beyond a double ("Xinf") loses one.
    if (!finite) {
        words(std::string_view(out).substr(start), line_words, false);
        executable = is_executable(line_words);
    }
    return true;
}

}  // namespace

std::string transform(const std::string& line, double dx, double dy, bool apply) {
    LineBuffers buffers;
    std::string out;
    bool executable = false;
    append_line(line, dx, dy, apply, buffers, out, executable);
    return out;
}

void write_merged_program(Result& result, const std::string& batchId, const std::string& mode, double safeZ,
                          bool apply, const std::vector<MergedItem>& items) {
    std::string& text = result.text;
    std::int64_t rows = 0;
    text += "; driver generated batch merged G-code\n; batchId: " + one_line(batchId) + "\n; mode: " + mode +
            "\nG21\nG90\nG17\nG94\n\n";
    LineBuffers buffers;
    std::size_t lines = 0;
    for (const MergedItem& item : items) {
        stop_point();
        const File& file = *item.file;
        text += "; BEGIN ITEM " + one_line(file.fileId) + " file=" + one_line(file.fileName) + " mode=" + mode +
                " offsetX=" + f6(item.dx) + " offsetY=" + f6(item.dy) + "\nM5\nG0 Z" + f6(safeZ) + "\n";
        std::string_view body(file.content);
        while (!body.empty()) {
            const std::size_t end = body.find('\n');
            const std::string_view line = body.substr(0, end);
            body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
            if ((++lines & kStopPointMask) == 0) stop_point();
            bool executable = false;
            if (!append_line(line, item.dx, item.dy, apply, buffers, text, executable)) continue;
            text += '\n';
            if (executable) ++rows;
        }
        text += "G0 Z" + f6(safeZ) + "\nM5\n; END ITEM " + one_line(file.fileId) + "\n\n";
    }
    const Bounds& b = result.bounds;
    text += "M5\nM2\n; Bounds: " + f6(b.minX) + " " + f6(b.minY) + " " + f6(b.maxX) + " " + f6(b.maxY) + "\n";
    rows += result.rows;
    result.rows = static_cast<std::int32_t>(std::min<std::int64_t>(rows, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace palvorin::driver::batch

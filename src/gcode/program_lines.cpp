/*
 * Cuts a text into lines in place, without copying, and separately refuses texts with a carriage
 * return inside a line. The returned views point into the caller's text, which must outlive them.
 */
#include "gcode/program_lines.hpp"

#include <cstring>
#include <stdexcept>

#include "gcode/program_normalization.hpp"

namespace palvorin::driver {
namespace {

bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool ProgramLines::next(std::string_view& line) {
    if (done_) return false;
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
        line = rest_;
        rest_ = {};
        // Needed because an empty rest is not yet the end: "a\n" yields "a", then one empty line,
        // then false.
        done_ = true;
    } else {
        line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

void refuse_bare_carriage_returns(std::string_view text) {
    const char* const end = text.data() + text.size();
    const char* p = text.data();
    while (p < end) {
        const void* found = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
        if (found == nullptr) return;
        p = static_cast<const char*>(found) + 1;
        // Only blanks and further carriage returns may follow up to the line feed: "G0\r \r\n"
        // passes, "G0\rG1" throws.
        while (p < end && *p != '\n') {
            if (!IsLineBlank(*p)) throw std::invalid_argument(kCommandNotPreparedMessage);
            ++p;
        }
    }
}

}  // namespace palvorin::driver

/*
 * Cuts protocol text without copying: the views returned point into the caller's buffer and are
 * valid only as long as it is.
 */
#include "session/protocol_text.hpp"

namespace palvorin::driver {
namespace {

bool is_protocol_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view trim_protocol_blanks(std::string_view text) {
    while (!text.empty() && is_protocol_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_protocol_blank(text.back())) text.remove_suffix(1);
    return text;
}

// For "<Idle|BL:1|Pn:P>" and the name "BL" the value is "1". The piece before the first bar is the
// state and is skipped, so it can never match a name.
ReportField report_field(std::string_view line, std::string_view name) {
    ReportField found;
    if (line.size() < 2 || line.front() != '<' || line.back() != '>') return found;
    std::string_view content = line.substr(1, line.size() - 2);
    const std::size_t first_bar = content.find('|');
    if (first_bar == std::string_view::npos) return found;
    content.remove_prefix(first_bar + 1);
    while (!content.empty()) {
        const std::size_t bar = content.find('|');
        const std::string_view field = content.substr(0, bar);
        content = bar == std::string_view::npos ? std::string_view{} : content.substr(bar + 1);
        const std::size_t colon = field.find(':');
        if (field.substr(0, colon) != name) continue;
        // A second match clears the value, so no caller can act on one of two conflicting fields.
        if (found.presence != ReportField::Presence::Absent) {
            found.presence = ReportField::Presence::Repeated;
            found.value = {};
            return found;
        }
        found.presence = ReportField::Presence::Unique;
        // A field without a colon is still Unique, with an empty value.
        found.value = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
    }
    return found;
}

}  // namespace palvorin::driver

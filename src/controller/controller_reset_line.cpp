/*
 * Recognises the firmware's start-up banner by stripping leading noise and testing both ends of
 * what remains.
 */
#include "controller/controller_reset_line.hpp"

namespace {

bool Printable(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0x20 && value <= 0x7E;
}

}  // namespace

std::string_view WithoutLeadingNoise(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && !Printable(line[start])) ++start;
    // A line of nothing but noise gives an empty view, as substr accepts start == size().
    return line.substr(start);
}

bool IsControllerResetLine(std::string_view line) {
    const std::string_view text = WithoutLeadingNoise(line);
    return text.starts_with("Grbl") || text.starts_with("GRBL") || text.ends_with(kBannerEnd);
}

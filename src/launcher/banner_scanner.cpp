/*
 * Joins driver output that arrives in arbitrary pieces into whole lines; scan_line sets port_ on
 * the first match, which ends feed's loop.
 */
#include "launcher/banner_scanner.hpp"

namespace palvorin::driver {
namespace {

bool all_digits(std::string_view text) {
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> BannerScanner::feed(std::string_view bytes) {
    while (!port_ && !bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // Excess bytes are dropped, but the line is still followed to its newline: of 70,000
        // bytes, 65,536 are kept.
        if (partial_.size() < kMaxBannerLineBytes)
            partial_.append(piece.substr(0, kMaxBannerLineBytes - partial_.size()));
        if (end == std::string_view::npos) break;
        scan_line(partial_);
        partial_.clear();
        bytes.remove_prefix(end + 1);
    }
    return port_;
}

void BannerScanner::scan_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t marker = line.find(kBannerMarker);
    if (marker == std::string_view::npos) return;
    std::string_view rest = line.substr(marker + kBannerMarker.size());
    // Without a '/', find gives npos and the whole rest stays, so "8080/ws" and "8080" both yield
    // "8080".
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty() || rest.size() > kMaxPortDigits || !all_digits(rest)) return;
    port_ = std::string(rest);
}

}  // namespace palvorin::driver

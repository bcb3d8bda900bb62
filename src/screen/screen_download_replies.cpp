/*
 * Turns the raw byte stream of the serial port into verified reply lines. Replies::next collects
 * bytes in a buffer until a line feed arrives, checks the line's XOR checksum and either returns
 * the text, skips the line or throws. Bytes after the line feed stay buffered for the next call.
 */
#include "screen/screen_download_replies.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace palvorin::driver {
namespace {

constexpr std::string_view kReplyPrefix = "#DL ";
constexpr std::string_view kErrorReplyPrefix = "#DL ERR ";
constexpr std::string_view kGrblErrorPrefix = "error:";
// "#DL " plus the asterisk and two check digits.
constexpr std::size_t kMinReplyBytes = 8;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lowercase digits do not count
}

// True when the line is "#DL ..." ending in '*' and the uppercase hex XOR of
// every byte before the asterisk.
bool checksum_valid(std::string_view line) {
    if (!line.starts_with(kReplyPrefix) || line.size() < kMinReplyBytes) return false;
    // The last three characters are the asterisk and two digits; in "#DL SYNC OK*XX" the star is
    // at index 11.
    const std::size_t star = line.size() - 3;
    if (line[star] != '*') return false;
    const int high = hex_digit(line[star + 1]);
    const int low = hex_digit(line[star + 2]);
    if (high < 0 || low < 0) return false;
    unsigned char sum = 0;
    // The leading "#DL " is part of the sum, the asterisk is not.
    for (std::size_t i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    return sum == static_cast<unsigned char>(high * 16 + low);
}

}  // namespace

Replies::Replies(const ScreenDownloadPort& port, const ScreenDownloadClock& clock, std::stop_token stop)
    : port_(port), clock_(clock), stop_(std::move(stop)) {}

std::string Replies::next(std::chrono::steady_clock::time_point deadline, bool strict) {
    for (;;) {
        if (stop_.stop_requested()) throw std::runtime_error(kScreenTransferStoppedMessage);
        // Checked before the buffer, so a reply already buffered is not returned after the
        // deadline but stays for a later call.
        if (clock_.now() >= deadline) return {};
        const std::size_t feed = buffer_.find('\n');
        if (feed == std::string::npos) {
            // The limit applies to an unfinished line and is tested before reading, so the buffer
            // may pass it by one read.
            if (buffer_.size() > kMaxScreenResponseBytes) {
                throw std::runtime_error(kOversizedScreenResponseMessage);
            }
            buffer_ += port_.read(kScreenReplyPollMs);
            continue;
        }
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comes before the checksum test because an "error:" line carries no check digits and
        // would otherwise be skipped until the time-out.
        if (strict && (line.starts_with(kGrblErrorPrefix) || line.starts_with(kErrorReplyPrefix))) {
            throw std::runtime_error(kScreenRejectedMessage + line);
        }
        if (!checksum_valid(line)) continue;
        // Drops the asterisk and digits so that callers can compare the plain text.
        line.resize(line.size() - 3);
        if (line.starts_with(kErrorReplyPrefix)) throw std::runtime_error(line);
        return line;
    }
}

}  // namespace palvorin::driver

#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "screen/screen_download_port.hpp"

namespace palvorin::driver {

// Longest unfinished reply line kept while waiting for its line feed.
inline constexpr std::size_t kMaxScreenResponseBytes = 4096;
inline constexpr const char* kOversizedScreenResponseMessage = "Oversized screen response";
// Wait handed to the port's read while no complete line is buffered.
inline constexpr int kScreenReplyPollMs = 20;
inline constexpr const char* kScreenRejectedMessage = "Screen rejected download: ";
// The download ends with this error once its stop was requested.
inline constexpr const char* kScreenTransferStoppedMessage = "Screen transfer stopped: the driver is shutting down";

// Reads the touch screen's checksummed reply lines ("#DL ...*XX") from a
// port, keeping bytes that follow one reply for the next call.
class Replies {
public:
    // Both must outlive the reader; the clock must be complete. Once `stop`
    // is requested, `next` throws std::runtime_error
    // kScreenTransferStoppedMessage before its next read.
    Replies(const ScreenDownloadPort& port, const ScreenDownloadClock& clock, std::stop_token stop = {});

    // The next valid reply without its asterisk and check digits, or an empty
    // string once `deadline` has passed. Lines that are not replies (GRBL
    // chatter, bad or missing check digits) are skipped. A valid "#DL ERR "
    // reply throws std::runtime_error with its text; in strict mode a line
    // beginning "error:" or "#DL ERR " throws kScreenRejectedMessage + line.
    std::string next(std::chrono::steady_clock::time_point deadline, bool strict);

private:
    const ScreenDownloadPort& port_;
    const ScreenDownloadClock& clock_;
    std::stop_token stop_;
    std::string buffer_;
};

}  // namespace palvorin::driver

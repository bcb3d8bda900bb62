#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace palvorin::driver {

// The three callbacks through which a touch-screen download reaches a serial
// port that its caller has opened (at 115200 baud) and owns.
struct ScreenDownloadPort {
    // Writes all the bytes or throws.
    std::function<void(std::string_view)> write;
    // Returns the bytes that have arrived, possibly none; may wait up to the
    // given number of milliseconds when none are there.
    std::function<std::string(int)> read;
    // Changes the port's baud rate.
    std::function<void(int)> set_baud;
};

// Where a download takes its time from. Empty members mean the steady clock
// and a real sleep; tests hand in a simulated clock so that time-outs of
// seconds run instantly.
struct ScreenDownloadClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The clock with every empty member replaced by the real one.
ScreenDownloadClock complete_screen_download_clock(ScreenDownloadClock clock);

}  // namespace palvorin::driver

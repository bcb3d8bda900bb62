#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen_download_port.hpp"

namespace palvorin::test {

// A touch screen whose every answer the test writes, on a simulated clock
// that only moves when the driver waits: for checking the exact exchange
// (bytes, window, time-outs) rather than a whole transfer.
class ScreenScript {
public:
    struct Write {
        std::chrono::milliseconds at;  // simulated time of the write
        int baud;
        std::string bytes;
    };

    // Called for every write after it is recorded.
    std::function<void(ScreenScript&, std::string_view)> on_write;
    // Called when the driver reads and nothing is waiting; may queue replies.
    std::function<void(ScreenScript&)> on_idle;

    ScreenScript();

    palvorin::driver::ScreenDownloadPort port();
    palvorin::driver::ScreenDownloadClock clock();

    // Queues "<text>*XX\n" (check digits added), or bytes as they are.
    void say(std::string_view text);
    void say_raw(std::string bytes);
    // Answers the start message with a matching READY, syncs with SYNC OK
    // and the name with NAME; true when `bytes` was one of them.
    bool answer_handshake(std::string_view bytes);

    std::chrono::milliseconds elapsed() const { return elapsed_; }
    int baud() const { return baud_; }
    const std::vector<int>& baud_changes() const { return baud_changes_; }
    const std::vector<Write>& writes() const { return writes_; }
    // Block numbers of the frames written, in order.
    std::vector<std::uint64_t> frames() const;
    // Block number of a frame, 0 when the bytes are not a block frame.
    static std::uint64_t frame_block(std::string_view bytes);
    // The raw data of a block frame, unescaped.
    static std::string frame_data(std::string_view bytes);

private:
    std::chrono::milliseconds elapsed_{0};
    int baud_ = 115200;
    std::vector<int> baud_changes_;
    std::vector<Write> writes_;
    std::deque<std::string> inbox_;
};

}  // namespace palvorin::test

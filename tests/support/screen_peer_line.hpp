#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "screen/screen_download_port.hpp"
#include "support/screen_peer.hpp"
#include "support/test_clock.hpp"

namespace palvorin::test {

struct ScreenLineOptions {
    // The clock also advances with real elapsed time, so that the driver's
    // own work counts (benchmarks); otherwise only simulated time passes.
    bool count_real_time = false;
    // Block frames lost on the way, and block frames with one byte damaged.
    double drop_rate = 0.0;
    double corrupt_rate = 0.0;
    std::uint32_t seed = 1;
    // The screen's time to answer, on top of the line time.
    std::chrono::milliseconds reply_delay{0};
    // The write callback fails with "Incomplete screen serial write" from
    // this write on (1 = the first); 0 never.
    std::uint64_t fail_from_write = 0;
    // Keep every write for inspection.
    bool record_writes = false;
};

// A serial line between the driver and a ScreenPeer on a simulated clock:
// bytes take 10 bit times each way at the rate each side has set, so the
// 1,500,000-baud line carries 150,000 bytes a second. The read callback
// behaves like the transfer task's: it returns what has arrived, else lets
// the wait pass (in simulated time) and returns nothing.
class ScreenPeerLine {
public:
    explicit ScreenPeerLine(ScreenPeer& peer, ScreenLineOptions options = {});

    palvorin::driver::ScreenDownloadPort port();
    palvorin::driver::ScreenDownloadClock clock();

    std::chrono::steady_clock::time_point now() const;
    // Time on this line's clock since it was made.
    std::chrono::nanoseconds elapsed() const;

    int host_baud() const { return host_baud_; }
    const std::vector<int>& baud_changes() const { return baud_changes_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t bytes_written() const { return bytes_written_; }
    std::uint64_t frames_dropped() const { return frames_dropped_; }
    std::uint64_t frames_corrupted() const { return frames_corrupted_; }
    // Every write, when recorded, with the rate it was sent at.
    struct Write {
        int baud;
        std::string bytes;
    };
    const std::vector<Write>& recorded() const { return recorded_; }

private:
    struct Outgoing {
        std::int64_t start_ns;
        int baud;
        bool lost;
        std::string bytes;
        std::size_t delivered = 0;
    };
    struct Incoming {
        std::int64_t ready_ns;
        int baud;
        std::string bytes;
        std::size_t taken = 0;
    };

    std::int64_t now_ns() const;
    void advance(std::chrono::nanoseconds wait) { clock_.advance(wait); }
    void deliver(std::int64_t now);
    void write(std::string_view bytes);
    std::string read(int wait_ms);

    ScreenPeer& peer_;
    ScreenLineOptions options_;
    std::mt19937 random_;
    TestClock clock_;
    TestClock::TimePoint start_;
    int host_baud_ = ScreenPeer::kCommandBaud;
    std::vector<int> baud_changes_;
    std::int64_t tx_busy_ns_ = 0;
    std::int64_t rx_busy_ns_ = 0;
    std::deque<Outgoing> outgoing_;
    std::deque<Incoming> incoming_;
    std::vector<ScreenPeer::Reply> replies_;
    std::uint64_t writes_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t frames_dropped_ = 0;
    std::uint64_t frames_corrupted_ = 0;
    std::vector<Write> recorded_;
};

}  // namespace palvorin::test

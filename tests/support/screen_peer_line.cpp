/*
 * Carries bytes between a driver and a ScreenPeer with serial timing and no threads. A write only
 * queues a transmission; the peer sees the bytes when a later read calls deliver(), which turns
 * its replies into entries with their own ready times. Two busy times keep each direction to one
 * transmission at a time. The port and clock callbacks point to this object, so it must outlive
 * them.
 */
#include "support/screen_peer_line.hpp"

#include <algorithm>
#include <stdexcept>

namespace palvorin::test {
namespace {

constexpr std::int64_t kBitsPerByte = 10;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kReadChunk = 4096;

// Line time of `count` bytes at `baud`, rounded up to whole nanoseconds.
std::int64_t line_time(std::size_t count, int baud) {
    // One byte at 1500000 baud takes 6666.67 ns and counts as 6667, when arrived() finds it
    // complete. Above about 922 million bytes the product would overflow 64 bits.
    const __int128 bits = static_cast<__int128>(count) * kBitsPerByte * kNanosPerSecond;
    return static_cast<std::int64_t>((bits + baud - 1) / baud);
}

// Bytes of a transmission begun at `start` that have arrived by `now`.
std::size_t arrived(std::int64_t start, std::int64_t now, int baud, std::size_t size) {
    if (now <= start) return 0;
    const __int128 count = static_cast<__int128>(now - start) * baud / (kBitsPerByte * kNanosPerSecond);
    return static_cast<std::size_t>(std::min<__int128>(count, size));
}

}  // namespace

ScreenPeerLine::ScreenPeerLine(ScreenPeer& peer, ScreenLineOptions options)
    : peer_(peer),
      options_(options),
      random_(options.seed),
      clock_(options.count_real_time ? 1.0 : 0.0),
      start_(clock_.now()) {}

std::int64_t ScreenPeerLine::now_ns() const { return elapsed().count(); }

std::chrono::steady_clock::time_point ScreenPeerLine::now() const { return clock_.now(); }

std::chrono::nanoseconds ScreenPeerLine::elapsed() const { return clock_.now() - start_; }

palvorin::driver::ScreenDownloadPort ScreenPeerLine::port() {
    palvorin::driver::ScreenDownloadPort port;
    port.write = [this](std::string_view bytes) { write(bytes); };
    port.read = [this](int wait_ms) { return read(wait_ms); };
    port.set_baud = [this](int rate) {
        host_baud_ = rate;
        baud_changes_.push_back(rate);
    };
    return port;
}

palvorin::driver::ScreenDownloadClock ScreenPeerLine::clock() {
    palvorin::driver::ScreenDownloadClock clock;
    clock.now = [this] { return now(); };
    clock.sleep = [this](std::chrono::milliseconds wait) { advance(wait); };
    return clock;
}

void ScreenPeerLine::write(std::string_view bytes) {
    ++writes_;
    // With 3, two writes pass and all later ones throw; a failed write counts in writes_ but is
    // neither recorded nor queued.
    if (options_.fail_from_write != 0 && writes_ >= options_.fail_from_write) {
        throw std::runtime_error("Incomplete screen serial write");
    }
    bytes_written_ += bytes.size();
    if (options_.record_writes) recorded_.push_back(Write{host_baud_, std::string(bytes)});
    // Waits for the line to be free: two 150-byte writes at time 0 and 1500000 baud start at 0 and
    // 1000000 ns.
    Outgoing out{std::max(now_ns(), tx_busy_ns_), host_baud_, false, std::string(bytes)};
    tx_busy_ns_ = out.start_ns + line_time(bytes.size(), host_baud_);
    const bool block_frame = bytes.size() > 2 && bytes[0] == '\x01' && bytes[1] == '@';
    if (block_frame && (options_.drop_rate > 0 || options_.corrupt_rate > 0)) {
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        // One roll decides both: with rates of 0.1 and 0.2, 0.05 loses the frame, 0.25 damages it
        // and 0.5 spares it. A lost frame still takes its line time.
        const double roll = chance(random_);
        if (roll < options_.drop_rate) {
            out.lost = true;
            ++frames_dropped_;
        } else if (roll < options_.drop_rate + options_.corrupt_rate) {
            std::uniform_int_distribution<std::size_t> where(1, out.bytes.size() - 1);
            // Zero is left out since XOR with it would change nothing.
            std::uniform_int_distribution<int> flip(1, 255);
            out.bytes[where(random_)] ^= static_cast<char>(flip(random_));
            ++frames_corrupted_;
        }
    }
    outgoing_.push_back(std::move(out));
}

void ScreenPeerLine::deliver(std::int64_t now) {
    while (!outgoing_.empty()) {
        Outgoing& out = outgoing_.front();
        const std::size_t count = arrived(out.start_ns, now, out.baud, out.bytes.size());
        if (count > out.delivered) {
            if (!out.lost) {
                replies_.clear();
                peer_.receive(std::string_view(out.bytes).substr(out.delivered, count - out.delivered), out.baud,
                              replies_);
                for (ScreenPeer::Reply& reply : replies_) {
                    // The offset counts from this feed, so with 100 bytes delivered before, an
                    // offset of 20 means the line time of 120. Counting from start_ns keeps a late
                    // read from delaying the reply.
                    const std::int64_t made = out.start_ns + line_time(out.delivered + reply.offset, out.baud) +
                                              std::chrono::nanoseconds(options_.reply_delay).count();
                    const std::int64_t start = std::max(made, rx_busy_ns_);
                    rx_busy_ns_ = start + line_time(reply.bytes.size(), reply.baud);
                    incoming_.push_back(Incoming{rx_busy_ns_, reply.baud, std::move(reply.bytes)});
                }
            }
            out.delivered = count;
        }
        // Later entries start only after this one ends, so none of them can have arrived.
        if (out.delivered < out.bytes.size()) return;
        outgoing_.pop_front();
    }
}

std::string ScreenPeerLine::read(int wait_ms) {
    const std::int64_t now = now_ns();
    deliver(now);
    std::string bytes;
    while (!incoming_.empty() && incoming_.front().ready_ns <= now && bytes.size() < kReadChunk) {
        Incoming& in = incoming_.front();
        const std::size_t take = std::min(kReadChunk - bytes.size(), in.bytes.size() - in.taken);
        // A reply sent at another rate than the driver's arrives as garbage.
        if (in.baud == host_baud_) {
            bytes.append(in.bytes, in.taken, take);
        } else {
            bytes.append(take, '\xFF');
        }
        in.taken += take;
        if (in.taken == in.bytes.size()) incoming_.pop_front();
    }
    // An empty read lets the whole wait pass and still returns nothing; replies due meanwhile come
    // with the next read.
    if (bytes.empty() && wait_ms > 0) advance(std::chrono::milliseconds(wait_ms));
    return bytes;
}

}  // namespace palvorin::test

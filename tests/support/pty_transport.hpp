#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "session/transport.hpp"

namespace palvorin::test {

struct PtyTransportOptions {
    // Most bytes handed to one write(2) call; 0 for no limit. A small value
    // plays a serial port that takes a command a few bytes at a time.
    std::size_t max_bytes_per_call = 0;
    // How long one `write` may wait for the link to take all of its bytes.
    std::chrono::milliseconds deadline{driver::Transport::kFullWriteDeadlineMs};
};

// The session's byte link to a simulated board (or any pseudo-terminal) for
// tests: opens the device non-blocking in raw mode, writes fully (loops over
// partial writes and EAGAIN, waiting with poll until the deadline, and
// returns a short count only then), reads what the board sends, and records
// every byte the link took so that tests can compare it with what the
// session meant to send. One thread uses it.
class PtyTransport final : public driver::Transport {
public:
    // Throws std::runtime_error naming the path and the system error.
    explicit PtyTransport(const std::string& path, PtyTransportOptions options = {});
    ~PtyTransport() override;
    PtyTransport(const PtyTransport&) = delete;
    PtyTransport& operator=(const PtyTransport&) = delete;

    // Throws std::runtime_error when the link fails (not for a full link).
    std::size_t write(std::string_view bytes) override;

    // What has arrived, waiting up to `wait` for the first byte; empty when
    // nothing came.
    std::string read_available(std::chrono::milliseconds wait);

    // Every byte the link took, in order.
    const std::string& written() const { return written_; }
    std::size_t write_calls() const { return write_calls_; }
    // `write` calls that returned a short count.
    std::size_t short_writes() const { return short_writes_; }

private:
    int fd_ = -1;
    PtyTransportOptions options_;
    std::string written_;
    std::size_t write_calls_ = 0;
    std::size_t short_writes_ = 0;
};

}  // namespace palvorin::test
